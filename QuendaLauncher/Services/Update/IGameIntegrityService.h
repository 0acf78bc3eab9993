#pragma once
// What the launcher's views and workflows use to check the installed client against a release:
// the verification, the quick check of the files the client needs at start-up, and the hash
// cache's state.

#include <filesystem>
#include <stop_token>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

// What a verification checks the client folder against, and how far it trusts earlier checks.
struct GameVerifyOptions {
    // The release to check against; the current release
    // (IGameUpdateService::GetCurrentManifest) when null.
    const ChunkManifest* Manifest = nullptr;
    // Trusts no cached hash and no archive mark.
    bool FullCheck = false;
};

// What a repair brings the client folder to, and what it already knows about it.
struct GameRepairOptions {
    // The release to bring the folder to; the current release
    // (IGameUpdateService::GetCurrentManifest) when null.
    const ChunkManifest* Target = nullptr;
    // The entries already known to differ from the target, used as the first check instead of a
    // verification; null: the repair checks the folder itself.
    const std::vector<FileHashInfo>* KnownMismatches = nullptr;
};

class IGameIntegrityService {
public:
    virtual ~IGameIntegrityService() = default;

    // Forgets the cached file hashes and archive marks, so that the next verification reads
    // everything again.
    virtual void InvalidateHashCache() = 0;
    // Whether an archive of the client folder changed size since it was last read in full.
    virtual bool HasUncheckedStaleArchive() const = 0;
    // The key client files and the one archive entry the client reads at start-up that need
    // repair before a launch; executableEntry (an entry of the manifest, or null) is checked too.
    virtual std::vector<FileHashInfo> VerifyStartupFiles(const std::filesystem::path& gameFolder,
                                                         const ChunkManifest& manifest,
                                                         const FileEntry* executableEntry,
                                                         std::stop_token token) = 0;
    // The entries of the client folder that differ from the options' release (see
    // GameVerifyOptions). Refused while a client of the folder runs, and without a manifest when
    // no release is installed.
    virtual std::vector<FileHashInfo> Verify(const GameVerifyOptions& options,
                                             IProgress<DualProgress>* progress, std::stop_token token) = 0;
    // Checks the entries the client's main menu is drawn from against the installed release
    // and repairs them; true when they match (or the check does not apply), false when the
    // check could not finish. Cheap while neither menu archive changed since the last pass.
    virtual bool EnsureMenuAssets(std::stop_token token) = 0;
    // Brings the client folder to the options' target release (see GameRepairOptions) by the full
    // synchronisation, obsolete entries removed and the known mismatches used as its first check.
    // Every unsuccessful outcome is raised; refused while a client of the folder runs.
    virtual void Repair(const GameRepairOptions& options, IProgress<DualProgress>* progress,
                        std::stop_token token) = 0;
};

}  // namespace QuendaLauncher
