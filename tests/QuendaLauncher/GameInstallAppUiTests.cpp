/*
 * Drives the application from its start to the point where the installation window gives way to
 * the main window. Two tests use a bed whose installation state is mocked and whose workflow
 * blocks, so the outcome depends on the open-launcher request; the third runs a real install from
 * a local nginx and sends no request. In each, the services are registered before App is made, and
 * deferred deletes are run by hand before the windows are checked for the last time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSignalSpy>
#include <memory>

#include "QuendaLauncher/App.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/ViewModels/Install/GameInstallBed.h"
#include "QuendaLauncher/Views/GameInstallWindow.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher {
namespace {

using Testing::DownloadTestBed;
using Testing::NginxServer;
using ::testing::NiceMock;
using Testing::OriginTestBed;
using Testing::ProcessEventsUntil;
using Testing::ReleaseOptions;
using Testing::ReleasePublisher;
using ::testing::Return;

// Deletes what the application handed to the event loop to delete.
void RunDeferredDeletes() {
    // deleteLater only posts an event, and processEvents leaves events of this kind undelivered,
    // so they are sent here; the null receiver stands for every object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One start of the launcher in its own folders whose game installation state the test gives, over
// an installation workflow whose preparation waits until it is stopped.
class InstallStartBed {
public:
    explicit InstallStartBed(bool installed) {
        const std::filesystem::path game = folders.Path() / "game";
        Testing::WriteText(game / "ZorazedIviduz.exe", "client");
        auto states = std::make_shared<NiceMock<Testing::MockInstallationStates>>();
        ON_CALL(*states, ResolveGamePath).WillByDefault(Return(game));
        // The flag fills both booleans of the state, around version 7, so a bed is either wholly
        // installed or wholly not.
        ON_CALL(*states, LoadState)
            .WillByDefault(
                Return(GameInstallationState{game, game / "game.manifest", installed, 7, installed}));
        services.Registry().AddInstance<IGameInstallationStateService>(states);
        // Ends only on a stop request, so the installation cannot finish by itself and change the
        // windows while a test looks at them.
        workflow->OnPrepare = [](auto*, std::stop_token token) -> ChunkManifest {
            Testing::WaitForStop(token);
            return {};
        };
        services.Registry().AddInstance<IGameInstallationWorkflowService>(workflow);
    }

    // Order matters: the folder comes first, then the redirection into it, then the services that
    // use it; destruction runs backwards, so the folder goes last.
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root{folders.Path()};
    LauncherServices services{IClock::System()};
    std::shared_ptr<Testing::ScriptedWorkflow> workflow = std::make_shared<Testing::ScriptedWorkflow>();
};

TEST(GameInstallAppUiTest,
     ThePreviewOpensTheInstallWindowFromTheDefaultFolderAndItsRequestOpensTheMainWindow) {
    InstallStartBed bed(true);
    Testing::LogRecorder log;
    App app(bed.services, {"--game-install-preview"});

    // This outcome also stands for the installation window: the main window does not exist yet, as
    // checked below.
    ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    ASSERT_NE(app.GameInstallationWindow(), nullptr);
    EXPECT_TRUE(app.GameInstallationWindow()->isVisible());
    EXPECT_EQ(app.MainWindow(), nullptr);
    EXPECT_EQ(app.GameInstallView()->InstallPath().toStdString(),
              InstallationFolder::GetDefaultGamePath().string());
    EXPECT_EQ(log.Count(LogLevel::Info, "First-run route opened the separate game installation window"), 1);

    // Qt emits this when the last primary window closes, which would happen if the old window
    // closed before the main one was shown.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // QPointer turns null when the window is destroyed, which tells a deleted window from one
    // merely hidden.
    QPointer<QQuickWindow> install = app.GameInstallationWindow();
    emit app.GameInstallView()->OpenLauncherRequested();
    RunDeferredDeletes();

    ASSERT_NE(app.MainWindow(), nullptr);
    EXPECT_TRUE(app.MainWindow()->isVisible());
    EXPECT_TRUE(install.isNull()) << "the installation window went";
    EXPECT_EQ(app.GameInstallationWindow(), nullptr);
    EXPECT_EQ(lastClosed.count(), 0) << "the application runs on with the main window";
    EXPECT_FALSE(app.IsExiting());
}

TEST(GameInstallAppUiTest, ARequestForTheLauncherBeforeTheGameIsInstalledLeavesTheWindowOpen) {
    InstallStartBed bed(false);
    App app(bed.services);
    ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);
    ASSERT_NE(app.GameInstallationWindow(), nullptr);
    // Made after Start, so what the start itself logged is not counted.
    Testing::LogRecorder log(LogLevel::Warning);

    emit app.GameInstallView()->OpenLauncherRequested();
    RunDeferredDeletes();

    EXPECT_EQ(log.Count(LogLevel::Warning,
                        "Open Launcher request ignored because the game installation is not ready"),
              1);
    ASSERT_NE(app.GameInstallationWindow(), nullptr);
    EXPECT_TRUE(app.GameInstallationWindow()->isVisible());
    EXPECT_EQ(app.MainWindow(), nullptr);
}

// A first start without a client installs the release the update server serves, through the
// real engine and the real installation state, and the main window takes over.
TEST(GameInstallAppUiTest, AFirstStartWithoutTheGameInstallsTheServedReleaseAndHandsOverToTheMainWindow) {
    if (!NginxServer::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    const std::filesystem::path content = folders.Path() / "content";
    Testing::WriteText(content / "ZorazedIviduz.exe", "the client");
    Testing::WriteText(content / "data" / "maps" / "north.txt", std::string(70'000, 'n'));
    ReleaseOptions release;
    release.Version = 7;
    release.BuildId = "b7";
    const std::filesystem::path site = folders.Path() / "site";
    // Published under _game inside the folder nginx serves, so the update source is the origin
    // followed by /_game.
    ReleasePublisher(site / "_game").Publish(content, release);
    NginxServer nginx(folders.Path() / "nginx", OriginTestBed::Shared().Pki(), {site});
    const std::string origin = "https://localhost:" + std::to_string(nginx.Port(0));
    DownloadTestBed net;
    std::shared_ptr<GameUpdateService> engine =
        Testing::MakeTestEngine(net, origin, {folders.Path() / "unused", folders.Path() / "verify"});
    // The sources must be set before App starts, since the first start begins the installation
    // without a click.
    engine->InitializeUpdateSources({origin + "/_game"});

    LauncherServices services(IClock::System());
    GameInstallationWorkflowOptions options;
    options.ActiveProfile = [&services] { return services.Configuration().ActiveProfile(); };
    // The engine fills two roles here, and the state and settings services are those of the
    // application's own root, so App sees the result of the install.
    services.Registry().AddInstance<IGameInstallationWorkflowService>(
        std::make_shared<GameInstallationWorkflowService>(engine, engine, services.GameInstallationStates(),
                                                          services.Settings(), IClock::System(), options));
    App app(services);
    ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);
    ASSERT_NE(app.GameInstallationWindow(), nullptr);
    ASSERT_EQ(app.MainWindow(), nullptr);

    // Nothing is clicked or emitted: the finished install alone must bring up the main window,
    // within 120 seconds. On failure the view's texts tell how far it came.
    ASSERT_TRUE(ProcessEventsUntil([&] { return app.MainWindow() != nullptr; }, std::chrono::seconds(120)))
        << app.GameInstallView()->StatusText().toStdString() << " / "
        << app.GameInstallView()->DetailText().toStdString();
    RunDeferredDeletes();

    EXPECT_EQ(app.GameInstallationWindow(), nullptr);
    EXPECT_TRUE(app.MainWindow()->isVisible());
    EXPECT_FALSE(app.RequiresGameInstallation(false));
    // No path is given, so the service names the folder, and the files read there are the
    // installed copies, not the published originals.
    const std::filesystem::path game = services.GameInstallationStates()->ResolveGamePath(std::nullopt);
    EXPECT_EQ(Testing::ReadText(game / "ZorazedIviduz.exe"), "the client");
    EXPECT_EQ(Testing::ReadText(game / "data" / "maps" / "north.txt"), std::string(70'000, 'n'));
    EXPECT_FALSE(app.IsExiting());
}

}  // namespace
}  // namespace QuendaLauncher
