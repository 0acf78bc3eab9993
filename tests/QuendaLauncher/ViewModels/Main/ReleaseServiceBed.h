#pragma once
// The main view model over the real update engine and the real installation state, against
// releases that the test publisher writes into a tree nginx serves over HTTPS. The game folder
// is a temporary folder that the settings name; the shell, the message dialog, the status probe
// and the folder checks are the recording fakes of MainViewModelHarness.
//
//     class InstallFlowTest : public ReleaseServiceBed {};
//     TEST_F(InstallFlowTest, ...) {
//         Publish(content, 7, "b7");
//         Serve();
//         Run(Model().DownloadAsync());
//     }

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "MainViewModelHarness.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ProcessEvents.h"
#include "fixtures/ReleasePublisher.h"
#include "tests/QuendaLauncher/Services/Install/GameInstallationTestBed.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {

class ReleaseServiceBed : public MainViewModelHarness {
protected:
    // The view model goes before the engine and the folders it works on.
    ~ReleaseServiceBed() override { model.reset(); }

    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }

    // Publishes the content folder as a release into the served tree (the publisher keeps every
    // release of the tree in its versions list).
    PublishedRelease Publish(const std::filesystem::path& content, std::int32_t version, std::string buildId,
                             ReleaseOptions options = {}) {
        options.Version = version;
        options.BuildId = std::move(buildId);
        return ReleasePublisher(Site() / "_game").Publish(content, options);
    }

    // Starts nginx over the served tree and the engine over it; call once, after the first
    // release is published and before the view model is made.
    void Serve() {
        nginx_ = std::make_unique<NginxServer>(bed.temp / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<std::filesystem::path>{Site()});
        origin_ = "https://localhost:" + std::to_string(nginx_->Port(0));
        realEngine = MakeTestEngine(net, origin_, {Game(), bed.temp / "verify"});
        realEngine->InitializeUpdateSources({origin_ + "/_game"});
    }

    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        if (!realEngine) {
            throw std::logic_error("Serve() comes before the view model is made");
        }
        std::shared_ptr<GameUpdateService> shared(std::shared_ptr<void>(), realEngine.get());
        services.GameUpdates = shared;
        services.GameIntegrity = shared;
        services.GameVersions = shared;
        services.Settings = bed.settings;
        services.InstallationStates =
            std::shared_ptr<IGameInstallationStateService>(std::shared_ptr<void>(), &bed.service);
        return services;
    }

    // game.manifest names the release as a canonical record.
    void ExpectRecorded(const ChunkManifest& release) {
        const std::optional<GameManifest> recorded =
            GameInstallationStateService::ReadManifest(bed.Manifest());
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->version, release.Version());
        EXPECT_EQ(Json::Text(recorded->buildId), release.BuildId());
        EXPECT_EQ(recorded->totalFiles, release.totalFiles);
        EXPECT_EQ(recorded->totalSize, release.totalSize);
        EXPECT_TRUE(GameInstallationStateService::IsCanonicalManifest(*recorded));
    }

    std::filesystem::path Site() const { return bed.temp / "site"; }
    // The game folder that the settings name.
    const std::filesystem::path& Game() const { return bed.game; }
    const std::string& Origin() const { return origin_; }
    // The server of the served tree, with the requests it answered.
    const NginxServer& Nginx() const { return *nginx_; }

    GameInstallationTestBed bed;
    DownloadTestBed net;
    std::unique_ptr<GameUpdateService> realEngine;

private:
    std::unique_ptr<NginxServer> nginx_;
    std::string origin_;
};

}  // namespace QuendaLauncher::Testing
