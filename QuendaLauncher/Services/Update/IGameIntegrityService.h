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
    // The entries of the client folder that differ from the manifest, or from the current
    // release when manifest is null. Refused while a client of the folder runs, and without a
    // manifest when no release is installed. fullCheck trusts no cached hash.
    virtual std::vector<FileHashInfo> Verify(IProgress<DualProgress>* progress, std::stop_token token,
                                             const ChunkManifest* manifest, bool fullCheck) = 0;
    // Checks the entries the client's main menu is drawn from against the installed release
    // and repairs them; true when they match (or the check does not apply), false when the
    // check could not finish. Cheap while neither menu archive changed since the last pass.
    virtual bool EnsureMenuAssets(std::stop_token token) = 0;
    // Brings the client folder to the target release, or to the current one when target is
    // null, by the full synchronisation (obsolete entries removed, known mismatches used as its
    // first check). Every unsuccessful outcome is raised; refused while a client of the folder runs.
    virtual void Repair(const std::vector<FileHashInfo>* knownMismatches, IProgress<DualProgress>* progress,
                        std::stop_token token, const ChunkManifest* target) = 0;
};

}  // namespace QuendaLauncher
