// "play" from a second start of the launcher: at once when idle, one queued launch while busy,
// the not-installed notice when there is no game.
#include <gtest/gtest.h>

#include "LauncherUpdateHarness.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher::Testing {
namespace {

class ExternalPlayTest : public LauncherUpdateHarness {};

TEST_F(ExternalPlayTest, AnIdleLauncherLaunchesAtOnce) {
    // The launch itself runs over the fakes and stops at its first check; this test is about
    // the request.
    dialogs->AutoAnswer = MessageDialogResult::Ok;
    MainViewModel& vm = Started();
    LogRecorder log;
    Run(vm.LaunchGameDirectAsync());

    EXPECT_EQ(
        log.Count(LogLevel::Info,
                  "LaunchGameDirect: IsWorking=False, IsGameInstalled=True, State=Idle, LocalVersion=40, "
                  "ServerVersion=0, LauncherUpdateAvailable=False"),
        1);
    EXPECT_FALSE(vm.ExternalPlayQueued());
    EXPECT_TRUE(log.Containing("External play request").empty());
    EXPECT_EQ(reports->Count("launch-direct-queued"), 0);
}

// Three requests during an update make one queued launch, reported once and logged three times;
// it starts when the update ends, after the time since the last request.
TEST_F(ExternalPlayTest, RequestsWhileBusyCollapseIntoOneLaunchWhenIdle) {
    dialogs->AutoAnswer = MessageDialogResult::Ok;
    MainViewModel& vm = Started();
    vm.BeginTransferOperation(LauncherState::Updating);
    LogRecorder log;
    for (int request = 0; request < 3; ++request) {
        Run(vm.LaunchGameDirectAsync());
        clock.Advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(vm.ExternalPlayQueued());
    EXPECT_EQ(
        log.Count(LogLevel::Warning,
                  "External play request queued: reason=launcher-busy, state=Updating, isWorking=True, "
                  "isGameInstalled=True, localVersion=40, serverVersion=0, launcherUpdateAvailable=False"),
        3);
    EXPECT_EQ(reports->Count("launch-direct-queued"), 1);
    EXPECT_EQ(vm.StatusText(), "Game launch queued — waiting for current launcher work to finish");
    EXPECT_GE(shell->Reveals, 3);
    clock.Advance(std::chrono::milliseconds(1500));

    vm.FinishTransferOperation(true, true, true, false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !vm.ExternalPlayQueued(); }));
    Drain();
    EXPECT_EQ(log.StartingWith("Starting queued external game launch after ").size(), 1u);
    EXPECT_EQ(log.Count(LogLevel::Info, "Starting queued external game launch after 2.5s wait"), 1);

    // A later idle state starts nothing more.
    vm.BeginTransferOperation(LauncherState::Verifying);
    vm.FinishTransferOperation(true, true, true, false);
    Drain();
    EXPECT_EQ(log.StartingWith("Starting queued external game launch after ").size(), 1u);
}

// Without a game, a direct request and one that waited for an operation both end in the warning
// dialog; the status line holds the message on one line.
TEST_F(ExternalPlayTest, WithoutAGameTheRequestExplainsWhy) {
    installation = {"/games/ridazar", "/games/ridazar/game.manifest", false, 0, false};
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued while busy" : "idle");
        model.reset();
        dialogs->Dialogs.clear();
        MainViewModel& vm = Started();
        const int before = reports->Count("launch-direct-not-installed");
        LogRecorder log(LogLevel::Warning);
        if (queued) {
            vm.BeginTransferOperation(LauncherState::Repairing);
            Run(vm.LaunchGameDirectAsync());
            vm.FinishTransferOperation(true, true, true, false);
            ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
        } else {
            vm.LaunchGameDirectAsync().Start([](std::exception_ptr) {});
            ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
        }
        ASSERT_EQ(dialogs->Dialogs.size(), 1u);
        const auto& shown = dialogs->Dialogs.front().Request;
        EXPECT_EQ(shown.Title, "Game Not Installed");
        EXPECT_EQ(shown.Message,
                  "The game is not installed yet.\n\nInstall or update the client before launching it.");
        EXPECT_EQ(shown.Kind, MessageDialogKind::Warning);
        EXPECT_EQ(shown.Buttons, MessageDialogButtons::Ok);
        EXPECT_EQ(vm.StatusText(),
                  "The game is not installed yet.  Install or update the client before launching it.");
        EXPECT_EQ(reports->Count("launch-direct-not-installed"), before + 1);
        EXPECT_EQ(
            log.Count(LogLevel::Warning,
                      "External play request blocked: stage=launch-direct-not-installed, state=Idle, "
                      "isWorking=False, isGameInstalled=False, localVersion=0, serverVersion=0, "
                      "launcherUpdateAvailable=False, message=The game is not installed yet.  Install or "
                      "update the client before launching it."),
            1);
        dialogs->Close();
        Drain();
        EXPECT_FALSE(vm.ExternalPlayQueued());
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
