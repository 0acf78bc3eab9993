/*
 * Drives a real main view model through its setters, commands and transfer operations, and checks
 * the texts, flags, signals and taskbar calls that come out. The test thread plays the UI thread:
 * work posted by workers or timers waits until Drain or ProcessEventsUntil runs the events, and
 * time moves when a test advances the manual clock. That lets a test place a late report exactly
 * before or after the end of an operation. Model() builds the view model on first use and then
 * returns the same one, so fakes that must shape its start are set before that call, and
 * model.reset() comes first where a new one is needed.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "MainViewModelHarness.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Testing::MainViewModelHarness;
using Testing::ProcessEventsUntil;

// Adds nothing to the harness but a suite name; gtest makes a new fixture for each test, so clock,
// fakes and view model are not shared between tests.
class MainViewModelTest : public MainViewModelHarness {};

// Every command, by name, with the command object the view binds.
std::map<std::string, Command*> Commands(MainViewModel& model) {
    // The pointers come from the given model, so the map is built again for each row and not kept
    // across model.reset(). Its iteration order by name is what the sorted expectation is compared
    // with.
    return {
        {"PrimaryAction", model.PrimaryActionCommand()},
        {"Update", model.UpdateCommand()},
        {"Verify", model.VerifyCommand()},
        {"Repair", model.RepairCommand()},
        {"UpdateLauncher", model.UpdateLauncherCommand()},
        {"CheckForUpdates", model.CheckForUpdatesCommand()},
        {"PauseTransfer", model.PauseTransferCommand()},
        {"ResumeTransfer", model.ResumeTransferCommand()},
        {"Cancel", model.CancelCommand()},
        {"Uninstall", model.UninstallCommand()},
        {"OpenWebsite", model.OpenWebsiteCommand()},
        {"OpenInvites", model.OpenInvitesCommand()},
        {"OpenDiscord", model.OpenDiscordCommand()},
        {"OpenSettings", model.OpenSettingsCommand()},
        {"SelectSavedAccount", model.SelectSavedAccountCommand()},
        {"StartAddSavedAccount", model.StartAddSavedAccountCommand()},
        {"EditSavedAccount", model.EditSavedAccountCommand()},
        {"SaveSavedAccountForm", model.SaveSavedAccountFormCommand()},
        {"CancelSavedAccountForm", model.CancelSavedAccountFormCommand()},
        {"RemoveSavedAccount", model.RemoveSavedAccountCommand()},
        {"PlaySavedAccount", model.PlaySavedAccountCommand()},
        {"ShowSavedAccountWindow", model.ShowSavedAccountWindowCommand()},
    };
}

// The commands that are always available, whatever the state.
const std::vector<std::string> Always = {"Cancel",
                                         "Uninstall",
                                         "OpenWebsite",
                                         "OpenInvites",
                                         "OpenDiscord",
                                         "OpenSettings",
                                         "SelectSavedAccount",
                                         "StartAddSavedAccount",
                                         "EditSavedAccount",
                                         "SaveSavedAccountForm",
                                         "CancelSavedAccountForm",
                                         "RemoveSavedAccount",
                                         "PlaySavedAccount",
                                         "ShowSavedAccountWindow"};

// Each row gets a new view model, is brought into the row's condition, and the names of the
// commands that can execute are compared with the whole expected list, so a command that is
// wrongly available fails as well as one that is wrongly unavailable. There are 8 idle rows and 8
// x 2 x 2 x 2 = 64 busy ones, 72 in all.
TEST_F(MainViewModelTest, EachCommandIsAvailableByStatePauseCorruptedFilesAndUpdateServers) {
    // An installed client one release behind, with a launcher update waiting. "Paused" is a pause
    // taken in the state of the row (the flag stays when the state returns to Idle).
    struct Row {
        LauncherState State;
        bool Paused;
        bool Corrupted;
        bool ServersKnown;
        std::vector<std::string> Available;  // besides Always
    };
    using S = LauncherState;
    // The idle rows differ by two rules: Verify needs known update servers, Repair needs corrupted
    // files but no servers. Update is in all four unpaused rows because version 40 is installed
    // and 41 is served, and a pause takes away all of these in favour of ResumeTransfer.
    std::vector<Row> rows = {
        {S::Idle,
         false,
         false,
         true,
         {"PrimaryAction", "Update", "Verify", "UpdateLauncher", "CheckForUpdates"}},
        {S::Idle,
         false,
         true,
         true,
         {"PrimaryAction", "Update", "Verify", "Repair", "UpdateLauncher", "CheckForUpdates"}},
        {S::Idle, false, false, false, {"PrimaryAction", "Update", "UpdateLauncher", "CheckForUpdates"}},
        {S::Idle,
         false,
         true,
         false,
         {"PrimaryAction", "Update", "Repair", "UpdateLauncher", "CheckForUpdates"}},
        // Paused while updating, now idle: only Resume, the launcher update and the check.
        {S::Idle, true, false, true, {"ResumeTransfer", "UpdateLauncher", "CheckForUpdates"}},
        {S::Idle, true, true, true, {"ResumeTransfer", "UpdateLauncher", "CheckForUpdates"}},
        {S::Idle, true, false, false, {"ResumeTransfer", "UpdateLauncher", "CheckForUpdates"}},
        {S::Idle, true, true, false, {"ResumeTransfer", "UpdateLauncher", "CheckForUpdates"}},
    };
    // A busy state offers only Pause, and only in a pausable transfer that is not pausing yet.
    for (S state : {S::Checking, S::UpdatingLauncher, S::Updating, S::Downloading, S::Installing,
                    S::Verifying, S::Repairing, S::Launching}) {
        for (bool paused : {false, true}) {
            for (bool corrupted : {false, true}) {
                for (bool known : {false, true}) {
                    std::vector<std::string> available;
                    // Corrupted files and known servers are left out of this condition on purpose
                    // of the check: in a busy state their four combinations must all give the same
                    // list. For Downloading that is PauseTransfer in the four unpaused rows and
                    // nothing beyond Always in the four paused ones.
                    if (IsPausableTransferState(state) && !paused) {
                        available.push_back("PauseTransfer");
                    }
                    rows.push_back({state, paused, corrupted, known, available});
                }
            }
        }
    }
    // The rule of Pause in the table above is checked against the states named by hand here.
    ASSERT_TRUE(IsPausableTransferState(S::Updating) && IsPausableTransferState(S::Downloading) &&
                IsPausableTransferState(S::Installing) && !IsPausableTransferState(S::Repairing) &&
                !IsPausableTransferState(S::Verifying));

    for (const Row& row : rows) {
        // All rows share the same assertion, so a failure could not be told apart without the
        // row's values in the message.
        SCOPED_TRACE(::testing::Message()
                     << "state " << static_cast<int>(row.State) << " paused " << row.Paused << " corrupted "
                     << row.Corrupted << " servers known " << row.ServersKnown);
        // Model() would hand back the view model of the previous row, with its pause flag and
        // state, if it were not dropped here. The installed version is set before the new one is
        // built, because the installation mock answers from this field.
        model.reset();
        installation.Version = 40;
        MainViewModel& vm = Model();
        vm.SetServerVersion(41);
        vm.SetLauncherUpdateAvailable(true);
        // The configuration belongs to the fixture and outlives the view model of a row, so both
        // branches must set it; otherwise a row without servers would leave the next one without
        // them too.
        if (row.ServersKnown) {
            configuration.SetGameUpdateServers({"https://updates.example.test/_game"});
        } else {
            configuration.SetGameUpdateServers({});
        }
        // One default entry is enough to count as corrupted files, since the commands depend on
        // whether the list is empty and not on what it holds.
        vm.SetCorruptedFiles(row.Corrupted ? std::vector<FileHashInfo>{FileHashInfo{}}
                                           : std::vector<FileHashInfo>{});
        if (row.Paused) {
            // Idle has no transfer to pause, so the pause of an idle row is taken in Updating and
            // carried back. A paused Verifying row begins as Verifying, steps into Updating,
            // pauses there and then returns to Verifying with the flag still set.
            const S pausedIn = row.State == S::Idle ? S::Updating : row.State;
            vm.BeginTransferOperation(pausedIn);
            if (!IsPausableTransferState(pausedIn)) {
                // Pause is not offered there; a pause taken before keeps its flag into the state.
                vm.SetState(S::Updating);
            }
            vm.PauseTransfer();
            // Proves that the pause was really taken. If it had been refused, the row would
            // silently test the unpaused case.
            ASSERT_TRUE(vm.PatcherOperationText() == "PAUSING");
            // The state is set directly instead of finishing the operation, so the row shows what
            // the pause flag alone does in that state.
            vm.SetState(row.State);
        } else {
            vm.SetState(row.State);
        }

        std::vector<std::string> expected = row.Available;
        expected.insert(expected.end(), Always.begin(), Always.end());
        // Vectors compare element by element, so the expected names need the same order as the map
        // gives; Always is appended unsorted.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> available;
        for (const auto& [name, command] : Commands(vm)) {
            if (command->CanExecute()) {
                available.push_back(name);
            }
        }
        // An EXPECT, so that one wrong row does not hide the results of those after it.
        EXPECT_EQ(available, expected);
    }
}

TEST_F(MainViewModelTest, WithoutUpdateServersThePrimaryActionNeedsAnInstalledGame) {
    configuration.SetGameUpdateServers({});
    // Servers and installation are emptied before the first Model() call, so the view model is
    // built in this condition and not switched into it later.
    installation = {};
    Model().SetState(LauncherState::Idle);
    EXPECT_FALSE(Model().PrimaryActionCommand()->CanExecute());
    Model().SetIsGameInstalled(true);
    Model().SetLocalVersion(40);
    EXPECT_TRUE(Model().PrimaryActionCommand()->CanExecute());
    // An installed game brings back the primary action but not Verify, which still depends on the
    // update servers.
    EXPECT_FALSE(Model().VerifyCommand()->CanExecute());
    // The status line says why from the start.
    EXPECT_EQ(Model().StatusText().toStdString(), std::string(AppConfiguration::UpdateServersUnavailable));
}

// Reproduces a race without timing luck: the worker is joined, so its calls are made, but the
// events they posted are still queued when the operation ends.
TEST_F(MainViewModelTest, LateReportsAndHeartbeatSwitchesOfAnEndedOperationChangeNothing) {
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    vm.BeginTransferOperation(LauncherState::Updating);
    vm.StartOperationCancellation();
    ASSERT_TRUE(vm.IsHeartbeatRunning());
    // The progress object belongs to the operation running now. It is kept past the end of that
    // operation to send reports that must be ignored.
    const auto progress = vm.CreateDualProgress();

    DualProgress report;
    report.Message = "models.pck";
    report.OverallPercent = 30;
    std::thread([&] { progress->Report(report); }).join();
    Drain();
    ASSERT_EQ(vm.ProgressPercent(), 30);
    ASSERT_EQ(vm.StatusText().toStdString(), "Downloading and installing game update: 30%");

    // A report and a heartbeat switch made on a worker before the operation ends, arriving after.
    report.OverallPercent = 60;
    report.Message = "sounds.pck";
    std::thread([&] {
        // The clock moves on between the two reports, so the second is not made at the same
        // instant as the first.
        clock.Advance(100ms);
        progress->Report(report);
        vm.SetProgressHeartbeatEnabled(true);
    }).join();
    // No events are run between the join above and this call; a Drain here would deliver the
    // report in time and the test would prove nothing.
    vm.FinishTransferOperation(false, false, false, false);
    ASSERT_FALSE(vm.IsHeartbeatRunning());
    // The spies start after the operation has finished, so the signals that finishing itself
    // raises are not counted.
    QSignalSpy percent(&vm, &MainViewModel::progressPercentChanged);
    QSignalSpy status(&vm, &MainViewModel::statusTextChanged);
    Drain();
    // The second clock step and Drain also give work that waits on a timer the chance to arrive,
    // besides what was already posted.
    clock.Advance(100ms);
    Drain();

    EXPECT_EQ(percent.count(), 0);
    EXPECT_EQ(status.count(), 0);
    // 30 and models.pck come from the first report. Had the late one got through, they would be 60
    // and sounds.pck.
    EXPECT_EQ(vm.ProgressPercent(), 30);
    EXPECT_EQ(vm.ProgressText().toStdString(), "models.pck");
    EXPECT_FALSE(vm.IsHeartbeatRunning());
    EXPECT_EQ(vm.State(), LauncherState::Idle);

    // Nor does a report of an earlier operation reach the next one.
    vm.BeginTransferOperation(LauncherState::Updating);
    // An operation is running again, so a check for merely any running operation would let this
    // report in and show 60. The expected 0 needs the report to be tied to its own operation.
    progress->Report(report);
    Drain();
    EXPECT_EQ(vm.ProgressPercent(), 0);
}

TEST_F(MainViewModelTest, TheHeartbeatTicksEvery150MsOnlyDuringAnOperation) {
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    QSignalSpy beats(&vm, &MainViewModel::patcherEtaTextChanged);
    // Two full periods pass while idle, so a heartbeat that ran without an operation would be seen
    // here.
    clock.Advance(300ms);
    Drain();
    EXPECT_EQ(beats.count(), 0);

    vm.BeginTransferOperation(LauncherState::Verifying);
    // Beginning the operation may change the ETA text by itself; those signals must not count as
    // beats.
    beats.clear();
    for (int tick = 1; tick <= 3; ++tick) {
        clock.Advance(150ms);
        // Each beat is awaited before the clock moves again, which ties beat 1 to 150 ms, beat 2
        // to 300 ms and beat 3 to 450 ms.
        ASSERT_TRUE(ProcessEventsUntil([&] { return beats.count() == tick; })) << tick;
    }
    EXPECT_EQ(vm.PatcherTaskIcon().toStdString(), "◒");  // 450 ms into the operation
    vm.FinishTransferOperation(true, true, true, false);
    beats.clear();
    // Three periods, as many as gave three beats during the operation, now give none.
    clock.Advance(450ms);
    Drain();
    EXPECT_EQ(beats.count(), 0);
    EXPECT_EQ(vm.PatcherTaskIcon().toStdString(), "");
}

TEST_F(MainViewModelTest, AReportMovesADownloadToInstallingAndShowsItsFigures) {
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    vm.BeginTransferOperation(LauncherState::Downloading);
    const auto progress = vm.CreateDualProgress();
    // Beginning the operation may already have touched the taskbar; the list is compared as a
    // whole below, so it starts empty.
    shell->Calls.clear();

    DualProgress report;
    report.Message = "Installing game files: archive models.pck";
    report.OverallPercent = 55;
    report.FilePercent = 20;
    report.WriteSpeedText = "12.0 MB/s";
    report.SpeedText = "3.0 MB/s";
    report.BytesPerSecond = 3 * 1024 * 1024;
    report.RemainingBytes = 300LL * 1024 * 1024;
    report.ActivePeers = 2;
    progress->Report(report);
    Drain();

    EXPECT_EQ(vm.State(), LauncherState::Installing);
    EXPECT_EQ(vm.Phase(), GameInstallationPhase::Installing);
    EXPECT_EQ(vm.StatusText().toStdString(), "Downloading and installing game client: 55%");
    // The detail joins the report's message with the percentage of the current file, while the
    // status line above uses the overall percentage, 55.
    EXPECT_EQ(vm.ProgressDetailText().toStdString(),
              "Installing game files: archive models.pck • Current file 20%");
    EXPECT_EQ(vm.DownloadSpeed().toStdString(), "DL 3.0 MB/s");
    EXPECT_EQ(vm.WriteSpeed().toStdString(), "Write 12.0 MB/s");
    // 300 MiB remaining at 3 MiB per second is 100 seconds, shown as 1m 40s.
    EXPECT_EQ(vm.EtaText().toStdString(), "~1m 40s");
    EXPECT_EQ(vm.ActivePeers(), 2);
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "INSTALLING");
    EXPECT_EQ(activity.DownloadBytesPerSecond.load(), 3 * 1024 * 1024);
    // The taskbar follows the overall percentage while the state is a working one.
    EXPECT_EQ(shell->Calls, std::vector<std::string>{"set 55"});

    vm.FinishTransferOperation(true, true, true, false);
    // The activity object is shared through a pointer and outlives the operation, so the speed
    // must be put back to zero or its readers would go on seeing the last transfer's rate.
    EXPECT_EQ(activity.DownloadBytesPerSecond.load(), 0);
    EXPECT_EQ(vm.DownloadSpeed().toStdString(), "");
    EXPECT_FALSE(vm.Phase().has_value());
}

TEST_F(MainViewModelTest, SettingTheSameStateRaisesNothingAndIdleClearsTheTaskbar) {
    MainViewModel& vm = Model();
    // A new view model is already in Checking, which makes the first SetState below a repeat.
    ASSERT_EQ(vm.State(), LauncherState::Checking);
    QSignalSpy state(&vm, &MainViewModel::stateChanged);
    QSignalSpy patcher(&vm, &MainViewModel::patcherOperationTextChanged);
    shell->Calls.clear();
    vm.SetState(LauncherState::Checking);
    EXPECT_EQ(state.count(), 0);
    EXPECT_EQ(patcher.count(), 0);
    EXPECT_TRUE(shell->Calls.empty());

    vm.SetState(LauncherState::Idle);
    EXPECT_EQ(state.count(), 1);
    EXPECT_EQ(shell->Calls, std::vector<std::string>{"clear"});

    // From a worker the value is there at once and its notifications follow on the UI thread.
    std::thread([&] { vm.SetState(LauncherState::Launching); }).join();
    // Read before any event is run: the new state is visible at once, while the signal count stays
    // at 1 until Drain delivers the second notification.
    EXPECT_EQ(vm.State(), LauncherState::Launching);
    EXPECT_EQ(state.count(), 1);
    Drain();
    EXPECT_EQ(state.count(), 2);
    EXPECT_EQ(vm.PrimaryActionText().toStdString(), "LAUNCHING...");
}

TEST_F(MainViewModelTest, DerivedValuesFollowVersionsInstallationAndPause) {
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    // Without a canonical manifest the version decides on migration. The cases stand on both sides
    // of each limit: 1 and 17 need it, 0 (not installed) and 18 do not.
    vm.SetHasCanonicalGameManifest(false);
    struct Case {
        int Local;
        bool Migration;
        std::string Version;
    };
    for (const auto& [local, migration, version] : std::vector<Case>{{17, true, "Client v17"},
                                                                     {18, false, "Client v18"},
                                                                     {0, false, "Not installed"},
                                                                     {1, true, "Client v1"}}) {
        vm.SetLocalVersion(local);
        EXPECT_EQ(vm.NeedsLegacyManifestMigration(), migration) << local;
        EXPECT_EQ(vm.ReadyClientVersionText().toStdString(), version) << local;
    }

    vm.SetHasCanonicalGameManifest(true);
    vm.SetLocalVersion(40);
    vm.SetServerVersion(40);
    vm.SetProgressPercent(37);
    EXPECT_TRUE(vm.IsReadyToPlay());
    // A client that is ready shows a full bar whatever the stored percentage is, here 37. Once
    // version 41 is served the client is no longer ready and the 37 shows through.
    EXPECT_EQ(vm.PatcherProgressValue(), 100.0);
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "CLIENT VERIFIED");
    vm.SetServerVersion(41);
    EXPECT_FALSE(vm.IsReadyToPlay());
    EXPECT_EQ(vm.PatcherProgressValue(), 37.0);
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "ACTION REQUIRED");
    // The setter takes out-of-range values and the displayed value is clamped: 180 shows as 100
    // and -4 as 0.
    vm.SetProgressPercent(180);
    EXPECT_EQ(vm.PatcherProgressValue(), 100.0);
    vm.SetProgressPercent(-4);
    EXPECT_EQ(vm.PatcherProgressValue(), 0.0);

    vm.BeginTransferOperation(LauncherState::Updating);
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "PREPARING");
    EXPECT_EQ(vm.ProgressDetailDisplay().toStdString(), "Preparing game update and checking changed files");
    vm.PauseTransfer();
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "PAUSING");
    // This test never calls StartOperationCancellation, so having no cancellation object is
    // accepted; if there is one, pausing must have cancelled it.
    EXPECT_TRUE(vm.OperationCancellation() == nullptr || vm.OperationCancellation()->IsCancelled());
    // Finishing turns PAUSING into PAUSED but does not drop the pause, and the paused state stays
    // Updating even though the operation is over.
    vm.FinishTransferOperation(false, false, false, false);
    EXPECT_TRUE(vm.IsTransferPaused());
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "PAUSED");
    EXPECT_EQ(vm.PausedState(), LauncherState::Updating);
    // The failure is recorded while the pause still stands; after the pause is cleared the text
    // reports it.
    vm.SetLastOperationFailed(true);
    vm.ClearTransferPause();
    EXPECT_EQ(vm.PatcherOperationText().toStdString(), "UPDATE FAILED");
    EXPECT_EQ(vm.PatcherCurrentItemText(), vm.StatusText());
}

TEST_F(MainViewModelTest, ASetterNotifiesItsDependantsAndGovernedCommandsOnlyOnARealChange) {
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    QSignalSpy local(&vm, &MainViewModel::localVersionChanged);
    QSignalSpy updates(&vm, &MainViewModel::hasUpdatesChanged);
    QSignalSpy caption(&vm, &MainViewModel::primaryActionTextChanged);
    QSignalSpy update(vm.UpdateCommand(), &Command::canExecuteChanged);
    vm.SetServerVersion(40);
    // Update must start out unavailable, or the step to 39 would be no change for the command and
    // its signal count would mean nothing.
    ASSERT_FALSE(vm.UpdateCommand()->CanExecute());
    local.clear();
    updates.clear();
    caption.clear();
    update.clear();
    vm.SetLocalVersion(39);
    // One setter call raises one signal for the version itself and one for each value derived from
    // it that is watched here; 39 is behind the served 40, so Update becomes available too.
    EXPECT_EQ(local.count(), 1);
    EXPECT_EQ(updates.count(), 1);
    EXPECT_EQ(caption.count(), 1);
    EXPECT_TRUE(vm.UpdateCommand()->CanExecute());
    EXPECT_EQ(update.count(), 1);
    // The same value again must stop before any notification, so the counts stay where they were.
    vm.SetLocalVersion(39);
    EXPECT_EQ(local.count(), 1);
    EXPECT_EQ(caption.count(), 1);

    QSignalSpy eta(&vm, &MainViewModel::etaTextChanged);
    QSignalSpy etaLabel(&vm, &MainViewModel::patcherEtaLabelChanged);
    vm.SetEtaText("~5s");
    vm.SetEtaText("~5s");
    EXPECT_EQ(eta.count(), 1);
    EXPECT_EQ(etaLabel.count(), 1);
    EXPECT_TRUE(vm.HasEtaText());
}

TEST_F(MainViewModelTest, ClosingTheWindowStopsTheOperationTheHeartbeatAndTheStatusProbe) {
    MainViewModel& vm = Model();
    // The probe runs on the pool. It has to be under way before closing, because the end of a
    // running probe is counted below.
    ASSERT_TRUE(ProcessEventsUntil([&] { return status->Probed().size() == 1; }));
    vm.SetState(LauncherState::Idle);
    vm.BeginTransferOperation(LauncherState::Updating);
    // The test keeps its own handle to the cancellation, so it can still be asked after the view
    // model has let the operation go.
    const auto operation = vm.StartOperationCancellation();
    const auto progress = vm.CreateDualProgress();
    shell->Calls.clear();

    vm.CancelAllOperations();
    EXPECT_TRUE(operation->IsCancelled());
    EXPECT_FALSE(vm.IsHeartbeatRunning());
    EXPECT_EQ(shell->Calls, std::vector<std::string>{"clear"});
    // The probe returns on a pool thread some time after its stop token fires, so its end is
    // awaited and not checked at once.
    EXPECT_TRUE(ProcessEventsUntil([&] { return status->Ended.load() == 1; }));
    // A report of the stopped operation changes nothing.
    DualProgress report;
    report.OverallPercent = 50;
    progress->Report(report);
    Drain();
    EXPECT_EQ(vm.ProgressPercent(), 0);
}

TEST_F(MainViewModelTest, TheOnlyServerIsSelectedAndProbedSeveralAreLeftToThePlayer) {
    MainViewModel& vm = Model();
    ASSERT_TRUE(vm.SelectedServerProfile().has_value());
    // Answer calls the callback stored by the latest probe; before a probe has started that
    // callback is an empty function, and calling it would throw.
    ASSERT_TRUE(ProcessEventsUntil([&] { return status->Probed().size() == 1; }));
    EXPECT_EQ(status->Probed().front(), std::string(ServerProfile::ProductionId));
    status->Answer(true);
    ASSERT_TRUE(ProcessEventsUntil([&] { return vm.HasLinkServerStatus(); }));
    EXPECT_TRUE(vm.IsLinkServerOnline());
    EXPECT_TRUE(vm.ShowServerOnline());

    // The profile list is taken from the registry by a new view model, so the old one goes before
    // a second profile is added.
    model.reset();
    DevProfileEntry developer;
    developer.id = "dev";
    developer.name = "Development";
    developer.profilePath = "dev";
    registry.devProfiles->push_back(developer);
    MainViewModel& second = Model();
    EXPECT_EQ(second.AvailableServerProfiles().size(), 2u);
    EXPECT_FALSE(second.SelectedServerProfile().has_value());
    Drain();
    // The one probe is that of the first view model; with two profiles and none selected, the
    // second adds no other.
    EXPECT_EQ(status->Probed().size(), 1u);
    EXPECT_FALSE(second.HasLinkServerStatus());
}

// The install and the launch make the client's settings file for the main window's screen, and a
// folder that cannot take it only costs a Warning.
TEST_F(MainViewModelTest, TheClientsDefaultSettingsFollowTheMainWindowsScreenAndNeverStopTheCaller) {
    const Testing::TempDirectory game;
    screen = ScreenSize{2560, 1400};
    {
        const Testing::LogRecorder log(LogLevel::Info);
        // The log line must name the size given by the screen callback, 2560x1400, which shows
        // that the fixture's screen was used.
        Model().TryEnsureDefaultSystemSettings(game.Path(), true);
        EXPECT_TRUE(std::filesystem::exists(game.Path() / "userdata" / "tarnesk-settings.ini"));
        ASSERT_EQ(log.StartingWith("Created ").size(), 1u);
        EXPECT_NE(log.StartingWith("Created ")[0].find("2560x1400 screen"), std::string::npos);
    }
    const Testing::TempDirectory blocked;
    // A plain file named userdata takes the place where the folder would be made, so creating the
    // settings file fails without relying on access rights.
    std::filesystem::create_directories(blocked.Path() / "game");
    { std::ofstream(blocked.Path() / "game" / "userdata") << "a file where the folder belongs"; }
    const Testing::LogRecorder log;
    // An exception leaving this call would fail the test, so reaching the next line is already
    // half of the check; the other half is exactly one log entry about the failure.
    Model().TryEnsureDefaultSystemSettings(blocked.Path() / "game", false);
    EXPECT_EQ(log.StartingWith("Failed to create default tarnesk-settings.ini").size(), 1u);
}

}  // namespace
}  // namespace QuendaLauncher
