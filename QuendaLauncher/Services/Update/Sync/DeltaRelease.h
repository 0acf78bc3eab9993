#pragma once
// Applies a delta release in place: the regular files it lists through a full synchronisation of
// just those files, then the containers it changes, then its removals and folders. The rest of
// the installation is neither checked nor touched, and nothing is rolled back on failure.

#include <filesystem>
#include <functional>
#include <stop_token>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Services/Update/Common/EngineFolders.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerRecords.h"
#include "QuendaLauncher/Services/Update/Sync/FullSync.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class HashCacheHolder;

// What applying a delta uses of the engine.
struct DeltaReleaseContext {
    // The synchronisation of the delta's regular files; its metadata, objects, container installs
    // and their payload fetches (some started before their installs), payload cache removals,
    // full archives and failures serve the rest of the delta too.
    FullSyncContext Sync;
    // Loaded before the early fetches look payloads up in the installed archives.
    HashCacheHolder& HashCache;
    std::function<std::filesystem::path()> VerifyFolder;
};

class DeltaRelease {
public:
    explicit DeltaRelease(DeltaReleaseContext context) : context_(std::move(context)) {}

    // True when the delta was applied; false after a recorded failure ("STATE" for a delta made
    // for another installed release or for a partial container whose archive is missing, or the
    // regular-file synchronisation's own). Cancellation, unsafe paths and failed container
    // installs, removals or folders end it with their exception.
    bool Apply(const ChunkManifest& delta, IProgress<DualProgress>* progress, std::stop_token token);

    // The delta's regular files and folders as a release of their own (not a delta, no
    // containers, no removals), which the full synchronisation brings in.
    static ChunkManifest CreateRegularOnlyDeltaManifest(const ChunkManifest& delta);

private:
    DeltaReleaseContext context_;
};

}  // namespace QuendaLauncher
