// The launcher's own update run from the main view: the game operation carried over the restart
// in the settings, the notices about an update that did not happen, and the whole run with the
// real updater program against a build nginx serves.
#include <gtest/gtest.h>

#include "LauncherUpdateHarness.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher::Testing {
namespace {

class SelfUpdateTest : public LauncherUpdateHarness {};

// The next launcher resumes the operation saved a day ago at most, and only when it still
// applies; in every case the record is cleared.
TEST_F(SelfUpdateTest, TheNextLauncherResumesAPendingOperationOfADayAtMost) {
    struct Case {
        const char* Pending;
        std::int64_t Age;
        const char* Log;
        const char* Status;
        const char* InstallPath;
    };
    const Case cases[] = {
        {"repair", 86'400, "Resuming pending operation after launcher update: repair",
         "Resuming interrupted repair...", "/games/other"},
        {"repair", 86'401, "Dropping stale pending operation after launcher update: repair",
         "Client is up to date", ""},
        {"update", 60, "Pending operation after launcher update is no longer applicable: update",
         "Client is up to date", "/games/other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Log);
        model.reset();
        settings->UpdateSettings([&](SettingsModel& s) {
            s.installPath = std::string();
            s.pendingOperationAfterLauncherUpdate = " " + std::string(c.Pending) + " ";
            s.pendingOperationAfterLauncherUpdateAt = NowSeconds() - c.Age;
            s.pendingOperationInstallPath = std::string("/games/other");
        });
        games->Served = 40;
        LogRecorder log(LogLevel::Info);
        MainViewModel& vm = Started();
        ASSERT_TRUE(ProcessEventsUntil(
            [&] { return settings->Settings()->pendingOperationAfterLauncherUpdate == std::string(); }));
        EXPECT_EQ(log.Count(LogLevel::Info, c.Log), 1);
        EXPECT_EQ(vm.StatusText().toStdString(), c.Status);
        EXPECT_EQ(vm.InstallPath().toStdString(), c.InstallPath);
        EXPECT_EQ(settings->Settings()->pendingOperationAfterLauncherUpdateAt, 0);
        EXPECT_EQ(settings->Settings()->pendingOperationInstallPath, std::string());
    }
}

// The player's update: a folder that cannot be written stops it before any download and keeps
// the automatic updates waiting for the player; downloads that fail are counted and shown, and
// reported once an hour; a build the system refuses is no longer offered.
TEST_F(SelfUpdateTest, APlayersUpdateThatDoesNotHandOverSaysWhy) {
    launcher->Served = "1.0.26";
    launcher->ServedBuild = "b8";
    launcher->ApplySucceeds = false;
    writeProblem = "The launcher folder is read-only.";
    MainViewModel& vm = Started();
    // The start-up check's own attempt meets the same folder.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return vm.LauncherAutoUpdateFailed() && vm.State() == LauncherState::Idle; }));
    LogRecorder log;

    Run(vm.UpdateLauncherAsync());
    EXPECT_EQ(launcher->Downloads, 0);
    EXPECT_TRUE(vm.LauncherUpdateAwaitsPlayer());
    EXPECT_TRUE(vm.LauncherAutoUpdateFailed());
    EXPECT_EQ(vm.StatusText(), "The launcher cannot write to its folder.");
    bool done = false;
    vm.AutoUpdateLauncherAsync(MainViewModel::PendingForAutomaticUpdate).Start([&](std::exception_ptr) {
        done = true;
    });
    ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher auto-update skipped: waiting for the player"), 1);
    while (dialogs->OpenCount() > 0) {
        dialogs->Close();
    }
    writeProblem.reset();

    launcher->DownloadSucceeds = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool ended = false;
        vm.UpdateLauncherAsync().Start([&](std::exception_ptr) { ended = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
        EXPECT_EQ(dialogs->Dialogs.back().Request.Message, "Failed to download chunks");
        dialogs->Close();
        ASSERT_TRUE(ProcessEventsUntil([&] { return ended; }));
    }
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(log.Count(LogLevel::Warning, "Launcher update download failed (" + std::to_string(n) +
                                                   "): Failed to download chunks; will retry automatically"),
                  1);
    }
    EXPECT_EQ(reports->Count("launcher-update-download"), 1);
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    EXPECT_EQ(vm.ProgressText(), "");

    launcher->DownloadSucceeds = true;
    launcher->ApplyError = LauncherUpdateTexts::BlockedNewVersion();
    dialogs->Dialogs.clear();
    Run(vm.UpdateLauncherAsync());
    EXPECT_FALSE(vm.LauncherUpdateAvailable());
    EXPECT_EQ(vm.StatusText().toStdString(), LauncherUpdateTexts::BlockedNewVersion());
    ASSERT_EQ(dialogs->Dialogs.size(), 1u);
    EXPECT_EQ(dialogs->Dialogs[0].Request.Title, "Windows blocked the launcher update");
    EXPECT_EQ(reports->Count("launcher-update-blocked"), 1);
    EXPECT_EQ(shutdowns, 0);
}

// A refused build is reported at most once a day and shown at most once in 30 days, for each
// version and build, and handled once per launcher process.
TEST_F(SelfUpdateTest, TheBlockedBuildNoticeComesAtMostAsOftenAsAllowed) {
    launcher->Served = "1.0.26";
    launcher->ServedBuild = "b8";
    launcher->Blocked = true;
    struct Start {
        std::chrono::hours After;
        int Reports, Notices;
    };
    // Each row is the next launcher start, that long after the one before.
    const Start starts[] = {{std::chrono::hours(0), 1, 1},
                            {std::chrono::hours(2), 1, 1},
                            {std::chrono::hours(24), 2, 1},
                            {std::chrono::hours(24 * 30), 3, 2}};
    for (const Start& start : starts) {
        SCOPED_TRACE(start.After.count());
        model.reset();
        clock.Advance(start.After);
        MainViewModel& vm = Started();
        vm.NotifyLauncherUpdateBlocked("1.0.26");  // the same key again in this process
        EXPECT_FALSE(vm.LauncherUpdateAvailable());
        EXPECT_EQ(reports->Count("launcher-update-blocked"), start.Reports);
        EXPECT_EQ(dialogs->Dialogs.size(), static_cast<std::size_t>(start.Notices));
    }
    EXPECT_EQ(reports->Reports().front().Message,
              "Launcher update 1.0.26+b8 blocked by Windows; staying on 1.0.25; Smart App Control: n/a");
    EXPECT_EQ(dialogs->Dialogs.front().Request.Message, LauncherUpdateTexts::BlockedNewVersion());
    EXPECT_EQ(dialogs->Dialogs.front().Request.Kind, MessageDialogKind::Info);
}

// Started with --play, a failed automatic update and a current game: the notice once, then play.
TEST_F(SelfUpdateTest, PlayWithoutTheUpdateIsToldOnce) {
    startedWithPlay = true;
    launcher->Served = "1.0.26";
    launcher->DownloadSucceeds = false;
    games->Served = 40;
    LogRecorder log(LogLevel::Warning);
    MainViewModel& vm = Started();
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->Dialogs.size() == 1; }));
    Drain();
    EXPECT_EQ(dialogs->Dialogs[0].Request.Title, "Launcher update failed");
    EXPECT_EQ(
        dialogs->Dialogs[0].Request.Message,
        "The launcher could not update itself. The game starts anyway, and the launcher will try again at "
        "the next start.");
    vm.NotifyPlayWithoutLauncherUpdate();
    EXPECT_EQ(dialogs->Dialogs.size(), 1u);
    EXPECT_EQ(
        log.Count(LogLevel::Warning,
                  "Play continues without the launcher update: 1.0.25 -> 1.0.26; retry at the next start"),
        2);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
