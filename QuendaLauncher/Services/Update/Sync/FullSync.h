#pragma once
// The full synchronisation of the client folder to a release: restores what the install
// snapshot holds, fetches the regular files that differ, installs the containers and, when
// asked, removes what the release no longer lists.

#include <functional>
#include <stop_token>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class GameUpdateService;

class FullSync {
public:
    explicit FullSync(GameUpdateService& engine);

    // True when the folder matches the release. A failure is recorded on the engine and gives
    // false; cancellation throws. Given mismatches skip the verification of the folder.
    bool Run(const ChunkManifest& manifest, IProgress<DualProgress>* progress, std::stop_token token,
             bool removeObsoleteEntries, const std::vector<FileHashInfo>* knownMismatches,
             bool countVerifiedAsProgress);

    // Called on a download worker once the content of every regular file that the stage
    // downloads is in memory, while the last ones are still written; never when the stage
    // downloads nothing or fails first. A caller that has further downloads to make starts
    // them here, when the regular files no longer need the connection.
    std::function<void()> RegularFilesFetched;

private:
    GameUpdateService& engine_;
};

}  // namespace QuendaLauncher
