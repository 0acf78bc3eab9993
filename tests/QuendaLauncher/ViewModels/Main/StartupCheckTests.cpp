// The start-up version check, the launcher-update long poll on the test clock and the player's
// check for updates.
#include <gtest/gtest.h>

#include "LauncherUpdateHarness.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher::Testing {
namespace {

class StartupCheckTest : public LauncherUpdateHarness {};

TEST_F(StartupCheckTest, TheCheckAppliesTheServedVersions) {
    struct Case {
        const char* Name;
        bool Installed;
        int Local;
        bool Canonical;
        int Served;
        const char* Status;
    };
    const Case cases[] = {
        {"nothing served, installed", true, 40, true, 0, "Ready"},
        {"nothing served, not installed", false, 0, false, 0, "Ready"},
        {"one release behind", true, 40, true, 41, "Update available"},
        {"current", true, 40, true, 40, "Client is up to date"},
        {"legacy client", true, 12, false, 41, "Legacy client detected — verify required"},
        {"legacy client, nothing served", true, 12, false, 0, "Legacy client detected — verify required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        model.reset();
        installation = {"/games/ridazar", "/games/ridazar/game.manifest", c.Installed, c.Local, c.Canonical};
        games->Served = c.Served;
        MainViewModel& vm = Started();
        EXPECT_EQ(vm.State(), LauncherState::Idle);
        EXPECT_EQ(vm.ServerVersion(), c.Served);
        EXPECT_EQ(vm.StatusText().toStdString(), c.Status);
        EXPECT_FALSE(vm.LauncherUpdateAvailable());
    }
}

// The launcher's own update from the start-up check: a newer served build starts it when idle;
// a minimum above the running version forces it even with no served version; a build the
// system blocked within the last day is not offered even when the update is mandatory.
TEST_F(StartupCheckTest, TheCheckStartsTheLauncherUpdateByItsRules) {
    struct Case {
        const char* Name;
        std::optional<std::string> Served;
        bool Mandatory, Blocked;
        bool Available;
        int Downloads;
    };
    const Case cases[] = {
        {"newer build served", "1.0.26", false, false, true, 1},
        {"same build served", "1.0.25", false, false, false, 0},
        {"below the minimum, nothing served", std::nullopt, true, false, true, 1},
        {"below the minimum, the served build blocked", "1.0.26", true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        model.reset();
        launcher->Served = c.Served;
        launcher->Blocked = c.Blocked;
        launcher->Downloads = 0;
        launcher->ApplySucceeds = false;
        configuration.ApplyDiscoveredEndpoints(std::string(c.Mandatory ? "1.0.26" : "1.0.0"), {}, {}, {}, {});
        LogRecorder log(LogLevel::Info);
        MainViewModel& vm = Started();
        ASSERT_TRUE(ProcessEventsUntil([&] { return vm.LauncherAutoUpdateFailed() == (c.Downloads > 0); }));
        Drain();
        EXPECT_EQ(launcher->Downloads, c.Downloads);
        if (c.Downloads > 0) {
            EXPECT_EQ(log.Count(LogLevel::Info, "Launcher auto-update triggered"), 1);
            EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update attempt (automatic): 1.0.25 -> "), 1);
            // A run that did not hand over stops the start-up trigger for this session.
            EXPECT_TRUE(vm.LauncherAutoUpdateFailed());
        } else {
            EXPECT_EQ(vm.LauncherUpdateAvailable(), c.Available);
        }
        EXPECT_EQ(log.Count(LogLevel::Info, "Launcher below min_version: 1.0.25 < 1.0.26"),
                  c.Mandatory ? 1 : 0);
        EXPECT_EQ(reports->Count("launcher-update-blocked") > 0, c.Blocked);
    }
}

// A launcher update found while an operation runs: a mandatory one saves the operation for the
// next launcher and stops it, an optional one waits; either starts when the operation ends.
TEST_F(StartupCheckTest, AnUpdateFoundDuringAnOperationWaitsForItsEnd) {
    for (const bool mandatory : {true, false}) {
        SCOPED_TRACE(mandatory ? "mandatory" : "optional");
        model.reset();
        settings->UpdateSettings(
            [](SettingsModel& s) { s.pendingOperationAfterLauncherUpdate = std::string(); });
        launcher->Served = "1.0.26";
        launcher->Applies = 0;
        configuration.ApplyDiscoveredEndpoints(std::string(mandatory ? "1.0.26" : "1.0.0"), {}, {}, {}, {});
        installation = {"/games/ridazar", "/games/ridazar/game.manifest", false, 0, false};
        LogRecorder log(LogLevel::Info);
        // The check is on its way to the servers when the player's install begins.
        MainViewModel& vm = Model();
        vm.BeginTransferOperation(LauncherState::Downloading);
        const auto operation = vm.StartOperationCancellation();
        ASSERT_TRUE(ProcessEventsUntil([&] {
            return log.Count(LogLevel::Info, mandatory
                                                 ? "Mandatory launcher update: aborting active operation"
                                                 : "Launcher auto-update deferred") == 1;
        }));
        Drain();

        EXPECT_EQ(operation->IsCancelled(), mandatory);
        EXPECT_EQ(settings->Settings()->pendingOperationAfterLauncherUpdate,
                  std::string(mandatory ? "download" : ""));
        EXPECT_EQ(
            log.Count(LogLevel::Info, "Mandatory launcher update: aborting active operation to apply update"),
            mandatory ? 1 : 0);
        EXPECT_EQ(log.Count(LogLevel::Info, "Launcher auto-update deferred until active operation completes"),
                  mandatory ? 0 : 1);
        EXPECT_EQ(launcher->Applies, 0);

        vm.FinishTransferOperation(true, true, true, true);
        ASSERT_TRUE(ProcessEventsUntil([&] { return shutdowns == 1; }));
        EXPECT_EQ(launcher->Applies, 1);
        EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update attempt (player): 1.0.25 -> 1.0.26"), 1);
        shutdowns = 0;
    }
}

// The poll waits 3 s, then asks the notify endpoint every 30 s with the running version and the
// channel as query values. A pushed version that differs in its build id alone changes nothing;
// another one runs the check again while idle and waits while busy. A pending launcher update is
// retried after 300 s more each time, at most 1800 s, until a pass finds none pending.
TEST_F(StartupCheckTest, TheLongPollAsksTheNotifyEndpointAndRetriesAPendingUpdate) {
    settings->UpdateSettings([](SettingsModel& s) { s.launcherUpdateChannel = std::string("dev beta&1"); });
    Logger::SetMinimumLevel(LogLevel::Debug);
    notify->Answer = "1.0.25+b9\n";
    LogRecorder log;
    MainViewModel& vm = Started();
    const auto answered = [&](int passes) {
        return ProcessEventsUntil(
            [&] { return log.Count(LogLevel::Debug, "Launcher notify poll answered") >= passes; });
    };

    Advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(notify->Urls().empty());
    Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(answered(1));
    ASSERT_EQ(notify->Urls().size(), 1u);
    EXPECT_TRUE(notify->Urls()[0].ends_with("/launcher/notify.php?version=1.0.25&channel=dev%20beta%261"))
        << notify->Urls()[0];
    Advance(std::chrono::seconds(29));
    EXPECT_EQ(notify->Urls().size(), 1u);
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(log.Containing("Server push").size(), 0u);

    // Another version pushed: checked again at once while idle, deferred (logged once) while busy.
    notify->Answer = "1.0.26";
    const int checks = log.Count(LogLevel::Debug, "Version checks completed");
    Advance(std::chrono::seconds(30));
    ASSERT_TRUE(answered(3));
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return log.Count(LogLevel::Debug, "Version checks completed") == checks + 1; }));
    EXPECT_EQ(log.Count(LogLevel::Info, "Server push: launcher version changed (1.0.25 → 1.0.26)"), 1);
    launcher->Served = std::nullopt;
    vm.BeginTransferOperation(LauncherState::Verifying);
    for (int pass = 4; pass <= 5; ++pass) {
        Advance(std::chrono::seconds(30));
        ASSERT_TRUE(answered(pass));
    }
    EXPECT_EQ(log.Count(LogLevel::Info,
                        "Server push: launcher version changed (1.0.25 → 1.0.26); deferred until active "
                        "operation completes"),
              1);
    vm.FinishTransferOperation(true, true, true, false);
    notify->Answer = "";

    // A pending update whose folder cannot be written: retried, then skipped until the player asks.
    writeProblem = "The launcher folder is read-only.";
    vm.SetLauncherUpdateAvailable(true);
    const auto retried = [&](int n, int seconds) {
        return ProcessEventsUntil([&] {
            return log.Count(LogLevel::Info, "Launcher update pending, retry #" + std::to_string(n) + " in " +
                                                 std::to_string(seconds) + "s") == 1;
        });
    };
    Advance(std::chrono::seconds(30));
    ASSERT_TRUE(retried(1, 300));
    const auto delay = [](int n) { return std::min(300 * n, 1800); };
    for (int n = 2; n <= 7; ++n) {
        Advance(std::chrono::seconds(delay(n - 1)));
        ASSERT_TRUE(retried(n, delay(n))) << n;
    }
    EXPECT_EQ(log.Count(LogLevel::Warning, "Launcher update stopped: the launcher folder is not writable"),
              1);
    EXPECT_EQ(
        log.Count(LogLevel::Info,
                  "Launcher auto-update skipped: waiting for the player to retry after a folder access or "
                  "install failure"),
        5);
    EXPECT_TRUE(vm.LauncherUpdateAwaitsPlayer());

    // A pass without a pending update starts the sequence again.
    vm.SetLauncherUpdateAvailable(false);
    const int passes = log.Count(LogLevel::Debug, "Launcher notify poll answered");
    Advance(std::chrono::seconds(1800));
    ASSERT_TRUE(answered(passes + 1));
    vm.SetLauncherUpdateAvailable(true);
    Advance(std::chrono::seconds(30));
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return log.Count(LogLevel::Info, "Launcher update pending, retry #1 in 300s") == 2; }));
    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update pending, retry #8"), 0);

    // Closing the window ends the poll.
    vm.CancelAllOperations();
    const std::size_t asked = notify->Urls().size();
    Advance(std::chrono::seconds(3600));
    EXPECT_EQ(notify->Urls().size(), asked);
}

TEST_F(StartupCheckTest, CheckForUpdatesShowsWhatIsNew) {
    MainViewModel& vm = Started();
    struct Case {
        const char* Name;
        int Served;
        std::optional<std::string> Launcher;
        const char* Status;
    };
    const Case cases[] = {
        {"the game and the launcher current", 40, "1.0.25", "Client is up to date"},
        {"a launcher update", 40, "1.0.26", "Launcher update available"},
        {"a game update", 41, "1.0.26", "Update available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        games->Served = c.Served;
        launcher->Served = c.Launcher;
        Run(vm.CheckForUpdatesAsync());
        EXPECT_EQ(vm.State(), LauncherState::Idle);
        EXPECT_EQ(vm.StatusText().toStdString(), c.Status);
        EXPECT_EQ(vm.ServerVersion(), c.Served);
    }

    // A failure is worded with the check's code; no dialog.
    launcher->ThrowOnVersion = true;
    Run(vm.CheckForUpdatesAsync());
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    EXPECT_NE(vm.StatusText().toStdString().find("(SH-CHK-"), std::string::npos)
        << vm.StatusText().toStdString();
    EXPECT_TRUE(dialogs->Dialogs.empty());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
