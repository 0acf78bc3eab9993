#pragma once
// What the launcher's views and workflows use of the game update engine: where it works, which
// update sources it draws from, and what went wrong last.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/NextGameRelease.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

// How a synchronisation to a full release goes about it.
struct GameSyncOptions {
    // Deletes what the installed release had and the target release no longer lists.
    bool RemoveObsoleteEntries = false;
    // The entries already known to differ from the release, used as the first check instead of a
    // verification of the folder; null: the synchronisation checks the folder itself.
    const std::vector<FileHashInfo>* KnownMismatches = nullptr;
    // Progress counts the whole release, with what the first check found intact counted as done
    // at once; otherwise it counts only what is downloaded and installed.
    bool CountVerifiedAsProgress = false;
};

class IGameUpdateService {
public:
    virtual ~IGameUpdateService() = default;

    // The primary source base; the first configured source replaces it.
    virtual void SetServerUrl(std::string url) = 0;
    virtual std::string ServerUrl() const = 0;
    // The client folder that every operation of the engine works on.
    virtual void SetGameDirectory(std::filesystem::path directory) = 0;
    virtual std::filesystem::path GameDirectory() const = 0;
    // The player-facing text of the last metadata or transfer failure, or none.
    virtual std::optional<std::string> LastError() const = 0;
    // Forgets that text, so that what an operation reports is only what went wrong during it.
    virtual void ClearLastError() = 0;
    // The last classified failure of a synchronisation, or none.
    virtual std::optional<LauncherFailure> LastFailure() const = 0;
    virtual void ClearLastFailure() = 0;
    // The update server bases, in the order given; called once the servers are known.
    virtual void InitializeUpdateSources(std::vector<std::string> sources) = 0;

    // The current release's manifest from the update sources, else the last downloaded copy;
    // none when neither can be had (LastError then says why).
    virtual std::optional<ChunkManifest> GetCurrentManifest(std::stop_token token,
                                                            IProgress<DualProgress>* progress) = 0;
    // The manifest of a release listed in the versions list; none when it is not listed or
    // cannot be had.
    virtual std::optional<ChunkManifest> GetManifest(std::int32_t version, std::stop_token token) = 0;

    // Brings the client folder to the release: a delta release by applying its changes (the
    // options do not apply), any other by the full synchronisation with the given options (see
    // GameSyncOptions). True when the folder matches; false after a failure recorded in
    // LastFailure, which is cleared first. Refused while a client of the folder runs; other
    // failures and cancellation are raised.
    virtual bool SyncToManifest(const ChunkManifest& manifest, const GameSyncOptions& options,
                                IProgress<DualProgress>* progress, std::stop_token token) = 0;

    // The next release the update sources announce, or none.
    virtual std::optional<NextGameRelease> GetNextRelease(std::stop_token token) = 0;
    // Downloads ahead into the client folder's ".next" what the update to the announced release
    // will need, yielding while paused() holds (a client started by the launcher runs). None
    // when there is nothing to prefetch for the installed release.
    virtual std::optional<GamePrefetchProgress> PrefetchNextRelease(const NextGameRelease& release,
                                                                    const std::function<bool()>& paused,
                                                                    IProgress<GamePrefetchProgress>* progress,
                                                                    std::stop_token token) = 0;
    // Deletes what was downloaded ahead; the reason goes to the log.
    virtual void ClearPrefetch(std::string_view reason) = 0;
};

}  // namespace QuendaLauncher
