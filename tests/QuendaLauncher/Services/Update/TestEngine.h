#pragma once
// An update engine for tests whose primary origin is a test server: its waits are the bed's
// recording clock, its mirror origin never answers, and its client and verify folders are given.

#include <filesystem>
#include <memory>
#include <string>

#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "fixtures/FakeSettingsService.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"

namespace QuendaLauncher::Testing {

// The archive payload fetch pool of every engine a test process builds, made on first use: the
// launcher's engines share the composition root's one likewise, and its many threads are costly
// to make for each engine.
inline ThreadPool& TestPayloadFetchPool() {
    static ThreadPool pool(GameUpdateService::PayloadFetchParallelism);
    return pool;
}

struct TestEngineFolders {
    std::filesystem::path Client;
    std::filesystem::path Verify;
};

// withArchives: an archive service for container checks and installs; without, none. downloads:
// the transfers when not the bed's own service. availableSpace: the free disk space the engine
// sees, when not the file system's.
inline std::unique_ptr<GameUpdateService> MakeTestEngine(
    DownloadTestBed& bed, const std::string& origin, const TestEngineFolders& folders,
    bool withArchives = true, std::string launcherVersion = "unknown",
    std::shared_ptr<IDownloadService> downloads = nullptr,
    NextReleasePrefetch::SpaceQuery availableSpace = {}, SessionStats* stats = nullptr) {
    GameUpdateServiceOptions options;
    options.PrimaryOrigin = origin;
    options.MirrorOrigin = "https://mirror.invalid";
    options.GameDirectory = folders.Client;
    options.VerifyDirectory = folders.Verify;
    options.LauncherVersion = std::move(launcherVersion);
    options.AvailableDiskSpace = std::move(availableSpace);
    options.Stats = stats;
    std::shared_ptr<IPckPatchService> patches;
    if (withArchives) {
        patches = std::make_shared<PckPatchService>(std::make_shared<Quenda::Data::Pck::PckArchiveService>(),
                                                    IClock::System());
    }
    if (!downloads) {
        downloads = std::shared_ptr(bed.Service());
    }
    return std::make_unique<GameUpdateService>(std::move(downloads), std::make_shared<HashService>(),
                                               std::move(patches), Quenda::Data::Pck::PckContentKeyProvider{},
                                               std::make_shared<FakeSettingsService>(), bed.Clock,
                                               TestPayloadFetchPool(), std::move(options));
}

}  // namespace QuendaLauncher::Testing
