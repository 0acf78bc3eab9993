// The commands of the main view model, when each is available, and the flows they run.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

// Binds the main view's commands to their flows and availability checks, and holds the flows
// behind the primary button, pausing and resuming. The checks read shared state: the launcher
// state, the uninstalling flag, the pause flag with its remembered state, and the corrupted-file
// list. Code that changes this state reevaluates the commands that depend on it. The primary
// button first compares the launcher's version with the served one, then plans one action and
// awaits its flow. Pausing cancels the running operation and remembers what it was, so that
// resuming can start the matching flow again.
void MainViewModel::MakeCommands() {
    // The commands must exist before PauseTransfer, ClearTransferPause or SetCorruptedFiles runs,
    // because those call Reevaluate through these members. The handlers capture a bare this, so a
    // command must not be run after the view model is gone.
    primaryAction_ = MakeAsyncCommand(
        "PrimaryAction", [this] { return PrimaryActionAsync(); }, [this] { return CanPrimaryAction(); });
    update_ = MakeAsyncCommand(
        "Update", [this] { return UpdateAsync(); }, [this] { return CanUpdate(); });
    verify_ = MakeAsyncCommand(
        "Verify", [this] { return VerifyAsync(); }, [this] { return CanVerify(); });
    repair_ = MakeAsyncCommand(
        "Repair", [this] { return RepairAsync(); }, [this] { return CanRepair(); });
    updateLauncher_ = MakeAsyncCommand(
        "UpdateLauncher", [this] { return UpdateLauncherAsync(); }, [this] { return CanUpdateLauncher(); });
    checkForUpdates_ = MakeAsyncCommand(
        "CheckForUpdates", [this] { return CheckForUpdatesAsync(); },
        [this] { return CanCheckForUpdates(); });
    pauseTransfer_ = MakeCommand(
        "PauseTransfer", [this] { PauseTransfer(); }, [this] { return CanPauseTransfer(); });
    resumeTransfer_ = MakeAsyncCommand(
        "ResumeTransfer", [this] { return ResumeTransferAsync(); }, [this] { return CanResumeTransfer(); });
    // Made without an availability check; Cancel() itself does nothing when no operation is there
    // to cancel.
    cancel_ = MakeCommand("Cancel", [this] { Cancel(); });
    uninstall_ = MakeAsyncCommand("Uninstall", [this] { return UninstallAsync(); });
    openWebsite_ = MakeCommand("OpenWebsite", [this] { OpenWebsite(); });
    openInvites_ = MakeCommand("OpenInvites", [this] { OpenInvites(); });
    openDiscord_ = MakeCommand("OpenDiscord", [this] { OpenDiscord(); });
    openSettings_ = MakeAsyncParameterCommand("OpenSettings", [this](const QVariant& tab) {
        return OpenSettingsAsync(tab.toString().toStdString());
    });
    selectSavedAccount_ =
        MakeParameterCommand("SelectSavedAccount", [this](const QVariant& row) { SelectSavedAccount(row); });
    startAddSavedAccount_ = MakeCommand("StartAddSavedAccount", [this] { StartAddSavedAccount(); });
    editSavedAccount_ =
        MakeParameterCommand("EditSavedAccount", [this](const QVariant& row) { EditSavedAccount(row); });
    saveSavedAccountForm_ = MakeCommand("SaveSavedAccountForm", [this] { SaveSavedAccountForm(); });
    cancelSavedAccountForm_ = MakeCommand("CancelSavedAccountForm", [this] { CancelSavedAccountForm(); });
    removeSavedAccount_ = MakeAsyncParameterCommand(
        "RemoveSavedAccount", [this](const QVariant& row) { return RemoveSavedAccountAsync(row); });
    playSavedAccount_ = MakeAsyncParameterCommand(
        "PlaySavedAccount", [this](const QVariant& row) { return PlaySavedAccountAsync(row); });
    showSavedAccountWindow_ = MakeParameterCommand(
        "ShowSavedAccountWindow", [this](const QVariant& row) { ShowSavedAccountWindow(row); });
}

// --- Availability ---

bool MainViewModel::CanPrimaryAction() const {
    // Unavailable update servers disable the button only while no game is installed; with an
    // installed game it stays usable.
    return State() == LauncherState::Idle && !uninstalling_ && !IsTransferPaused() &&
           (!UpdateServersUnavailable() || isGameInstalled_);
}

bool MainViewModel::CanUpdate() const {
    return State() == LauncherState::Idle && !uninstalling_ && !IsTransferPaused() && HasUpdates();
}

bool MainViewModel::CanVerify() const {
    // Being marked as installed is not enough here: a local version of 0 or below also rules
    // verification out.
    return State() == LauncherState::Idle && !uninstalling_ && !IsTransferPaused() &&
           !UpdateServersUnavailable() && isGameInstalled_ && localVersion_ > 0;
}

bool MainViewModel::CanRepair() const {
    return State() == LauncherState::Idle && !uninstalling_ && !IsTransferPaused() &&
           !corruptedFiles_.empty();
}

bool MainViewModel::CanUpdateLauncher() const {
    // The transfer pause is not consulted, so a launcher update can be started while a game
    // transfer is paused.
    return State() == LauncherState::Idle && !uninstalling_ && launcherUpdateAvailable_;
}

bool MainViewModel::CanCheckForUpdates() const {
    return State() == LauncherState::Idle && !uninstalling_;
}

bool MainViewModel::CanPauseTransfer() const {
    // The flag refuses a second pause from the moment the first is accepted, even while the
    // cancelled flow is still winding down.
    return !transferPaused_ && IsPausableTransferState(State());
}

bool MainViewModel::CanResumeTransfer() const {
    // A pause taken while Updating sets transferPaused_ at once, but State() is still Updating.
    // Resuming becomes possible only after the cancelled flow has brought the state back to Idle,
    // so two transfers do not overlap.
    return State() == LauncherState::Idle && !uninstalling_ && transferPaused_ &&
           IsPausableTransferState(pausedState_);
}

// --- Pause and the corrupted-file list ---

void MainViewModel::PauseTransfer() {
    if (!CanPauseTransfer()) {
        return;
    }
    // The pause is recorded before the cancellation, so code that reacts to the cancellation
    // already finds it. The state has to be read now as well, because it no longer names the
    // transfer once the flow has ended.
    transferPaused_ = true;
    pausedState_ = State();
    SetStatusText(QStringLiteral("Pausing safely..."));
    // A pause is a cancellation of the running operation plus the two remembered values; nothing
    // is kept suspended in memory.
    if (operation_ && !operation_->IsCancelled()) {
        operation_->Cancel();
    }
    NotifyPatcherProperties();
    pauseTransfer_->Reevaluate();
    resumeTransfer_->Reevaluate();
    primaryAction_->Reevaluate();
}

void MainViewModel::ClearTransferPause() {
    if (!transferPaused_) {
        return;
    }
    transferPaused_ = false;
    // The remembered state is lost here, so a caller that still needs it must copy it before this
    // call.
    pausedState_ = LauncherState::Idle;
    NotifyPatcherProperties();
    pauseTransfer_->Reevaluate();
    resumeTransfer_->Reevaluate();
    primaryAction_->Reevaluate();
    // The checks of these three commands also refuse during a pause, so they have to be asked
    // again once it is lifted.
    verify_->Reevaluate();
    repair_->Reevaluate();
    update_->Reevaluate();
}

void MainViewModel::SetCorruptedFiles(std::vector<FileHashInfo> files) {
    // Takes over the caller's list and replaces the old one as a whole; results are not merged.
    corruptedFiles_ = std::move(files);
    if (corruptedFiles_.empty()) {
        // Nothing is known to be wrong: the next check fetches the current release again.
        integrityTarget_.reset();
    }
    emit hasCorruptedFilesChanged();
    emit corruptedFilesCountChanged();
    // The planned action depends on whether this list is empty, so the button's text may change
    // with it.
    emit primaryActionTextChanged();
    NotifyPatcherProperties();
    repair_->Reevaluate();
}

// --- The flows of the player's operations ---

PrimaryAction MainViewModel::PlanPrimaryAction() const {
    // The arguments are, in order: not installed, legacy migration needed, updates waiting,
    // corrupted files known. Nothing is cached, so the label and the action that runs both follow
    // the state at the moment of the call.
    return PrimaryActionPlanner::Decide(!isGameInstalled_, NeedsLegacyManifestMigration(), HasUpdates(),
                                        !corruptedFiles_.empty());
}

QString MainViewModel::PlannedPrimaryActionLabel() const {
    return QString::fromStdString(PrimaryActionPlanner::GetLabel(PlanPrimaryAction()));
}

Task<> MainViewModel::PrimaryActionAsync() {
    if (State() != LauncherState::Idle) {
        co_return;
    }
    // The launcher must be recent enough for what the button is about to do.
    bool stop = false;
    // A version check that throws is only logged. stop is still false then, so the player's action
    // goes ahead without an answer from the launcher update service.
    try {
        SetState(LauncherState::Checking);
        SetStatusText(QStringLiteral("Checking launcher version..."));
        const std::shared_ptr<ILauncherUpdateService> launcher = services_.LauncherUpdates;
        if (launcher) {
            // The closure owns copies of the service pointer and the token, so the pool work does
            // not reach back into the view model. The token comes from background_, whereas
            // Cancel() acts on operation_.
            auto fetch = [launcher, token = background_->Token()] {
                return launcher->GetServerVersion(token);
            };
            const std::optional<std::string> served = co_await OnPool(std::move(fetch));
            // Without a served version the previously known launcher version and update flag stay
            // as they were, and the decisions below use those.
            if (served) {
                SetServerLauncherVersion(QString::fromStdString(*served));
                SetLauncherUpdateAvailable(launcher->IsUpdateAvailable(*served));
            }
        }
        const bool mandatory = IsBelowMinimumLauncherVersion();
        // With a current version of 1.0.0 and a served one of 1.1.0 this reads "Launcher update
        // required: 1.0.0 → 1.1.0". It is empty when there is no launcher update service.
        const QString required = !launcher ? QString()
                                           : QStringLiteral("Launcher update required: ") +
                                                 QString::fromStdString(launcher->CurrentVersion()) +
                                                 QStringLiteral(" → ") + serverLauncherVersion_;
        // The launcher is updated automatically only if it is below the minimum, an update is
        // available and no automatic attempt has failed before; the last condition prevents a
        // retry on every press.
        if (mandatory && launcherUpdateAvailable_ && !launcherAutoUpdateFailed_) {
            SetState(LauncherState::Idle);
            SetStatusText(required);
            launcherUpdateAwaitsPlayer_ = false;
            // True ends this flow. False drops the pending operation and lets the next check
            // decide whether the old launcher may go on.
            if (co_await AutoUpdateLauncherAsync(PendingForPrimaryAction)) {
                stop = true;
            } else {
                co_await ClearPendingOperationAfterLauncherUpdateAsync();
            }
        }
        // A launcher below the minimum is stopped only before an install, a migration or an
        // update. An installed game that needs none of these can still be repaired or started,
        // after the notice below.
        if (!stop && mandatory && launcherUpdateAvailable_ &&
            (!isGameInstalled_ || NeedsLegacyManifestMigration() || HasUpdates())) {
            SetStatusText(required);
            stop = true;
        }
        if (!stop) {
            if (mandatory) {
                NotifyPlayWithoutLauncherUpdate();
            }
            SetStatusText(QStringLiteral("Ready"));
        }
    } catch (const std::exception& error) {
        Logger::Warning(std::string("Launcher version check failed: ") + error.what());
    }
    // Reached on success and after a logged failure alike, so the Checking state does not outlast
    // the version check. The flows chosen below start from Idle.
    SetState(LauncherState::Idle);
    if (stop) {
        co_return;
    }

    // Planned only after the awaits above, so the choice follows the present state and not the one
    // at the time of the press.
    switch (PlanPrimaryAction()) {
        case PrimaryAction::Install:
            co_await DownloadAsync();
            break;
        case PrimaryAction::VerifyFiles:
            co_await MigrateLegacyClientAsync();
            break;
        case PrimaryAction::Update:
            co_await UpdateAsync();
            break;
        case PrimaryAction::Repair:
            co_await RepairAsync();
            break;
        case PrimaryAction::Play:
            // The game is launched only when this step returns true; otherwise the flow ends here
            // without a launch.
            if (co_await HealStaleArchivesIfNeededAsync()) {
                co_await LaunchSelectedOrManualAsync();
            }
            break;
    }
}

Task<> MainViewModel::ResumeTransferAsync() {
    if (!CanResumeTransfer()) {
        co_return;
    }
    const bool paused = transferPaused_;
    // Copied first because ClearTransferPause resets the member to Idle, and then neither branch
    // below would match.
    const LauncherState pausedState = pausedState_;
    ClearTransferPause();
    if (!paused) {
        co_return;
    }
    // The flow starts again from the beginning and skips what is already on disk.
    if (pausedState == LauncherState::Updating) {
        co_await UpdateAsync();
    } else if (pausedState == LauncherState::Downloading || pausedState == LauncherState::Installing) {
        // Downloading and Installing are both resumed through the one install flow.
        co_await DownloadAsync();
    }
}

void MainViewModel::Cancel() {
    // Only requests the cancellation; the state and the status text are left to the running flow.
    // Unlike PauseTransfer, nothing is remembered for a later resume.
    if (operation_ && !operation_->IsCancelled()) {
        operation_->Cancel();
    }
}

Task<> MainViewModel::OpenSettingsAsync(std::string tab) {
    // An empty tab, as from a command parameter without text, opens "Launcher".
    Task<> shown = services_.Shell->ShowSettings(tab.empty() ? std::string("Launcher") : std::move(tab),
                                                 IsGameInstalled(), UninstallCommand());
    co_await std::move(shown);
    // The settings may have changed the profiles and their servers.
    NotifyServerListChanged();
}

// --- Work of the other parts of the main view ---

void MainViewModel::StopPresence() {}

}  // namespace QuendaLauncher
