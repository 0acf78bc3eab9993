#pragma once
// Downloads a launcher build and stages it in ".update" beside the running launcher: chunks
// from the verified chunk cache, then the chunk coordinator, then the origin's own chunk folder
// with its retries; the files assembled and checked against the release manifest, and
// "buildid.txt" written last as the mark of a complete staging. A failed attempt leaves no staging.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Services/Chunks/ChunkDownloadCoordinator.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherFileAssembly.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

struct LauncherUpdateDownloadSettings {
    // The site whose "/_game/launcher/chunks/" serves the chunks the coordinator left.
    std::string DevChannelBase;
    std::filesystem::path StagingFolder;
    std::filesystem::path ChunkCacheFolder;
    // Names the site to reinstall from in failure texts.
    std::string SiteAddress;
};

class LauncherUpdateDownload {
public:
    static constexpr int OriginAttempts = 3;
    // Written into the staging folder after every file of the build is in place and checked.
    static constexpr std::string_view CompletionMarkerName = "buildid.txt";
    static constexpr std::chrono::seconds OriginRequestTimeout{90};

    // originClient reaches the origin through the origin handler; its timers run the requests'
    // deadlines. clock runs the waits between origin attempts.
    LauncherUpdateDownload(LauncherUpdateDownloadSettings settings, IChunkDownloadCoordinator& coordinator,
                           std::shared_ptr<HttpClient> originClient, IClock& clock);

    // Stages the build of the manifest for version+buildId in an emptied staging folder. True
    // when the folder holds the complete, checked build; otherwise false with the player's text
    // in lastError. Never raises.
    bool Stage(const std::string& version, const std::string& buildId, const ChunkManifest& manifest,
               IProgress<DownloadProgress>* progress, std::stop_token token, std::string& lastError);

    // Stored bytes of every chunk of the manifest by lower-case hash, or none when a chunk came
    // from no source.
    std::optional<LauncherFileAssembly::ChunkMap> DownloadChunks(const ChunkManifest& manifest,
                                                                 IProgress<DownloadProgress>* progress,
                                                                 std::stop_token token);
    // The chunk from the origin, verified and cached, or none after three failed attempts.
    // Cancellation raises CancelledError.
    std::optional<std::vector<std::uint8_t>> DownloadChunkFromOrigin(const std::string& hash,
                                                                     std::stop_token token);

private:
    std::vector<std::uint8_t> FetchFromOrigin(const std::string& url, std::stop_token token);
    void PrepareFolders();
    void RemoveFailedStaging() noexcept;

    LauncherUpdateDownloadSettings settings_;
    IChunkDownloadCoordinator& coordinator_;
    std::shared_ptr<HttpClient> originClient_;
    IClock& clock_;
};

}  // namespace QuendaLauncher
