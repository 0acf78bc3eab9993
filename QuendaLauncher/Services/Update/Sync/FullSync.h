#pragma once
// The full synchronisation of the client folder to a release: restores what the install
// snapshot holds, fetches the regular files that differ, installs the containers and, when
// asked, removes what the release no longer lists.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class FailureRecorder;
class InstallArchives;
class InstallPackages;
class ManifestVerification;
class PckPayloadCacheRemoval;
class ReleaseFullArchives;
class ReleaseMetadata;
class SessionStats;

// What the full synchronisation uses of the engine.
struct FullSyncContext {
    // The install snapshot looked up ahead, the installed release and the full-archive index.
    ReleaseMetadata& Metadata;
    // The first check of the folder and the last one of what the run touched.
    ManifestVerification& Verification;
    // The install snapshot's archives and packages, restored from before single objects.
    InstallArchives& SnapshotArchives;
    InstallPackages& SnapshotPackages;
    // The container installs, whose payload caches the run removes in a batch of its own. Their
    // objects fetch the regular files and make the managed deletes and the release's folders;
    // their clock and client folder are the run's.
    PckContainerInstallContext Install;
    const PckPayloadCacheRemoval& PayloadCaches;
    // Set from the release's full-archive index when a container is rebuilt whole.
    ReleaseFullArchives& FullArchives;
    // Where a run that gives up records why.
    FailureRecorder& Failures;
    // The launcher's traffic figures, which the regular files add to; none counts nothing.
    SessionStats* Stats = nullptr;
};

class FullSync {
public:
    explicit FullSync(FullSyncContext context);

    // True when the folder matches the release. A failure is recorded in the context's failures
    // and gives false; cancellation throws. Known mismatches skip the verification of the folder.
    bool Run(const ChunkManifest& manifest, const GameSyncOptions& options, IProgress<DualProgress>* progress,
             std::stop_token token);

    // Called on a download worker once the content of every regular file that the stage
    // downloads is in memory, while the last ones are still written; never when the stage
    // downloads nothing or fails first. A caller that has further downloads to make starts
    // them here, when the regular files no longer need the connection.
    std::function<void()> RegularFilesFetched;

private:
    FullSyncContext context_;
};

}  // namespace QuendaLauncher
