// Which window a start of the application opens for the launcher's own setup, and a setup run
// through the real window that installs a launcher package and starts the installed launcher.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <algorithm>

#include "QuendaLauncher/App.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Services/Install/LauncherInstallTestBed.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "QuendaLauncher/Views/Setup/LauncherInstallWindow.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/InstantClock.h"
#include "fixtures/ProcessEvents.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

using Testing::ProcessEventsUntil;

class LauncherSetupStart : public testing::Test, protected Testing::LauncherInstallTestBed {
protected:
    // The workflow of a launcher that runs from folder, with a real process starter.
    std::shared_ptr<LauncherInstallationWorkflow> WorkflowIn(const fs::path& folder) {
        LauncherInstallationSettings settings;
        settings.ExecutablePath = folder / "tarnesk.exe";
        settings.LauncherVersion = "1.4.0";
        settings.Publisher = "tarnesk.com";
        settings.ProcessId = 4242;
        settings.Starter = &processes;
        return std::make_shared<LauncherInstallationWorkflow>(std::move(settings));
    }

    Testing::InstantClock clock;
    Platform::ProcessStarter processes;
};

TEST_F(LauncherSetupStart, SetupIsAskedForOrTheFolderIsNoInstalledLauncher) {
    const fs::path installed = InstalledLauncher(disk / "installed" / "Tarnesk" / "launcher");
    const struct {
        const char* Name;
        fs::path Folder;
        std::vector<std::string> Arguments;
        bool Setup;
    } cases[] = {
        {"installed", installed, {}, false},
        {"not installed", package, {}, true},
        {"installed, asked for setup", installed, {"--setup-source"}, true},
        {"not installed, install preview", package, {"--game-install-preview"}, false},
    };
    for (const auto& [name, folder, arguments, setup] : cases) {
        SCOPED_TRACE(name);
        LauncherServices services(clock);
        App app(services, arguments);
        app.SetLauncherSetup(WorkflowIn(folder));
        const App::StartOutcome outcome = app.Start();
        EXPECT_EQ(outcome, setup ? App::StartOutcome::SetupWindowOpen : App::StartOutcome::MainWindowOpen);
        EXPECT_EQ(app.SetupWindow() != nullptr, setup);
        // Without the game the launcher's first window is the game installation window.
        EXPECT_EQ(app.MainWindow() != nullptr || app.GameInstallationWindow() != nullptr, !setup);
        if (setup) {
            EXPECT_TRUE(app.SetupWindow()->Window()->isVisible());
            EXPECT_EQ(app.MainView(), nullptr) << "the services of the launcher were not started";
        }
    }
}

// A package folder as a build leaves it: the launcher (a stand-in that records its start and
// ends), the updater, the icon.
TEST_F(LauncherSetupStart, ASetupRunInstallsThePackageAndStartsTheInstalledLauncher) {
    fs::remove(package / "tarnesk.exe");
    fs::copy_file(Testing::HelperProgram("LauncherStandIn"), package / "tarnesk.exe");
    Testing::WriteText(package / "launcher-behaviour.txt", "name installed\nstart exit 0\n");
    LauncherServices services(clock);
    App app(services, {"--setup-source"});
    app.SetLauncherSetup(WorkflowIn(package));
    ASSERT_EQ(app.Start(), App::StartOutcome::SetupWindowOpen);
    LauncherInstallWindow* setup = app.SetupWindow();
    QQuickWindow* window = setup->Window();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window->isExposed(); }));

    // The player enters a folder and confirms with Install.
    QQuickItem* box = Testing::QuickWindowHarness::FindIn(window->contentItem(), "PathBox");
    ASSERT_NE(box, nullptr);
    const auto click = [&](QQuickItem* item) {
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    click(box);
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    for (const QChar character : QString::fromStdString((disk / "Games").string())) {
        QTest::keyClick(window, character.toLatin1());
    }
    click(Testing::QuickWindowHarness::FindIn(window->contentItem(), "installButton"));

    const fs::path launcher = disk / "Games" / "Tarnesk" / "launcher";
    ASSERT_TRUE(ProcessEventsUntil([&] { return fs::exists(launcher / "launcher-calls.txt"); }));
    EXPECT_TRUE(fs::exists(launcher / ".installed"));
    EXPECT_EQ(Testing::ReadText(launcher / "TarneskUpdater.exe"), "updater program");
    // Started from its own folder, without arguments.
    EXPECT_EQ(Testing::ReadText(launcher / "launcher-calls.txt"), "installed\t" + launcher.string() + "\n");
    // Setup closed its window without asking and ended the application.
    ASSERT_TRUE(ProcessEventsUntil([&] { return app.IsExiting(); }));
    EXPECT_FALSE(window->isVisible());
    const auto pauses = clock.Pauses();
    EXPECT_NE(std::find(pauses.begin(), pauses.end(), std::chrono::milliseconds(250)), pauses.end());
}

}  // namespace
}  // namespace QuendaLauncher
