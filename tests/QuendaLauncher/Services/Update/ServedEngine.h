#pragma once
// An update engine whose only update source is the "/_game" tree of a test origin on loopback, with
// the test bed's clock and downloads (or the downloads given), for tests of the engine's parts
// against a published release.

#include <filesystem>
#include <memory>
#include <string>

#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/FakeSettingsService.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {

inline std::unique_ptr<GameUpdateService> MakeServedEngine(DownloadTestBed& bed, int port,
                                                           const std::filesystem::path& client,
                                                           const std::filesystem::path& verify,
                                                           std::shared_ptr<IDownloadService> downloads = {}) {
    const std::string origin = "https://localhost:" + std::to_string(port);
    GameUpdateServiceOptions options;
    options.PrimaryOrigin = origin;
    options.MirrorOrigin = "https://mirror.invalid";
    options.GameDirectory = client;
    options.VerifyDirectory = verify;
    auto engine = std::make_unique<GameUpdateService>(
        downloads ? std::move(downloads) : std::shared_ptr(bed.Service()), std::make_shared<HashService>(),
        std::make_shared<PckPatchService>(std::make_shared<Quenda::Data::Pck::PckArchiveService>(),
                                          IClock::System()),
        Quenda::Data::Pck::PckContentKeyProvider{}, std::make_shared<FakeSettingsService>(), bed.Clock,
        TestPayloadFetchPool(), std::move(options));
    engine->InitializeUpdateSources({origin + "/_game"});
    return engine;
}

}  // namespace QuendaLauncher::Testing
