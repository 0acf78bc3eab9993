#include "QuendaLauncher/App.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QThread>
#include <cerrno>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/MessageBox.h"
#include "QuendaLauncher/ShowWindowPipe.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/ProcessEvents.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using Testing::ProcessEventsUntil;

TEST(AppUiTest, OpensTheMainWindowFromTheViewResources) {
    LauncherServices services(IClock::System());
    App app(services);
    ASSERT_TRUE(app.ShowMainWindow());
    QQuickWindow* window = app.MainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), QString("Tarnesk Launcher"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return window->isExposed(); }));

    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor("#14181D"));
    const QString folder = QStringLiteral(TARNESK_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(shot.save(folder + "/main-window.png"));
}

TEST(AppUiTest, AShowRequestOverThePipeRestoresTheMinimisedWindow) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    LauncherServices services(IClock::System());
    App app(services);
    ASSERT_TRUE(app.ShowMainWindow());
    QQuickWindow* window = app.MainWindow();
    window->showMinimized();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window->windowStates() == Qt::WindowMinimized; }));

    std::jthread server([&app](std::stop_token stop) {
        RunShowWindowPipeServer(
            stop, [&app](PipeCommand command) { app.PostCommand(command); }, app.Services().Clock());
    });
    // "play" has no main view to go to yet and changes nothing; "show" restores the window.
    SendShowWindowCommand("play", services.Clock());
    SendShowWindowCommand("show", services.Clock());
    EXPECT_TRUE(ProcessEventsUntil([&] { return window->windowStates() == Qt::WindowNoState; }));
    EXPECT_TRUE(window->isVisible());
}

// A "play" line of a second start reaches the main view's play request on the UI thread, once
// per line; "show" does not.
TEST(AppUiTest, APlayRequestOverThePipeGoesToTheMainViewOnTheUiThread) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    LauncherServices services(IClock::System());
    App app(services);
    int requests = 0;
    bool onUiThread = true;
    const auto ui = QThread::currentThread();
    app.SetPlayRequestHandler([&] {
        ++requests;
        onUiThread = onUiThread && QThread::currentThread() == ui;
    });

    std::jthread server([&app](std::stop_token stop) {
        RunShowWindowPipeServer(
            stop, [&app](PipeCommand command) { app.PostCommand(command); }, app.Services().Clock());
    });
    SendShowWindowCommand("play", services.Clock());
    SendShowWindowCommand("show", services.Clock());
    SendShowWindowCommand("play", services.Clock());
    EXPECT_TRUE(ProcessEventsUntil([&] { return requests == 2; }));
    EXPECT_TRUE(onUiThread);
}

TEST(AppUiTest, AFailedInstallationRefreshIsLoggedAndTheStartGoesOn) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    Testing::LogRecorder log(LogLevel::Warning);
    LauncherServices services(IClock::System());
    App app(services);
    int refreshes = 0;
    app.SetInstallationRefresh([&refreshes] {
        ++refreshes;
        throw IoError("the desktop folder cannot be written");
    });

    EXPECT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(
        log.Containing("Could not refresh the launcher's shortcuts and uninstall entry; trying again at the "
                       "next start: the desktop folder cannot be written")
            .size(),
        1u);
}

TEST(AppUiTest, AStartSweepsStoppedWritesOfTheDataFolderAndKeepsItPrivate) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    LauncherServices services(IClock::System());
    const std::filesystem::path data = services.DataRoot();
    const std::string digits(32, 'a');
    const std::vector<std::string> ours = {"saved-accounts.json", "accounts.json", "accounts.json.bak",
                                           "settings.json"};
    for (const std::string& name : ours) {
        Testing::WriteText(data / (name + "." + digits + ".tmp"), "stopped");
    }
    const std::filesystem::path foreign = data / ("notes.json." + digits + ".tmp");
    Testing::WriteText(foreign, "not ours");
    std::filesystem::permissions(data, std::filesystem::perms(0755));  // as older builds left it
    App app(services);

    EXPECT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    for (const std::string& name : ours) {
        EXPECT_FALSE(std::filesystem::exists(data / (name + "." + digits + ".tmp"))) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(Testing::PermissionBits(data), 0700u);
}

TEST(AppUiTest, ADataFolderThatCannotBePreparedStopsTheStartWithItsMessage) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    // Tests run as root, so the denial is injected where a user without access would meet it.
    Platform::ScopedFileFault denied(
        [](Platform::FileOperation operation, const std::filesystem::path& path) {
            return operation == Platform::FileOperation::CreateDirectory &&
                           path.string().find("installations") != std::string::npos
                       ? EACCES
                       : 0;
        });
    Platform::RecordingMessageBoxes boxes;
    LauncherServices services(IClock::System());
    App app(services);

    EXPECT_EQ(app.Start(), App::StartOutcome::Stopped);

    EXPECT_EQ(app.MainWindow(), nullptr) << "nothing else starts";
    ASSERT_EQ(boxes.Shown().size(), 1u);
    const auto& box = boxes.Shown().front();
    EXPECT_EQ(box.Caption, "Launcher Settings Unavailable");
    EXPECT_EQ(box.Style, Platform::MessageBoxStyle::ErrorOk);
    EXPECT_TRUE(box.Text.starts_with(
        "The launcher could not prepare your saved settings. Your existing files have been kept.\n\nCheck "
        "access to your Windows user profile and available disk space, then restart the launcher.\n\n"
        "Launcher data could not be prepared in '"))
        << box.Text;
}

}  // namespace
}  // namespace QuendaLauncher
