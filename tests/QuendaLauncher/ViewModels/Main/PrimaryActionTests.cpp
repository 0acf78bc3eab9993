// The main view's big button: what it plans for each state of the installed game, its idle
// caption, and the launcher version check before it acts.
#include <gtest/gtest.h>

#include "LauncherUpdateHarness.h"
#include "QuendaLauncher/ViewModels/Main/PrimaryActionPlanner.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher::Testing {
namespace {

TEST(PrimaryActionPlannerTest, TheFirstRuleThatHoldsDecides) {
    using A = PrimaryAction;
    struct Row {
        bool NotInstalled, Legacy, Updates, Corrupted;
        A Expected;
        const char* Label;
    };
    const Row rows[] = {
        {true, false, false, false, A::Install, "INSTALL GAME"},
        {true, true, true, true, A::Install, "INSTALL GAME"},  // corrupted files do not matter
        {false, true, true, false, A::VerifyFiles, "VERIFY FILES"},
        {false, true, false, true, A::VerifyFiles, "VERIFY FILES"},
        {false, false, true, true, A::Repair, "REPAIR GAME"},  // repaired before it is updated
        {false, false, false, true, A::Repair, "REPAIR GAME"},
        {false, false, true, false, A::Update, "UPDATE GAME"},
        {false, false, false, false, A::Play, "PLAY GAME"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Label);
        const A action =
            PrimaryActionPlanner::Decide(row.NotInstalled, row.Legacy, row.Updates, row.Corrupted);
        EXPECT_EQ(action, row.Expected);
        EXPECT_EQ(PrimaryActionPlanner::GetLabel(action), row.Label);
    }
    EXPECT_EQ(PrimaryActionPlanner::GetLabel(static_cast<A>(7)), "PLAY GAME");
}

class PrimaryActionTest : public LauncherUpdateHarness {};

// The idle caption follows the installed game: a legacy client of version 12 without a canonical
// manifest is checked first even with an update out, a damaged one repaired before its update.
TEST_F(PrimaryActionTest, TheIdleCaptionFollowsTheInstalledGame) {
    installation = {"/games/ridazar", "/games/ridazar/game.manifest", true, 12, false};
    games->Served = 41;
    MainViewModel& vm = Started();
    EXPECT_EQ(vm.PrimaryActionText(), "VERIFY FILES");

    vm.ApplyInstallationState({"/games/ridazar", "/games/ridazar/game.manifest", true, 40, true});
    EXPECT_EQ(vm.PrimaryActionText(), "UPDATE GAME");
    vm.SetCorruptedFiles({FileHashInfo{}});
    EXPECT_EQ(vm.PrimaryActionText(), "REPAIR GAME");
    vm.SetCorruptedFiles({});
    vm.SetServerVersion(40);
    EXPECT_EQ(vm.PrimaryActionText(), "PLAY GAME");
    vm.ApplyInstallationState({"/games/ridazar", "/games/ridazar/game.manifest", false, 0, false});
    EXPECT_EQ(vm.PrimaryActionText(), "INSTALL GAME");
    vm.SetState(LauncherState::Checking);
    EXPECT_EQ(vm.PrimaryActionText(), "CHECKING...");
}

// A launcher below the service's minimum updates itself before the button acts: the game
// operation the button would have run is saved for the next launcher, and the launcher hands
// over. When that update fails and the game still needs work, the button only says what is
// needed; a game that is ready still plays, with the notice that the update failed.
TEST_F(PrimaryActionTest, AMandatoryLauncherUpdateComesFirst) {
    struct Case {
        const char* Name;
        bool DownloadSucceeds;
        int ServedGame;
        const char* Pending;  // the record left in the settings
        const char* Status;
        int Shutdowns, Notices;
    };
    const Case cases[] = {
        {"the update hands over", true, 41, "update", "Installing update... (0.0s)", 1, 0},
        {"the update fails, the game needs its update", false, 41, "",
         "Launcher update required: 1.0.25 → 1.0.26", 0, 0},
        // The launch that follows runs over the fakes and stops at its first check.
        {"the update fails, the game is ready", false, 40, "", "Tarnesk client verification unavailable", 0,
         1},
    };
    dialogs->AutoAnswer = MessageDialogResult::Ok;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        model.reset();
        dialogs->Dialogs.clear();
        shutdowns = 0;
        settings->UpdateSettings(
            [](SettingsModel& s) { s.pendingOperationAfterLauncherUpdate = std::string(); });
        games->Served = c.ServedGame;
        launcher->Served = std::nullopt;
        launcher->DownloadSucceeds = c.DownloadSucceeds;
        // The start-up check sees no minimum; the button's own check does.
        configuration.ApplyDiscoveredEndpoints(std::string("1.0.0"), {}, {}, {}, {});
        MainViewModel& vm = Started();
        launcher->Served = "1.0.26";
        configuration.ApplyDiscoveredEndpoints(std::string("1.0.26"), {}, {}, {}, {});

        Run(vm.PrimaryActionAsync());

        EXPECT_EQ(vm.State(), LauncherState::Idle);
        EXPECT_EQ(vm.ServerLauncherVersion(), "1.0.26");
        EXPECT_EQ(vm.StatusText().toStdString(), c.Status);
        EXPECT_EQ(shutdowns, c.Shutdowns);
        EXPECT_EQ(settings->Settings()->pendingOperationAfterLauncherUpdate, std::string(c.Pending));
        std::size_t notices = 0;
        for (const auto& shown : dialogs->Dialogs) {
            notices += shown.Request.Title == "Launcher update failed";
        }
        EXPECT_EQ(notices, static_cast<std::size_t>(c.Notices));
        // An automatic update that fails shows no error dialog of its own.
        std::size_t updateDialogs = 0;
        for (const auto& shown : dialogs->Dialogs) {
            updateDialogs += shown.Request.Title.find("pdate") != std::string::npos;
        }
        EXPECT_EQ(updateDialogs, notices);
    }
}

// Without a minimum the served version is only noted; a version check that fails is logged and
// the button still acts.
TEST_F(PrimaryActionTest, WithoutAMinimumTheButtonActsAfterTheCheck) {
    dialogs->AutoAnswer = MessageDialogResult::Ok;
    MainViewModel& vm = Started();
    launcher->Served = "1.0.26";
    Run(vm.PrimaryActionAsync());
    EXPECT_EQ(vm.ServerLauncherVersion(), "1.0.26");
    EXPECT_TRUE(vm.LauncherUpdateAvailable());
    // The button played: the launch ran over the fakes and stopped at its first check.
    EXPECT_EQ(vm.StatusText(), "Tarnesk client verification unavailable");
    EXPECT_EQ(launcher->Downloads, 0);

    LogRecorder log(LogLevel::Warning);
    launcher->ThrowOnVersion = true;
    Run(vm.PrimaryActionAsync());
    EXPECT_EQ(log.Count(LogLevel::Warning, "Launcher version check failed: the site did not answer"), 1);
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    EXPECT_EQ(vm.ServerLauncherVersion(), "1.0.26");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
