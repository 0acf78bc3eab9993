// The observable properties of the main view model: each setter stores only a real change, then
// notifies the property and the values derived from it and re-evaluates the commands it governs.

#include <algorithm>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Main/ProgressTexts.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// The row form in which both SavedAccounts and SelectedAccount hand out an account. It carries the
// id, the display text and the default mark, and nothing else of the model.
QVariantMap AccountRow(const AccountModel& account) {
    return {{QStringLiteral("id"), QString::fromStdString(account.Id)},
            {QStringLiteral("displayText"), QString::fromStdString(account.DisplayText())},
            {QStringLiteral("isDefault"), account.IsDefault}};
}

QVariantMap OptionRow(const AuthLaunchOption& option) {
    return {{QStringLiteral("key"), QString::fromStdString(option.Key)},
            {QStringLiteral("label"), QString::fromStdString(option.Label)}};
}

// Accounts are the same if both are absent or their Ids match; other fields do not count. When the
// first test holds and a is empty, b is empty too, so neither is dereferenced without a value.
bool SameAccount(const std::optional<AccountModel>& a, const std::optional<AccountModel>& b) {
    return a.has_value() == b.has_value() && (!a || a->Id == b->Id);
}

// Options are told apart by Key in the same way; a different label alone does not make another
// option.
bool SameOption(const std::optional<AuthLaunchOption>& a, const std::optional<AuthLaunchOption>& b) {
    return a.has_value() == b.has_value() && (!a || a->Key == b->Key);
}

}  // namespace

void MainViewModel::SetNewsText(const QString& value) {
    if (Store(newsText_, value)) {
        emit newsTextChanged();
        emit hasNewsChanged();
    }
}

// Built anew from newsItems_ at each read. An entry without an address gets an empty url, so the
// key is there in every row.
QVariantList MainViewModel::NewsItems() const {
    QVariantList items;
    for (const auto& entry : newsItems_) {
        items.push_back(QVariantMap{{QStringLiteral("title"), QString::fromStdString(entry.Title)},
                                    {QStringLiteral("date"), QString::fromStdString(entry.Date)},
                                    {QStringLiteral("body"), QString::fromStdString(entry.Body)},
                                    {QStringLiteral("url"), QString::fromStdString(entry.Url.value_or(""))}});
    }
    return items;
}

void MainViewModel::SetNewsItems(std::vector<NewsEntry> value) {
    // The lists are compared as a whole, so a reload that brings the same news raises no signal.
    if (Store(newsItems_, std::move(value))) {
        emit newsItemsChanged();
    }
}

void MainViewModel::SetChangelogText(const QString& value) {
    if (Store(changelogText_, value)) {
        emit changelogTextChanged();
        emit hasChangelogChanged();
    }
}

void MainViewModel::SetStatusText(const QString& value) {
    if (Store(statusText_, value)) {
        emit statusTextChanged();
        // PatcherCurrentItemText falls back to the status text, so it is announced along with it.
        emit patcherCurrentItemTextChanged();
    }
}

void MainViewModel::SetProgressText(const QString& value) {
    if (Store(progressText_, value)) {
        emit progressTextChanged();
        // While an operation runs the amount text is the progress text itself, and the current
        // item is chosen by looking at it during verification. Both therefore change with it.
        emit patcherAmountTextChanged();
        emit patcherCurrentItemTextChanged();
    }
}

void MainViewModel::SetProgressPercent(int value) {
    if (Store(progressPercent_, value)) {
        // The taskbar follows before the signals go out. An unchanged percentage does not come
        // this far, so a change of state alone has to call SetTaskbarProgressFromState itself.
        SetTaskbarProgressFromState(value);
        emit progressPercentChanged();
        emit progressDetailDisplayChanged();
        emit hasFileProgressChanged();
        emit patcherProgressValueChanged();
        emit patcherProgressTextChanged();
    }
}

void MainViewModel::SetTaskbarProgressFromState(int percent) {
    const LauncherState state = State();
    // The range relies on the order of the enumerators in LauncherState. A state added between
    // these two shows progress in the taskbar; one placed outside them clears it.
    if (state >= LauncherState::UpdatingLauncher && state <= LauncherState::Repairing) {
        services_.Shell->SetTaskbarProgress(percent);
    } else {
        services_.Shell->ClearTaskbarProgress();
    }
    // The shown value depends on the state as well as on the percentage, so it is announced here
    // even if the percentage stayed the same.
    emit patcherProgressValueChanged();
    emit patcherProgressTextChanged();
}

void MainViewModel::SetFileProgressPercent(int value) {
    if (Store(fileProgressPercent_, value)) {
        emit fileProgressPercentChanged();
        emit hasFileProgressChanged();
    }
}

void MainViewModel::SetActivePeers(int value) {
    if (Store(activePeers_, value)) {
        emit activePeersChanged();
    }
}

void MainViewModel::SetActiveSeeds(int value) {
    if (Store(activeSeeds_, value)) {
        emit activeSeedsChanged();
    }
}

void MainViewModel::SetDownloadingFromServer(bool value) {
    if (Store(downloadingFromServer_, value)) {
        emit downloadingFromServerChanged();
    }
}

void MainViewModel::SetDownloadSpeed(const QString& value) {
    if (Store(downloadSpeed_, value)) {
        emit downloadSpeedChanged();
        emit hasDownloadSpeedChanged();
        // PatcherSpeedText joins the download and write speeds, so this setter and SetWriteSpeed
        // both announce it.
        emit patcherSpeedTextChanged();
    }
}

void MainViewModel::SetWriteSpeed(const QString& value) {
    if (Store(writeSpeed_, value)) {
        emit writeSpeedChanged();
        emit hasWriteSpeedChanged();
        emit patcherSpeedTextChanged();
    }
}

void MainViewModel::SetEtaText(const QString& value) {
    if (Store(etaText_, value)) {
        emit etaTextChanged();
        emit hasEtaTextChanged();
        emit patcherEtaTextChanged();
        // The label appears and vanishes with the time, so it is announced together with it.
        emit patcherEtaLabelChanged();
    }
}

void MainViewModel::SetProgressDetailText(const QString& value) {
    if (Store(progressDetailText_, value)) {
        emit progressDetailTextChanged();
        // The detail text is the first choice of ProgressDetailDisplay, which in turn feeds
        // PatcherCurrentItemText; a change runs through both.
        emit progressDetailDisplayChanged();
        emit patcherCurrentItemTextChanged();
    }
}

// The installed version enters the update test, the migration test, readiness and several texts,
// so all of them are announced. The commands are re-evaluated last, when the new number is stored
// and the signals are out.
void MainViewModel::SetLocalVersion(int value) {
    if (!Store(localVersion_, value)) {
        return;
    }
    OnVersionsChanged();
    emit localVersionChanged();
    emit hasUpdatesChanged();
    emit needsLegacyManifestMigrationChanged();
    emit isReadyToPlayChanged();
    emit patcherProgressValueChanged();
    emit patcherProgressTextChanged();
    emit patcherAmountTextChanged();
    emit readyClientVersionTextChanged();
    emit readyClientStatusTextChanged();
    verify_->Reevaluate();
    primaryAction_->Reevaluate();
    update_->Reevaluate();
}

// The list is shorter than in SetLocalVersion: neither the migration test nor the client's version
// text looks at the server's version.
void MainViewModel::SetServerVersion(int value) {
    if (!Store(serverVersion_, value)) {
        return;
    }
    OnVersionsChanged();
    emit serverVersionChanged();
    emit hasUpdatesChanged();
    emit isReadyToPlayChanged();
    emit patcherProgressValueChanged();
    emit patcherProgressTextChanged();
    emit readyClientStatusTextChanged();
    update_->Reevaluate();
}

// Called by both version setters after they have stored their number, so that texts read during
// these signals already show it.
void MainViewModel::OnVersionsChanged() {
    emit primaryActionTextChanged();
    emit updateSummaryTextChanged();
    NotifyPatcherProperties();
}

void MainViewModel::SetTotalDownloadSize(qint64 value) {
    if (Store(totalDownloadSize_, value)) {
        emit totalDownloadSizeChanged();
        emit totalDownloadSizeFormattedChanged();
        emit hasClientSizeChanged();
        // The size stands in brackets in the update summary and is the amount text while the
        // launcher is idle, hence these two signals.
        emit updateSummaryTextChanged();
        emit patcherAmountTextChanged();
    }
}

void MainViewModel::SetServerLauncherVersion(const QString& value) {
    if (Store(serverLauncherVersion_, value)) {
        emit serverLauncherVersionChanged();
        emit serverLauncherVersionDisplayChanged();
    }
}

void MainViewModel::SetLauncherUpdateAvailable(bool value) {
    if (Store(launcherUpdateAvailable_, value)) {
        emit launcherUpdateAvailableChanged();
        // Whether this command may run depends on the value just stored, so it is asked again
        // after the signal.
        updateLauncher_->Reevaluate();
    }
}

void MainViewModel::SetIsGameInstalled(bool value) {
    if (!Store(isGameInstalled_, value)) {
        return;
    }
    // Runs before the property's own signal, so the shared activity already holds the new value
    // when listeners of isGameInstalledChanged react.
    OnIsGameInstalledChanged(value);
    emit isGameInstalledChanged();
    emit needsLegacyManifestMigrationChanged();
    emit isReadyToPlayChanged();
    emit patcherProgressValueChanged();
    emit patcherProgressTextChanged();
    emit patcherAmountTextChanged();
    emit readyClientStatusTextChanged();
    verify_->Reevaluate();
    primaryAction_->Reevaluate();
}

void MainViewModel::OnIsGameInstalledChanged(bool installed) {
    emit availableServersChanged();
    // The activity object is optional and is passed over when there is none.
    if (services_.Activity != nullptr) {
        services_.Activity->GameInstalled = installed;
    }
    NotifyPatcherProperties();
}

void MainViewModel::SetHasCanonicalGameManifest(bool value) {
    if (Store(hasCanonicalGameManifest_, value)) {
        emit hasCanonicalGameManifestChanged();
        // For local versions 1 to 17 the manifest decides whether a migration is needed. Readiness
        // hangs on that, and with it the full progress bar, so a change reaches all of these
        // values.
        emit needsLegacyManifestMigrationChanged();
        emit primaryActionTextChanged();
        emit isReadyToPlayChanged();
        emit patcherProgressValueChanged();
        emit patcherProgressTextChanged();
        emit patcherAmountTextChanged();
    }
}

void MainViewModel::SetIsLinkServerOnline(bool value) {
    if (Store(isLinkServerOnline_, value)) {
        emit isLinkServerOnlineChanged();
        // The status text and the three show properties hang on this flag and hasLinkServerStatus_
        // together, so both setters raise the same group of signals.
        emit linkServerStatusTextChanged();
        emit showServerOnlineChanged();
        emit showServerOfflineChanged();
        emit showServerCheckingChanged();
    }
}

void MainViewModel::SetHasLinkServerStatus(bool value) {
    // Until this flag is set, the online flag is not looked at and the text says that the server
    // is being checked.
    if (Store(hasLinkServerStatus_, value)) {
        emit hasLinkServerStatusChanged();
        emit linkServerStatusTextChanged();
        emit showServerOnlineChanged();
        emit showServerOfflineChanged();
        emit showServerCheckingChanged();
    }
}

QVariantList MainViewModel::SavedAccounts() const {
    QVariantList rows;
    for (const auto& account : savedAccounts_) {
        rows.push_back(AccountRow(account));
    }
    return rows;
}

void MainViewModel::SetSavedAccounts(std::vector<AccountModel> value) {
    // A new list is a change: the list is replaced as a whole.
    savedAccounts_ = std::move(value);
    emit savedAccountsChanged();
    // Announced on each replacement, whether or not the list went from empty to filled.
    emit hasAccountsChanged();
}

QVariantList MainViewModel::AuthOptions() const {
    QVariantList rows;
    for (const auto& option : authOptions_) {
        rows.push_back(OptionRow(option));
    }
    return rows;
}

void MainViewModel::SetAuthOptions(std::vector<AuthLaunchOption> value) {
    // Replaced without a comparison, like the saved accounts, so authOptionsChanged follows every
    // call.
    authOptions_ = std::move(value);
    emit authOptionsChanged();
}

QVariant MainViewModel::SelectedAccount() const {
    // No selection is an invalid QVariant, which QML sees as undefined, and not a row with empty
    // fields.
    return selectedAccount_ ? QVariant(AccountRow(*selectedAccount_)) : QVariant();
}

void MainViewModel::SetSelectedAccount(std::optional<AccountModel> value) {
    // A value with the Id of the current selection ends here: the stored copy stays and no signal
    // is raised. Clearing an empty selection ends here as well.
    if (SameAccount(selectedAccount_, value)) {
        return;
    }
    selectedAccount_ = std::move(value);
    emit selectedAccountChanged();
    emit hasAccountsChanged();
}

QVariant MainViewModel::SelectedAuthOption() const {
    return selectedAuthOption_ ? QVariant(OptionRow(*selectedAuthOption_)) : QVariant();
}

void MainViewModel::SetSelectedAuthOption(std::optional<AuthLaunchOption> value) {
    if (SameOption(selectedAuthOption_, value)) {
        return;
    }
    selectedAuthOption_ = std::move(value);
    // Runs after the option is stored and before the signal, so its effects are in place when
    // listeners react.
    OnSelectedAuthOptionChanged();
    emit selectedAuthOptionChanged();
}

void MainViewModel::SetInstallPath(const QString& value) {
    if (Store(installPath_, value)) {
        emit installPathChanged();
        emit installPathDisplayChanged();
    }
}

QString MainViewModel::InstallPathDisplay() const {
    // The text is for display alone. installPath_ itself stays empty, and SyncGuildIconsAsync
    // passes it on as no path.
    return installPath_.isEmpty() ? QStringLiteral("Default folder") : installPath_;
}

void MainViewModel::SetIsAccountFormOpen(bool value) {
    if (Store(isAccountFormOpen_, value)) {
        emit isAccountFormOpenChanged();
        emit isAccountListVisibleChanged();
    }
}

void MainViewModel::SetAccountFormLabel(const QString& value) {
    if (Store(accountFormLabel_, value)) {
        emit accountFormLabelChanged();
    }
}

void MainViewModel::SetAccountFormUsername(const QString& value) {
    if (Store(accountFormUsername_, value)) {
        emit accountFormUsernameChanged();
    }
}

void MainViewModel::SetAccountFormPassword(const QString& value) {
    if (Store(accountFormPassword_, value)) {
        emit accountFormPasswordChanged();
    }
}

void MainViewModel::SetAccountFormCharacter(const QString& value) {
    if (Store(accountFormCharacter_, value)) {
        emit accountFormCharacterChanged();
        // The slot index is worked out from this text, so it changes with it.
        emit accountFormSlotIndexChanged();
    }
}

int MainViewModel::AccountFormSlotIndex() const {
    // Character slots 1 to 8 are the indexes 1 to 8 of the slot list; anything else is its 0 (none).
    bool ok = false;
    // Text that is no number leaves ok false. " 3 " gives slot 3, while "9", "0", "abc" and an
    // empty text all give 0.
    const int slot = accountFormCharacter_.trimmed().toInt(&ok);
    return ok && slot >= 1 && slot <= 8 ? slot : 0;
}

void MainViewModel::SetAccountFormTitle(const QString& value) {
    if (Store(accountFormTitle_, value)) {
        emit accountFormTitleChanged();
    }
}

void MainViewModel::SetAccountFormPasswordHint(const QString& value) {
    if (Store(accountFormPasswordHint_, value)) {
        emit accountFormPasswordHintChanged();
    }
}

void MainViewModel::SetAccountsNotice(const QString& value) {
    if (Store(accountsNotice_, value)) {
        emit accountsNoticeChanged();
    }
}

void MainViewModel::SetPlayLoginText(const QString& value) {
    if (Store(playLoginText_, value)) {
        emit playLoginTextChanged();
    }
}

// --- Derived values ---

bool MainViewModel::NeedsLegacyManifestMigration() const {
    // True for an installed client of version 1 to 17 without a canonical manifest. Version 17
    // without one needs the migration, version 18 does not, and neither does 0, which stands for
    // no known version.
    return isGameInstalled_ && localVersion_ >= 1 && localVersion_ <= 17 && !hasCanonicalGameManifest_;
}

bool MainViewModel::IsReadyToPlay() const {
    // All conditions must hold together. After a failed operation the client does not count as
    // ready even if its version is current, and a single file known to be corrupted is enough to
    // prevent it.
    return State() == LauncherState::Idle && isGameInstalled_ && !HasUpdates() && corruptedFiles_.empty() &&
           !lastOperationFailed_ && !NeedsLegacyManifestMigration();
}

double MainViewModel::PatcherProgressValue() const {
    // A ready client shows a full bar whatever the last operation left behind: with
    // progressPercent_ at 40 the value is 100, but during a paused transfer it stays 40.
    if (State() == LauncherState::Idle && !IsTransferPaused() && IsReadyToPlay()) {
        return 100.0;
    }
    // Keeps values outside the range off the bar: -1 shows as 0 and 130 as 100.
    return static_cast<double>(std::clamp(progressPercent_, 0, 100));
}

QString MainViewModel::ReadyClientVersionText() const {
    // Zero and negative versions both mean that there is no client.
    return localVersion_ <= 0 ? QStringLiteral("Not installed")
                              : QStringLiteral("Client v%1").arg(localVersion_);
}

QString MainViewModel::ReadyClientStatusText() const {
    if (!isGameInstalled_) {
        return QStringLiteral("Not installed");
    }
    // Asked after the installation test, so a missing game reads as not installed and not as out
    // of date.
    if (HasUpdates()) {
        return QStringLiteral("Update to v%1 available").arg(serverVersion_);
    }
    return QStringLiteral("Up to date");
}

QString MainViewModel::PrimaryActionText() const {
    // Written without a default, so that the compiler can warn when a state is added and not
    // handled. Idle alone leaves the switch, because its label depends on what the button would do
    // next.
    switch (State()) {
        case LauncherState::Checking:
            return QStringLiteral("CHECKING...");
        case LauncherState::UpdatingLauncher:
            return QStringLiteral("UPDATING LAUNCHER...");
        case LauncherState::Updating:
            return QStringLiteral("UPDATING...");
        case LauncherState::Downloading:
            return QStringLiteral("DOWNLOADING...");
        case LauncherState::Installing:
            return QStringLiteral("INSTALLING...");
        case LauncherState::Verifying:
            return QStringLiteral("VERIFYING...");
        case LauncherState::Repairing:
            return QStringLiteral("REPAIRING...");
        case LauncherState::Launching:
            return QStringLiteral("LAUNCHING...");
        case LauncherState::Idle:
            break;
    }
    return PlannedPrimaryActionLabel();
}

QString MainViewModel::ProgressDetailDisplay() const {
    const LauncherState state = State();
    // An idle launcher shows no detail, even if the text of the last operation is still stored.
    if (state == LauncherState::Idle) {
        return {};
    }
    if (!progressDetailText_.isEmpty()) {
        return progressDetailText_;
    }
    // Reached while the operation has not yet reported a detail. Each running state has a general
    // line of its own, so the display is not blank at the start.
    switch (state) {
        case LauncherState::Checking:
            return QStringLiteral("Connecting and checking versions");
        case LauncherState::UpdatingLauncher:
            return QStringLiteral("Preparing launcher update");
        case LauncherState::Updating:
            return QStringLiteral("Preparing game update and checking changed files");
        case LauncherState::Downloading:
            return QStringLiteral("Preparing file list and connecting to update servers");
        case LauncherState::Installing:
            return QStringLiteral("Preparing install plan and checking existing game archives");
        case LauncherState::Verifying:
            return QStringLiteral("Scanning game files");
        case LauncherState::Repairing:
            return QStringLiteral("Checking damaged files and preparing repair data");
        case LauncherState::Launching:
            return QStringLiteral("Starting game client");
        case LauncherState::Idle:
            break;
    }
    return {};
}

// The order of the tests is the order of precedence: a pause comes before everything, then the
// idle results, then the reported phase, and the launcher's state comes last.
QString MainViewModel::PatcherOperationText() const {
    const LauncherState state = State();
    if (IsTransferPaused()) {
        return QStringLiteral("PAUSED");
    }
    // The pause has been requested, but the operation has not yet come back to idle.
    if (transferPaused_ && state != LauncherState::Idle) {
        return QStringLiteral("PAUSING");
    }
    if (state == LauncherState::Idle) {
        // Asked before readiness. IsReadyToPlay is false after a failure anyway, so the other
        // order would show ACTION REQUIRED and hide the failure.
        if (lastOperationFailed_) {
            return QStringLiteral("UPDATE FAILED");
        }
        return IsReadyToPlay() ? QStringLiteral("CLIENT VERIFIED") : QStringLiteral("ACTION REQUIRED");
    }
    // The phase is finer than the state: one update can prepare, download and install in turn
    // while the state stays the same. So it wins whenever it is known.
    if (phase_) {
        switch (*phase_) {
            case GameInstallationPhase::Preparing:
                return QStringLiteral("PREPARING");
            case GameInstallationPhase::CheckingExistingFiles:
                return QStringLiteral("CHECKING FILES");
            case GameInstallationPhase::Downloading:
                return QStringLiteral("DOWNLOADING");
            case GameInstallationPhase::Installing:
                return QStringLiteral("INSTALLING");
            case GameInstallationPhase::Verifying:
                return QStringLiteral("VERIFYING");
        }
        // PhaseOf takes over a reported phase value as it is, so one that no case names ends here
        // with a neutral word.
        return QStringLiteral("WORKING");
    }
    switch (state) {
        case LauncherState::Checking:
            return QStringLiteral("CHECKING");
        case LauncherState::UpdatingLauncher:
            return QStringLiteral("LAUNCHER UPDATE");
        case LauncherState::Updating:
            return QStringLiteral("UPDATING");
        case LauncherState::Downloading:
            return QStringLiteral("DOWNLOADING");
        case LauncherState::Installing:
            return QStringLiteral("INSTALLING");
        case LauncherState::Verifying:
            return QStringLiteral("VERIFYING");
        case LauncherState::Repairing:
            return QStringLiteral("REPAIRING");
        case LauncherState::Launching:
            return QStringLiteral("LAUNCHING");
        case LauncherState::Idle:
            break;
    }
    return {};
}

QString MainViewModel::PatcherCurrentItemText() const {
    const LauncherState state = State();
    // During a pause and after a failure the status line says more than the detail of the
    // operation, so these cases go straight to it.
    if (state != LauncherState::Idle && !transferPaused_ && !lastOperationFailed_) {
        // In this case the progress text is a running file count, which PatcherAmountText already
        // shows, so the item line stays fixed.
        if (state == LauncherState::Verifying &&
            ProgressTexts::IsFileCheckProgressText(progressText_.toStdString())) {
            return QStringLiteral("Checking game files");
        }
        const QString display = ProgressDetailDisplay();
        if (!display.isEmpty()) {
            return display;
        }
    }
    // Also the way out for a running state whose detail is empty.
    return statusText_;
}

QString MainViewModel::TotalDownloadSizeFormatted() const {
    return QString::fromStdString(ByteSizeFormatter::Format(totalDownloadSize_));
}

QString MainViewModel::UpdateSummaryText() const {
    if (!HasUpdates()) {
        return {};
    }
    // With local version 17 and server version 18 this reads "Update v17 → v18"; the size follows
    // in brackets only when it is known.
    QString text = QStringLiteral("Update v%1 → v%2").arg(localVersion_).arg(serverVersion_);
    if (HasClientSize()) {
        text += QStringLiteral(" (%1)").arg(TotalDownloadSizeFormatted());
    }
    return text;
}

QString MainViewModel::ServerLauncherVersionDisplay() const {
    // Without a known version the text is empty, not a bare "v".
    return serverLauncherVersion_.isEmpty() ? QString() : QStringLiteral("v") + serverLauncherVersion_;
}

QString MainViewModel::LinkServerStatusText() const {
    // Asked first, because before the first answer the online flag would read as offline.
    if (!hasLinkServerStatus_) {
        return QStringLiteral("Checking server...");
    }
    return isLinkServerOnline_ ? QStringLiteral("Server online") : QStringLiteral("Server offline");
}

QString MainViewModel::VerifyButtonText() const {
    return State() == LauncherState::Verifying ? QStringLiteral("VERIFYING...")
                                               : QStringLiteral("VERIFY FILES");
}

bool MainViewModel::HasFileProgress() const {
    // Both ends are left out, so the separate file bar shows from 1 to 99 and vanishes when the
    // file is done.
    return State() != LauncherState::Idle && fileProgressPercent_ > 0 && fileProgressPercent_ < 100;
}

QString MainViewModel::DownloadSourceText() const {
    // The peer and server values may still be stored after a transfer, so the state decides
    // whether they are shown.
    if (!IsTransferState(State())) {
        return {};
    }
    // Three peers together with the server give "Server and 3 peers", without it "3 peers". With
    // no peers, the server alone or nothing is named.
    if (activePeers_ > 0) {
        return downloadingFromServer_ ? QStringLiteral("Server and %1 peers").arg(activePeers_)
                                      : QStringLiteral("%1 peers").arg(activePeers_);
    }
    return downloadingFromServer_ ? QStringLiteral("Server") : QString();
}

bool MainViewModel::IsCheckStageActive() const {
    // phase_ is optional, and an empty one equals no phase. Without a phase this and the three
    // stage tests below are all false.
    return phase_ == GameInstallationPhase::Preparing ||
           phase_ == GameInstallationPhase::CheckingExistingFiles;
}

bool MainViewModel::IsDownloadStageActive() const {
    return phase_ == GameInstallationPhase::Downloading;
}

bool MainViewModel::IsInstallStageActive() const {
    return phase_ == GameInstallationPhase::Installing;
}

bool MainViewModel::IsVerifyStageActive() const {
    return phase_ == GameInstallationPhase::Verifying;
}

QString MainViewModel::PatcherProgressText() const {
    // arg replaces %1 and leaves the last percent sign as text, so a value of 42 becomes "42%".
    return QStringLiteral("%1%").arg(static_cast<int>(PatcherProgressValue()));
}

bool MainViewModel::IsPatcherIndeterminate() const {
    // A running operation that has not reached 1 percent has no extent to show yet. Once the
    // percentage is above 0 the bar shows the value.
    return State() != LauncherState::Idle && progressPercent_ <= 0;
}

QString MainViewModel::PatcherActivityText() const {
    // Fetched once and kept, because the icon depends on the time: a second call could return
    // another frame than the one tested.
    const QString frame = PatcherTaskIcon();
    return frame.isEmpty() ? PatcherOperationText() : frame + QStringLiteral(" ") + PatcherOperationText();
}

QString MainViewModel::PatcherTaskIcon() const {
    // The frame follows from the elapsed time alone, so no animation state is stored between
    // reads. The second argument tells the spinner to rest, when the stopwatch stands still or the
    // launcher is idle.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(OperationElapsed()).count();
    return QString::fromStdString(
        ProgressActivity::GetSpinnerFrame(elapsed, !stopwatchRunning_ || State() == LauncherState::Idle));
}

QString MainViewModel::PatcherRecentFilesText() const {
    QStringList lines;
    for (const auto& item : activity_.RecentItems()) {
        lines.push_back(QString::fromStdString(item));
    }
    return lines.join(QLatin1Char('\n'));
}

QString MainViewModel::PatcherAmountText() const {
    if (State() == LauncherState::Idle) {
        // Without an operation there is no running amount, so the size of the client download
        // takes its place if it is known.
        return HasClientSize() ? TotalDownloadSizeFormatted() : QString();
    }
    return progressText_;
}

QString MainViewModel::PatcherSpeedText() const {
    if (!downloadSpeed_.isEmpty() && !writeSpeed_.isEmpty()) {
        return downloadSpeed_ + QStringLiteral(" • ") + writeSpeed_;
    }
    // At most one of the two has text here. If both are empty, the result is empty as well.
    return downloadSpeed_.isEmpty() ? writeSpeed_ : downloadSpeed_;
}

QString MainViewModel::PatcherEtaText() const {
    return etaText_;
}

QString MainViewModel::PatcherEtaLabel() const {
    // Tied to the time itself, so the label does not stand alone when no time can be given.
    return etaText_.isEmpty() ? QString() : QStringLiteral("TIME LEFT");
}

QString MainViewModel::PauseTransferText() const {
    return QStringLiteral("PAUSE");
}

QString MainViewModel::ResumeTransferText() const {
    return QStringLiteral("RESUME");
}

QVariantList MainViewModel::AvailableServers() const {
    QVariantList servers;
    // Listed anew at each read; a change of the installation announces availableServersChanged, so
    // that the list is read again.
    for (const auto& profile : AvailableServerProfiles()) {
        servers.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(profile.Id)},
                                      {QStringLiteral("name"), QString::fromStdString(profile.Name)}});
    }
    return servers;
}

QVariant MainViewModel::SelectedServer() const {
    // Without a choice the result is an invalid QVariant, as with the selected account; otherwise
    // it has the same two keys as a row of AvailableServers.
    if (!selectedServer_) {
        return {};
    }
    return QVariantMap{{QStringLiteral("id"), QString::fromStdString(selectedServer_->Id)},
                       {QStringLiteral("name"), QString::fromStdString(selectedServer_->Name)}};
}

}  // namespace QuendaLauncher
