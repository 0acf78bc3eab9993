#pragma once
// The one view model behind the launcher's main window: the operating state, every value the
// main view shows, and the commands it invokes. Every player operation is a flow of this class
// that starts only from Idle and is framed by BeginTransferOperation and FinishTransferOperation;
// progress comes back through ThrottledProgress sinks bound to the operation's generation, so
// that late reports of an operation that ended change nothing. The texts are English; views
// translate them when they show them.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/NextGameRelease.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Accounts/ISavedAccountVault.h"
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Install/GameInstallationState.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryLine.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/ViewModels/Dialogs/MessageDialog.h"
#include "QuendaLauncher/ViewModels/Main/LauncherState.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModelServices.h"
#include "QuendaLauncher/ViewModels/Main/MainViewRecords.h"
#include "QuendaLauncher/ViewModels/Main/PrimaryActionPlanner.h"
#include "QuendaLauncher/ViewModels/Main/TransferRateTracker.h"
#include "QuendaLauncher/ViewModels/Runtime/ProgressActivity.h"
#include "QuendaLauncher/ViewModels/Runtime/ThrottledProgress.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"

namespace QuendaLauncher {

class HttpClient;
class GameLaunchBootstrapContext;
class LauncherAnalyticsAttempt;

class MainViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(int state READ StateValue NOTIFY stateChanged)
    Q_PROPERTY(bool isTransferPaused READ IsTransferPaused NOTIFY isTransferPausedChanged)
    Q_PROPERTY(QString newsText READ NewsText NOTIFY newsTextChanged)
    Q_PROPERTY(bool hasNews READ HasNews NOTIFY hasNewsChanged)
    Q_PROPERTY(QVariantList newsItems READ NewsItems NOTIFY newsItemsChanged)
    Q_PROPERTY(QString changelogText READ ChangelogText NOTIFY changelogTextChanged)
    Q_PROPERTY(bool hasChangelog READ HasChangelog NOTIFY hasChangelogChanged)
    Q_PROPERTY(QString statusText READ StatusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString progressText READ ProgressText NOTIFY progressTextChanged)
    Q_PROPERTY(int progressPercent READ ProgressPercent NOTIFY progressPercentChanged)
    Q_PROPERTY(int fileProgressPercent READ FileProgressPercent NOTIFY fileProgressPercentChanged)
    Q_PROPERTY(int activePeers READ ActivePeers NOTIFY activePeersChanged)
    Q_PROPERTY(int activeSeeds READ ActiveSeeds NOTIFY activeSeedsChanged)
    Q_PROPERTY(bool downloadingFromServer READ DownloadingFromServer NOTIFY downloadingFromServerChanged)
    Q_PROPERTY(QString downloadSpeed READ DownloadSpeed NOTIFY downloadSpeedChanged)
    Q_PROPERTY(bool hasDownloadSpeed READ HasDownloadSpeed NOTIFY hasDownloadSpeedChanged)
    Q_PROPERTY(QString writeSpeed READ WriteSpeed NOTIFY writeSpeedChanged)
    Q_PROPERTY(bool hasWriteSpeed READ HasWriteSpeed NOTIFY hasWriteSpeedChanged)
    Q_PROPERTY(QString etaText READ EtaText NOTIFY etaTextChanged)
    Q_PROPERTY(bool hasEtaText READ HasEtaText NOTIFY hasEtaTextChanged)
    Q_PROPERTY(QString progressDetailText READ ProgressDetailText NOTIFY progressDetailTextChanged)
    Q_PROPERTY(QString progressDetailDisplay READ ProgressDetailDisplay NOTIFY progressDetailDisplayChanged)
    Q_PROPERTY(int localVersion READ LocalVersion NOTIFY localVersionChanged)
    Q_PROPERTY(int serverVersion READ ServerVersion NOTIFY serverVersionChanged)
    Q_PROPERTY(bool hasUpdates READ HasUpdates NOTIFY hasUpdatesChanged)
    Q_PROPERTY(bool needsLegacyManifestMigration READ NeedsLegacyManifestMigration NOTIFY
                   needsLegacyManifestMigrationChanged)
    Q_PROPERTY(bool isReadyToPlay READ IsReadyToPlay NOTIFY isReadyToPlayChanged)
    Q_PROPERTY(qint64 totalDownloadSize READ TotalDownloadSize NOTIFY totalDownloadSizeChanged)
    Q_PROPERTY(QString totalDownloadSizeFormatted READ TotalDownloadSizeFormatted NOTIFY
                   totalDownloadSizeFormattedChanged)
    Q_PROPERTY(bool hasClientSize READ HasClientSize NOTIFY hasClientSizeChanged)
    Q_PROPERTY(QString updateSummaryText READ UpdateSummaryText NOTIFY updateSummaryTextChanged)
    Q_PROPERTY(QString serverLauncherVersion READ ServerLauncherVersion NOTIFY serverLauncherVersionChanged)
    Q_PROPERTY(QString serverLauncherVersionDisplay READ ServerLauncherVersionDisplay NOTIFY
                   serverLauncherVersionDisplayChanged)
    Q_PROPERTY(
        bool launcherUpdateAvailable READ LauncherUpdateAvailable NOTIFY launcherUpdateAvailableChanged)
    Q_PROPERTY(bool isGameInstalled READ IsGameInstalled NOTIFY isGameInstalledChanged)
    Q_PROPERTY(
        bool hasCanonicalGameManifest READ HasCanonicalGameManifest NOTIFY hasCanonicalGameManifestChanged)
    Q_PROPERTY(bool isLinkServerOnline READ IsLinkServerOnline NOTIFY isLinkServerOnlineChanged)
    Q_PROPERTY(bool hasLinkServerStatus READ HasLinkServerStatus NOTIFY hasLinkServerStatusChanged)
    Q_PROPERTY(QString linkServerStatusText READ LinkServerStatusText NOTIFY linkServerStatusTextChanged)
    Q_PROPERTY(bool showServerOnline READ ShowServerOnline NOTIFY showServerOnlineChanged)
    Q_PROPERTY(bool showServerOffline READ ShowServerOffline NOTIFY showServerOfflineChanged)
    Q_PROPERTY(bool showServerChecking READ ShowServerChecking NOTIFY showServerCheckingChanged)
    Q_PROPERTY(QVariantList savedAccounts READ SavedAccounts NOTIFY savedAccountsChanged)
    Q_PROPERTY(QVariantList authOptions READ AuthOptions NOTIFY authOptionsChanged)
    Q_PROPERTY(QVariant selectedAccount READ SelectedAccount NOTIFY selectedAccountChanged)
    Q_PROPERTY(bool hasAccounts READ HasAccounts NOTIFY hasAccountsChanged)
    Q_PROPERTY(QVariant selectedAuthOption READ SelectedAuthOption NOTIFY selectedAuthOptionChanged)
    Q_PROPERTY(QString installPath READ InstallPath NOTIFY installPathChanged)
    Q_PROPERTY(QString installPathDisplay READ InstallPathDisplay NOTIFY installPathDisplayChanged)
    Q_PROPERTY(bool isAccountFormOpen READ IsAccountFormOpen NOTIFY isAccountFormOpenChanged)
    Q_PROPERTY(bool isAccountListVisible READ IsAccountListVisible NOTIFY isAccountListVisibleChanged)
    Q_PROPERTY(QString accountFormLabel READ AccountFormLabel WRITE SetAccountFormLabel NOTIFY
                   accountFormLabelChanged)
    Q_PROPERTY(QString accountFormUsername READ AccountFormUsername WRITE SetAccountFormUsername NOTIFY
                   accountFormUsernameChanged)
    Q_PROPERTY(QString accountFormPassword READ AccountFormPassword WRITE SetAccountFormPassword NOTIFY
                   accountFormPasswordChanged)
    Q_PROPERTY(QString accountFormCharacter READ AccountFormCharacter WRITE SetAccountFormCharacter NOTIFY
                   accountFormCharacterChanged)
    Q_PROPERTY(int accountFormSlotIndex READ AccountFormSlotIndex NOTIFY accountFormSlotIndexChanged)
    Q_PROPERTY(QString accountFormTitle READ AccountFormTitle NOTIFY accountFormTitleChanged)
    Q_PROPERTY(
        QString accountFormPasswordHint READ AccountFormPasswordHint NOTIFY accountFormPasswordHintChanged)
    Q_PROPERTY(QString accountsNotice READ AccountsNotice NOTIFY accountsNoticeChanged)
    Q_PROPERTY(QString playLoginText READ PlayLoginText NOTIFY playLoginTextChanged)
    Q_PROPERTY(bool hasCorruptedFiles READ HasCorruptedFiles NOTIFY hasCorruptedFilesChanged)
    Q_PROPERTY(int corruptedFilesCount READ CorruptedFilesCount NOTIFY corruptedFilesCountChanged)
    Q_PROPERTY(QString primaryActionText READ PrimaryActionText NOTIFY primaryActionTextChanged)
    Q_PROPERTY(
        QString readyClientVersionText READ ReadyClientVersionText NOTIFY readyClientVersionTextChanged)
    Q_PROPERTY(QString readyClientStatusText READ ReadyClientStatusText NOTIFY readyClientStatusTextChanged)
    Q_PROPERTY(bool isWorking READ IsWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(bool canStartSavedAccount READ CanStartSavedAccount NOTIFY canStartSavedAccountChanged)
    Q_PROPERTY(bool cardActionEnabled READ CardActionEnabled NOTIFY cardActionEnabledChanged)
    Q_PROPERTY(QString cardInstallText READ CardInstallText NOTIFY cardInstallTextChanged)
    Q_PROPERTY(bool canCancel READ CanCancel NOTIFY canCancelChanged)
    Q_PROPERTY(QString verifyButtonText READ VerifyButtonText NOTIFY verifyButtonTextChanged)
    Q_PROPERTY(bool isCheckingState READ IsCheckingState NOTIFY isCheckingStateChanged)
    Q_PROPERTY(bool hasFileProgress READ HasFileProgress NOTIFY hasFileProgressChanged)
    Q_PROPERTY(QString downloadSourceText READ DownloadSourceText NOTIFY downloadSourceTextChanged)
    Q_PROPERTY(bool hasDownloadSource READ HasDownloadSource NOTIFY hasDownloadSourceChanged)
    Q_PROPERTY(bool isCheckStageActive READ IsCheckStageActive NOTIFY isCheckStageActiveChanged)
    Q_PROPERTY(bool isDownloadStageActive READ IsDownloadStageActive NOTIFY isDownloadStageActiveChanged)
    Q_PROPERTY(bool isInstallStageActive READ IsInstallStageActive NOTIFY isInstallStageActiveChanged)
    Q_PROPERTY(bool isVerifyStageActive READ IsVerifyStageActive NOTIFY isVerifyStageActiveChanged)
    Q_PROPERTY(bool showPatcherPipeline READ ShowPatcherPipeline NOTIFY showPatcherPipelineChanged)
    Q_PROPERTY(bool showPatcherMetrics READ ShowPatcherMetrics NOTIFY showPatcherMetricsChanged)
    Q_PROPERTY(
        bool showPatcherReadySummary READ ShowPatcherReadySummary NOTIFY showPatcherReadySummaryChanged)
    Q_PROPERTY(double patcherProgressValue READ PatcherProgressValue NOTIFY patcherProgressValueChanged)
    Q_PROPERTY(QString patcherProgressText READ PatcherProgressText NOTIFY patcherProgressTextChanged)
    Q_PROPERTY(QString patcherOperationText READ PatcherOperationText NOTIFY patcherOperationTextChanged)
    Q_PROPERTY(bool isPatcherIndeterminate READ IsPatcherIndeterminate NOTIFY isPatcherIndeterminateChanged)
    Q_PROPERTY(QString patcherActivityText READ PatcherActivityText NOTIFY patcherActivityTextChanged)
    Q_PROPERTY(QString patcherTaskIcon READ PatcherTaskIcon NOTIFY patcherTaskIconChanged)
    Q_PROPERTY(
        QString patcherRecentFilesText READ PatcherRecentFilesText NOTIFY patcherRecentFilesTextChanged)
    Q_PROPERTY(
        QString patcherCurrentItemText READ PatcherCurrentItemText NOTIFY patcherCurrentItemTextChanged)
    Q_PROPERTY(QString patcherAmountText READ PatcherAmountText NOTIFY patcherAmountTextChanged)
    Q_PROPERTY(QString patcherSpeedText READ PatcherSpeedText NOTIFY patcherSpeedTextChanged)
    Q_PROPERTY(QString patcherEtaText READ PatcherEtaText NOTIFY patcherEtaTextChanged)
    Q_PROPERTY(QString patcherEtaLabel READ PatcherEtaLabel NOTIFY patcherEtaLabelChanged)
    Q_PROPERTY(bool showPauseAction READ ShowPauseAction NOTIFY showPauseActionChanged)
    Q_PROPERTY(bool showResumeAction READ ShowResumeAction NOTIFY showResumeActionChanged)
    Q_PROPERTY(bool showCancelAction READ ShowCancelAction NOTIFY showCancelActionChanged)
    Q_PROPERTY(bool showBusyPrimaryAction READ ShowBusyPrimaryAction NOTIFY showBusyPrimaryActionChanged)
    Q_PROPERTY(bool showIdlePrimaryAction READ ShowIdlePrimaryAction NOTIFY showIdlePrimaryActionChanged)
    Q_PROPERTY(QString pauseTransferText READ PauseTransferText NOTIFY pauseTransferTextChanged)
    Q_PROPERTY(QString resumeTransferText READ ResumeTransferText NOTIFY resumeTransferTextChanged)
    Q_PROPERTY(QVariantList availableServers READ AvailableServers NOTIFY availableServersChanged)
    Q_PROPERTY(bool hasMultipleServers READ HasMultipleServers NOTIFY hasMultipleServersChanged)
    Q_PROPERTY(bool showBackButton READ ShowBackButton NOTIFY showBackButtonChanged)
    Q_PROPERTY(QVariant selectedServer READ SelectedServer NOTIFY selectedServerChanged)
    // Saved accounts, the game launch and the watch of the started clients.
    Q_PROPERTY(QVariantList savedAccountRows READ SavedAccountRows NOTIFY savedAccountRowsChanged)
    Q_PROPERTY(bool savedAccountsUnreadable READ SavedAccountsUnreadable NOTIFY canAddSavedAccountChanged)
    Q_PROPERTY(bool hasSavedAccountRows READ HasSavedAccountRows NOTIFY hasSavedAccountRowsChanged)
    Q_PROPERTY(bool hasNoSavedAccountRows READ HasNoSavedAccountRows NOTIFY hasNoSavedAccountRowsChanged)
    Q_PROPERTY(bool canAddSavedAccount READ CanAddSavedAccount NOTIFY canAddSavedAccountChanged)
    Q_PROPERTY(
        QString savedAccountsCountText READ SavedAccountsCountText NOTIFY savedAccountsCountTextChanged)
    Q_PROPERTY(bool hasRunningClients READ HasRunningClients NOTIFY hasRunningClientsChanged)
    Q_PROPERTY(bool hasNoRunningClients READ HasNoRunningClients NOTIFY hasNoRunningClientsChanged)
    Q_PROPERTY(int manualRunningClients READ ManualRunningClients NOTIFY manualRunningClientsChanged)
    Q_PROPERTY(
        bool hasManualRunningClients READ HasManualRunningClients NOTIFY hasManualRunningClientsChanged)
    Q_PROPERTY(QString runningCountText READ RunningCountText NOTIFY runningCountTextChanged)
    Q_PROPERTY(QObject* primaryActionCommand READ PrimaryActionCommand CONSTANT)
    Q_PROPERTY(QObject* updateCommand READ UpdateCommand CONSTANT)
    Q_PROPERTY(QObject* verifyCommand READ VerifyCommand CONSTANT)
    Q_PROPERTY(QObject* repairCommand READ RepairCommand CONSTANT)
    Q_PROPERTY(QObject* updateLauncherCommand READ UpdateLauncherCommand CONSTANT)
    Q_PROPERTY(QObject* checkForUpdatesCommand READ CheckForUpdatesCommand CONSTANT)
    Q_PROPERTY(QObject* pauseTransferCommand READ PauseTransferCommand CONSTANT)
    Q_PROPERTY(QObject* resumeTransferCommand READ ResumeTransferCommand CONSTANT)
    Q_PROPERTY(QObject* cancelCommand READ CancelCommand CONSTANT)
    Q_PROPERTY(QObject* uninstallCommand READ UninstallCommand CONSTANT)
    Q_PROPERTY(QObject* openWebsiteCommand READ OpenWebsiteCommand CONSTANT)
    Q_PROPERTY(QObject* openInvitesCommand READ OpenInvitesCommand CONSTANT)
    Q_PROPERTY(QObject* openDiscordCommand READ OpenDiscordCommand CONSTANT)
    Q_PROPERTY(QObject* openSettingsCommand READ OpenSettingsCommand CONSTANT)
    Q_PROPERTY(QObject* selectSavedAccountCommand READ SelectSavedAccountCommand CONSTANT)
    Q_PROPERTY(QObject* startAddSavedAccountCommand READ StartAddSavedAccountCommand CONSTANT)
    Q_PROPERTY(QObject* editSavedAccountCommand READ EditSavedAccountCommand CONSTANT)
    Q_PROPERTY(QObject* saveSavedAccountFormCommand READ SaveSavedAccountFormCommand CONSTANT)
    Q_PROPERTY(QObject* cancelSavedAccountFormCommand READ CancelSavedAccountFormCommand CONSTANT)
    Q_PROPERTY(QObject* removeSavedAccountCommand READ RemoveSavedAccountCommand CONSTANT)
    Q_PROPERTY(QObject* playSavedAccountCommand READ PlaySavedAccountCommand CONSTANT)
    Q_PROPERTY(QObject* showSavedAccountWindowCommand READ ShowSavedAccountWindowCommand CONSTANT)

public:
    static constexpr std::chrono::milliseconds HeartbeatInterval{150};
    static constexpr std::size_t RecentItemCount = 5;

    // On the UI thread. Reads the settings and the installation state and starts the status
    // probe of the only server, when there is one.
    MainViewModel(ViewModelContext context, MainViewModelServices services, QObject* parent = nullptr);
    ~MainViewModel() override;

    // --- State ---
    LauncherState State() const { return state_.load(); }
    int StateValue() const { return static_cast<int>(State()); }
    // From any thread: stored at once; the notifications (and the taskbar and queued-play work of
    // the idle state) follow on the UI thread.
    void SetState(LauncherState state);
    bool IsTransferPaused() const;
    LauncherState PausedState() const { return pausedState_; }
    bool LastOperationFailed() const { return lastOperationFailed_; }
    void SetLastOperationFailed(bool failed);
    std::optional<GameInstallationPhase> Phase() const { return phase_; }
    std::uint32_t OperationGeneration() const { return generation_.load(); }
    // No game update server is known (the configuration holds a status message).
    bool UpdateServersUnavailable() const;

    // --- Frame of the flows (UI thread) ---
    void BeginTransferOperation(LauncherState state);
    void FinishTransferOperation(bool resetText, bool resetPercent, bool resetFilePercent,
                                 bool startLauncherUpdate);
    // The running operation's stop source, made by its flow; none while idle.
    std::shared_ptr<CancellationSource> StartOperationCancellation();
    const std::shared_ptr<CancellationSource>& OperationCancellation() const { return operation_; }
    // The advance download's stop source; leaving Idle stops it.
    void SetPrefetchCancellation(std::shared_ptr<CancellationSource> prefetch);
    // Callable from any thread: applies on the UI thread unless another operation began or
    // ended in between.
    void SetProgressHeartbeatEnabled(bool enabled);
    bool IsHeartbeatRunning() const;
    // How long the running (or last) operation took.
    std::chrono::steady_clock::duration OperationElapsed() const;
    void ReloadInstallationState();
    void ApplyInstallationState(const GameInstallationState& state);
    void NotifyPatcherProperties();
    void CancelAllOperations();
    void StopPresence();
    void RestartServerStatusProbe(const std::optional<ServerProfile>& server);
    void NotifyServerListChanged();
    std::vector<ServerProfile> AvailableServerProfiles() const;
    const std::optional<ServerProfile>& SelectedServerProfile() const { return selectedServer_; }

    // --- Progress ---
    // A sink for the running operation: its reports reach the properties on the UI thread at most
    // every 100 ms while the operation is current, not cancelled, and the state is not Idle.
    std::shared_ptr<ThrottledProgress<DualProgress>> CreateDualProgress();
    void ResetTransferRateTracking();
    // How long an operation took, for the flows' messages and log lines ("5m 3s", "4.2s").
    static std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);
    const TransferRateTracker& RateTracker() const { return rates_; }
    ProgressActivity& Activity() { return activity_; }

    // --- The game client's default settings file ---
    // Creates it from the launcher's defaults when it is missing (DefaultClientSettings); start-up
    // calls this before any window exists.
    static void EnsureDefaultSystemSettings(const std::filesystem::path& gameFolder, bool smartDefault,
                                            std::string_view activeProfileId,
                                            const ScreenWorkingAreaSource& screen) {
        DefaultClientSettings::EnsureDefaultSystemSettings(gameFolder, smartDefault, activeProfileId, screen);
    }
    // The same for the active profile and the main window's screen, a failure only logged: the
    // install and the launch go on without it.
    void TryEnsureDefaultSystemSettings(const std::filesystem::path& gameFolder, bool smartDefault) const;

    // --- Pause and the corrupted-file list ---
    void PauseTransfer();
    void ClearTransferPause();
    const std::vector<FileHashInfo>& CorruptedFiles() const { return corruptedFiles_; }
    void SetCorruptedFiles(std::vector<FileHashInfo> files);

    // --- Availability of the commands ---
    bool CanPrimaryAction() const;
    bool CanUpdate() const;
    bool CanVerify() const;
    bool CanRepair() const;
    bool CanUpdateLauncher() const;
    bool CanCheckForUpdates() const;
    bool CanPauseTransfer() const;
    bool CanResumeTransfer() const;

    // --- Stored properties ---
    const QString& NewsText() const { return newsText_; }
    void SetNewsText(const QString& value);
    bool HasNews() const { return !newsText_.isEmpty(); }
    QVariantList NewsItems() const;
    const std::vector<NewsEntry>& NewsEntries() const { return newsItems_; }
    void SetNewsItems(std::vector<NewsEntry> value);
    const QString& ChangelogText() const { return changelogText_; }
    void SetChangelogText(const QString& value);
    bool HasChangelog() const { return !changelogText_.isEmpty(); }
    const QString& StatusText() const { return statusText_; }
    void SetStatusText(const QString& value);
    const QString& ProgressText() const { return progressText_; }
    void SetProgressText(const QString& value);
    int ProgressPercent() const { return progressPercent_; }
    void SetProgressPercent(int value);
    int FileProgressPercent() const { return fileProgressPercent_; }
    void SetFileProgressPercent(int value);
    int ActivePeers() const { return activePeers_; }
    void SetActivePeers(int value);
    int ActiveSeeds() const { return activeSeeds_; }
    void SetActiveSeeds(int value);
    bool DownloadingFromServer() const { return downloadingFromServer_; }
    void SetDownloadingFromServer(bool value);
    const QString& DownloadSpeed() const { return downloadSpeed_; }
    void SetDownloadSpeed(const QString& value);
    bool HasDownloadSpeed() const { return !downloadSpeed_.isEmpty(); }
    const QString& WriteSpeed() const { return writeSpeed_; }
    void SetWriteSpeed(const QString& value);
    bool HasWriteSpeed() const { return !writeSpeed_.isEmpty(); }
    const QString& EtaText() const { return etaText_; }
    void SetEtaText(const QString& value);
    bool HasEtaText() const { return !etaText_.isEmpty(); }
    const QString& ProgressDetailText() const { return progressDetailText_; }
    void SetProgressDetailText(const QString& value);
    int LocalVersion() const { return localVersion_; }
    void SetLocalVersion(int value);
    int ServerVersion() const { return serverVersion_; }
    void SetServerVersion(int value);
    qint64 TotalDownloadSize() const { return totalDownloadSize_; }
    void SetTotalDownloadSize(qint64 value);
    const QString& ServerLauncherVersion() const { return serverLauncherVersion_; }
    void SetServerLauncherVersion(const QString& value);
    bool LauncherUpdateAvailable() const { return launcherUpdateAvailable_; }
    void SetLauncherUpdateAvailable(bool value);
    bool IsGameInstalled() const { return isGameInstalled_; }
    void SetIsGameInstalled(bool value);
    bool HasCanonicalGameManifest() const { return hasCanonicalGameManifest_; }
    void SetHasCanonicalGameManifest(bool value);
    bool IsLinkServerOnline() const { return isLinkServerOnline_; }
    void SetIsLinkServerOnline(bool value);
    bool HasLinkServerStatus() const { return hasLinkServerStatus_; }
    void SetHasLinkServerStatus(bool value);
    QVariantList SavedAccounts() const;
    const std::vector<AccountModel>& SavedAccountList() const { return savedAccounts_; }
    void SetSavedAccounts(std::vector<AccountModel> value);
    QVariantList AuthOptions() const;
    const std::vector<AuthLaunchOption>& AuthOptionList() const { return authOptions_; }
    void SetAuthOptions(std::vector<AuthLaunchOption> value);
    QVariant SelectedAccount() const;
    const std::optional<AccountModel>& SelectedAccountModel() const { return selectedAccount_; }
    void SetSelectedAccount(std::optional<AccountModel> value);
    bool HasAccounts() const { return !savedAccounts_.empty(); }
    QVariant SelectedAuthOption() const;
    const std::optional<AuthLaunchOption>& SelectedAuthLaunchOption() const { return selectedAuthOption_; }
    void SetSelectedAuthOption(std::optional<AuthLaunchOption> value);
    const QString& InstallPath() const { return installPath_; }
    void SetInstallPath(const QString& value);
    QString InstallPathDisplay() const;
    bool IsAccountFormOpen() const { return isAccountFormOpen_; }
    void SetIsAccountFormOpen(bool value);
    bool IsAccountListVisible() const { return !isAccountFormOpen_; }
    const QString& AccountFormLabel() const { return accountFormLabel_; }
    void SetAccountFormLabel(const QString& value);
    const QString& AccountFormUsername() const { return accountFormUsername_; }
    void SetAccountFormUsername(const QString& value);
    const QString& AccountFormPassword() const { return accountFormPassword_; }
    void SetAccountFormPassword(const QString& value);
    const QString& AccountFormCharacter() const { return accountFormCharacter_; }
    void SetAccountFormCharacter(const QString& value);
    int AccountFormSlotIndex() const;
    const QString& AccountFormTitle() const { return accountFormTitle_; }
    void SetAccountFormTitle(const QString& value);
    const QString& AccountFormPasswordHint() const { return accountFormPasswordHint_; }
    void SetAccountFormPasswordHint(const QString& value);
    const QString& AccountsNotice() const { return accountsNotice_; }
    void SetAccountsNotice(const QString& value);
    const QString& PlayLoginText() const { return playLoginText_; }
    void SetPlayLoginText(const QString& value);

    // --- Derived values ---
    bool HasUpdates() const { return localVersion_ < serverVersion_; }
    bool NeedsLegacyManifestMigration() const;
    bool IsReadyToPlay() const;
    double PatcherProgressValue() const;
    QString ReadyClientVersionText() const;
    QString ReadyClientStatusText() const;
    QString PrimaryActionText() const;
    QString ProgressDetailDisplay() const;
    QString PatcherOperationText() const;
    QString PatcherCurrentItemText() const;
    bool HasCorruptedFiles() const { return !corruptedFiles_.empty(); }
    int CorruptedFilesCount() const { return static_cast<int>(corruptedFiles_.size()); }
    QString TotalDownloadSizeFormatted() const;
    bool HasClientSize() const { return totalDownloadSize_ > 0; }
    QString UpdateSummaryText() const;
    QString ServerLauncherVersionDisplay() const;
    QString LinkServerStatusText() const;
    bool ShowServerOnline() const { return hasLinkServerStatus_ && isLinkServerOnline_; }
    bool ShowServerOffline() const { return hasLinkServerStatus_ && !isLinkServerOnline_; }
    bool ShowServerChecking() const { return !hasLinkServerStatus_; }
    bool IsWorking() const { return State() != LauncherState::Idle; }
    bool CanStartSavedAccount() const { return State() == LauncherState::Idle; }
    bool CardActionEnabled() const { return CanPrimaryAction(); }
    QString CardInstallText() const { return PrimaryActionText(); }
    bool CanCancel() const { return State() != LauncherState::Idle; }
    QString VerifyButtonText() const;
    bool IsCheckingState() const { return State() == LauncherState::Checking; }
    bool HasFileProgress() const;
    QString DownloadSourceText() const;
    bool HasDownloadSource() const { return !DownloadSourceText().isEmpty(); }
    bool IsCheckStageActive() const;
    bool IsDownloadStageActive() const;
    bool IsInstallStageActive() const;
    bool IsVerifyStageActive() const;
    bool ShowPatcherPipeline() const { return State() != LauncherState::Idle; }
    bool ShowPatcherMetrics() const { return IsTransferState(State()); }
    bool ShowPatcherReadySummary() const { return State() == LauncherState::Idle; }
    QString PatcherProgressText() const;
    bool IsPatcherIndeterminate() const;
    QString PatcherActivityText() const;
    QString PatcherTaskIcon() const;
    QString PatcherRecentFilesText() const;
    QString PatcherAmountText() const;
    QString PatcherSpeedText() const;
    QString PatcherEtaText() const;
    QString PatcherEtaLabel() const;
    bool ShowPauseAction() const { return CanPauseTransfer(); }
    bool ShowResumeAction() const { return IsTransferPaused(); }
    bool ShowCancelAction() const { return IsRepairTransferState(State()); }
    bool ShowBusyPrimaryAction() const { return State() != LauncherState::Idle; }
    bool ShowIdlePrimaryAction() const { return State() == LauncherState::Idle; }
    QString PauseTransferText() const;
    QString ResumeTransferText() const;
    QVariantList AvailableServers() const;
    bool HasMultipleServers() const { return AvailableServerProfiles().size() > 1; }
    bool ShowBackButton() const { return HasMultipleServers(); }
    QVariant SelectedServer() const;

    // --- Commands ---
    AsyncCommand* PrimaryActionCommand() const { return primaryAction_; }
    AsyncCommand* UpdateCommand() const { return update_; }
    AsyncCommand* VerifyCommand() const { return verify_; }
    AsyncCommand* RepairCommand() const { return repair_; }
    AsyncCommand* UpdateLauncherCommand() const { return updateLauncher_; }
    AsyncCommand* CheckForUpdatesCommand() const { return checkForUpdates_; }
    Command* PauseTransferCommand() const { return pauseTransfer_; }
    AsyncCommand* ResumeTransferCommand() const { return resumeTransfer_; }
    Command* CancelCommand() const { return cancel_; }
    AsyncCommand* UninstallCommand() const { return uninstall_; }
    Command* OpenWebsiteCommand() const { return openWebsite_; }
    Command* OpenInvitesCommand() const { return openInvites_; }
    Command* OpenDiscordCommand() const { return openDiscord_; }
    AsyncCommand* OpenSettingsCommand() const { return openSettings_; }
    Command* SelectSavedAccountCommand() const { return selectSavedAccount_; }
    Command* StartAddSavedAccountCommand() const { return startAddSavedAccount_; }
    Command* EditSavedAccountCommand() const { return editSavedAccount_; }
    Command* SaveSavedAccountFormCommand() const { return saveSavedAccountForm_; }
    Command* CancelSavedAccountFormCommand() const { return cancelSavedAccountForm_; }
    AsyncCommand* RemoveSavedAccountCommand() const { return removeSavedAccount_; }
    AsyncCommand* PlaySavedAccountCommand() const { return playSavedAccount_; }
    Command* ShowSavedAccountWindowCommand() const { return showSavedAccountWindow_; }

    // --- The flows the commands run ---
    Task<> PrimaryActionAsync();
    Task<> UpdateAsync();
    Task<> VerifyAsync();
    Task<> RepairAsync();
    Task<> UpdateLauncherAsync();
    Task<> CheckForUpdatesAsync();
    // The install flow (also the resumption of a paused download or install).
    Task<> DownloadAsync();
    Task<> ResumeTransferAsync();
    void Cancel();
    Task<> UninstallAsync();
    void OpenWebsite();
    void OpenInvites();
    void OpenDiscord();
    Task<> OpenSettingsAsync(std::string tab);
    void SelectSavedAccount(const QVariant& row);
    void StartAddSavedAccount();
    void EditSavedAccount(const QVariant& row);
    void SaveSavedAccountForm();
    void CancelSavedAccountForm();
    Task<> RemoveSavedAccountAsync(QVariant row);
    Task<> PlaySavedAccountAsync(QVariant row);
    void ShowSavedAccountWindow(const QVariant& row);

    // --- Failures and messages of the game operations (UI thread) ---
    // The one failure path of every game operation: one Error line, one error report, the status
    // line with the error code. Returns the dialog text; the flow decides whether to show it.
    // operationCode goes into the error code ("UPD": "SH-UPD-<kind>"), operationName into the log
    // line and the report ("game-update"), actionLabel is the caption the text tells the player
    // to click.
    std::string ReportOperationFailure(const std::exception_ptr& error, std::string_view operationCode,
                                       std::string_view operationName, std::string_view actionLabel);
    // The status line's text for a failure.
    std::string DescribeError(const std::exception_ptr& error) const;
    // Shows the error dialog over the main window when it is visible; completes once it closed.
    Task<> ShowErrorAsync(std::string message);
    // Before any change to the game folder (or, in launcher-folder mode, to the launcher's own
    // folder): refuses while a client of the game folder runs and when the folder cannot be
    // written, telling the player through the status line and the error dialog. True when the
    // operation may go on.
    Task<bool> EnsureInstallationAccessAsync(std::filesystem::path folder, bool launcherFolder);
    // Whether the failure that ended a game operation is the player's own stop: a cancellation
    // while the operation's own stop source (operation) was triggered by Cancel, Pause or a
    // mandatory launcher update. A cancellation or time-out raised inside a service while that
    // source stands is a failure with its code and report like any other.
    static bool IsOperationCancellation(const std::exception_ptr& error,
                                        const std::shared_ptr<CancellationSource>& operation);
    // Records the release now installed in game.manifest and applies the state it makes. Raises
    // when the record was not written, with the manifest's path as the failure's item and ACCESS
    // (refused by the system) or DISK (anything else) as its kind: an operation whose record is
    // missing has not finished.
    void RecordInstalledRelease(std::int32_t version, std::int32_t totalFiles, std::int64_t totalSize,
                                const std::optional<std::string>& buildId);

    // --- The game install: what a folder already holds of a release ---
    // Whether the folder has a direct entry other than ".cache" and "game.manifest" (any case);
    // false when it does not exist. Raises when it cannot be listed.
    static bool HasExistingClientFiles(const std::filesystem::path& folder);
    // The share (0..1) of the release's files and archives whose file is in the folder (for an
    // archive its ".pck"); 0 for a release without entries or a missing folder.
    static double ComputeManifestCoverage(const ChunkManifest& manifest, const std::filesystem::path& folder);
    // The files, then the archives, in release order, whose size on disk is not the release's (an
    // archive counts its ".pck" and ".pkx" together); each row has the entry's hash, path and
    // expected size.
    static std::vector<FileHashInfo> QuickCheckAgainstManifest(const ChunkManifest& manifest,
                                                               const std::filesystem::path& folder);
    // The length of a regular file; none when it is missing or cannot be read.
    static std::optional<std::int64_t> TryGetFileLength(const std::filesystem::path& path);

    // --- Integrity of the installed client ---
    // The release that checks and repairs compare against: the cached one unless forceRefresh
    // or none is cached, else the engine's current manifest (cached then). Raises "Current
    // manifest not available from server." when there is none.
    Task<ChunkManifest> GetIntegrityTargetManifestAsync(std::stop_token token, bool forceRefresh,
                                                        IProgress<DualProgress>* progress);
    const std::optional<ChunkManifest>& CachedIntegrityTarget() const { return integrityTarget_; }
    void DropIntegrityTarget() { integrityTarget_.reset(); }
    // The two Warning lines that say what a check found and what it is compared against; none for
    // an empty list.
    void LogIntegrityMismatches(std::string_view operationName, const ChunkManifest& manifest,
                                const std::vector<FileHashInfo>& mismatches) const;
    static std::string FormatCorruptedFileDisplay(const FileHashInfo& row);
    static std::string FormatIntegrityMismatchSample(const FileHashInfo& row);
    static bool IsPckArchivePath(std::string_view path);
    // The check and repair in one go (a repair pending across a launcher update, the check before
    // play, stale archives); sets the last-operation-failed flag when it fails.
    Task<> ResumeRepairAfterLauncherUpdateAsync();
    // Runs the check and repair when the engine reports an archive from a stale release index
    // and no client of the folder runs; false when that repair did not bring the folder to the
    // release (failed, cancelled, or refused by the folder check), so that nothing launches over
    // the stale archive.
    Task<bool> HealStaleArchivesIfNeededAsync();
    // Brings a folder an older patcher installed under the launcher's management.
    Task<> MigrateLegacyClientAsync();

    // --- Verify, repair, legacy migration and uninstall ---
    // The uninstall is deleting the game's files. There is no LauncherState for it (each state
    // has its own captions), so every command that starts an operation reads this instead, and
    // so do the flows' own start checks.
    bool IsUninstalling() const { return uninstalling_; }

private:
    // The combined check and repair: true when the folder now matches the release and
    // game.manifest records it; false when it did not run, was refused, cancelled or failed.
    Task<bool> CheckAndRepairAsync();
    void SetUninstalling(bool uninstalling);
    bool uninstalling_ = false;

public:
    // --- The game update, news, changelog, advance download and guild icons ---
    // The releases an update applies, first to last: the target alone unless it is a delta for
    // another installed release; else the chain of every release after the installed one;
    // else the current full release. Raises with the reason when none can be had.
    Task<std::vector<ChunkManifest>> BuildUpdatePlanAsync(std::int32_t localVersion,
                                                          std::int32_t serverVersion, ChunkManifest target,
                                                          std::stop_token token);
    // Every release from localVersion + 1 to serverVersion, each delta applying to the release
    // before it (a full release may stand in the chain); empty when there is no release to
    // apply, none when one is missing or the chain is broken.
    Task<std::optional<std::vector<ChunkManifest>>> TryBuildSequentialUpdatePlanAsync(
        std::int32_t localVersion, std::int32_t serverVersion, ChunkManifest target, std::stop_token token);
    // A delta made for another installed release than localVersion.
    static bool RequiresSequentialUpdatePlan(std::int32_t localVersion, const ChunkManifest& manifest);

    // The news of the site: the text of its first usable item and at most MaxNewsEntries entries.
    struct NewsLoad {
        std::string Text;
        std::vector<NewsEntry> Items;
        friend bool operator==(const NewsLoad&, const NewsLoad&) = default;
    };
    static constexpr std::size_t MaxNewsEntries = 30;
    static constexpr std::chrono::seconds SiteTextTimeout{5};
    // Blocking, from any thread (the start-up check runs them on the pool beside its version
    // fetches): each request ends after SiteTextTimeout on the view model's clock, or when token
    // or the window's close stops it. Never fail: a failure gives empty results and a Debug line.
    NewsLoad LoadNews(std::stop_token token) const;
    std::string LoadChangelog(std::stop_token token) const;
    // The same on the pool, going on on the UI thread.
    Task<NewsLoad> LoadNewsAsync();
    Task<std::string> LoadChangelogAsync();
    // NewsText and NewsItems from a load (UI thread).
    void ApplyNews(const NewsLoad& news);
    // The text of the first item with a title, date or body; empty for anything else.
    static std::string FormatNewsText(std::string_view document);
    // Items with a title or body, at most MaxNewsEntries; raises InvalidDataError for a document
    // that is no JSON.
    static std::vector<NewsEntry> ParseNewsItems(std::string_view document);

    // Starts the advance download of the announced next release while the launcher is idle and
    // the installed game current (UI thread); leaving Idle or closing the window stops it.
    void SchedulePrefetch();
    bool IsPrefetchRunning() const;
    // Game clients started by this launcher that are being watched: the launch counts each one
    // in when it starts and out when it exits (any thread). The advance download goes gently
    // while one runs.
    void AddObservedGame();
    void RemoveObservedGame();
    int ObservedGameCount() const { return observedGames_->load(); }

    // Brings the client's guild-icon atlas up to date unless no game is installed or a client
    // of the folder runs; never fails. reason names the caller in the log ("game-update",
    // "launch").
    Task<GuildIconSyncResult> SyncGuildIconsAsync(std::string reason);

    // Opens the address in the system's browser; a failure is only logged.
    void OpenUrl(const std::string& address);
    // Brings the main window forward (through the shell); never fails.
    void RevealMainWindow();

    // --- Saved accounts, the game launch and the watch of the started clients ---
    // One row of the saved-account panel per vault entry.
    struct SavedAccountRow {
        SavedAccountEntry Entry;
        // A client started with this entry runs.
        bool IsRunning = false;
        // The vault's selected entry, the one Start logs in with.
        bool IsSelected = false;
        // The entry's character text as a slot 1..8, or none.
        std::optional<int> CharacterSlot() const;
        // "Login: <login>", followed by "  ·  Character <slot>" when there is a slot.
        std::string DetailText() const;
    };
    // One game client the launcher started and watches, per saved account or "Manual login".
    struct RunningGameClient {
        std::int32_t ProcessId = 0;
        std::string Label;
        std::optional<std::string> AccountId;
        std::chrono::system_clock::time_point StartedAt;
    };
    // The processes of the client's program: by name, by the same full path, and those whose
    // path could not be read.
    struct GameProcessCounts {
        int ByName = 0;
        int SamePath = 0;
        int Inaccessible = 0;
        // "byName=<n>, samePath=<n>, inaccessible=<n>"
        std::string ToString() const;
        friend bool operator==(const GameProcessCounts&, const GameProcessCounts&) = default;
    };
    // What a launch starts: the client's executable in the game folder, started there, in the
    // client's one mode.
    struct GameLaunchTarget {
        std::filesystem::path ExecutablePath;
        std::filesystem::path WorkingDirectory;
        std::string ModeDisplay;
        friend bool operator==(const GameLaunchTarget&, const GameLaunchTarget&) = default;
    };

    static constexpr std::chrono::seconds BootstrapDeliveryWait{8};
    static constexpr std::chrono::seconds ClientReadinessWait{180};
    // A client that ends within this time of its start has failed to start, whatever it says.
    static constexpr std::chrono::seconds StartupWindow{120};
    static constexpr std::chrono::minutes InGameProbeInterval{5};

    const std::vector<SavedAccountRow>& SavedAccountRowList() const { return savedAccountRows_; }
    QVariantList SavedAccountRows() const;
    bool HasSavedAccountRows() const { return !savedAccountRows_.empty(); }
    bool HasNoSavedAccountRows() const { return savedAccountRows_.empty(); }
    bool CanAddSavedAccount() const { return !vaultLoadFailed_; }
    // The vault could not be read: the view offers no "Add account" then.
    bool SavedAccountsUnreadable() const { return vaultLoadFailed_; }
    // Shows the rows as given, as though the vault had been read (the view's scenes and tests).
    void SetSavedAccountRows(std::vector<SavedAccountRow> rows, bool vaultUnreadable);
    QString SavedAccountsCountText() const;
    // The vault's selected entry; none also when the vault cannot be read.
    std::optional<SavedAccountEntry> GetSelectedSavedAccount();
    // The legacy accounts as the settings prefer them (before every launch).
    Task<> ReloadAccountsAsync();
    Task<> EnsurePreferredAuthSelectionLoadedAsync();
    Task<> SavePreferredAuthSelectionAsync(std::optional<AccountModel> account);
    Task<> SaveDefaultAccountMarkerAsync(std::string id);
    void ApplyLegacyAccounts(std::vector<AccountModel> accounts);
    // The player's choice among AuthOptions, by its key.
    void SelectAuthOption(const QVariant& key);

    // The one path that starts the game client; never fails to its caller.
    Task<> LaunchGameCoreAsync(std::optional<SavedAccountEntry> account, bool keepLauncherOpen);
    // Play: with the vault's selected account, or the game's own login window without one.
    Task<> LaunchSelectedOrManualAsync();
    // Checks and repairs the installed client against the release it failed to match, then plays.
    Task<> CheckClientThenPlayAsync(ChunkManifest release);
    GameLaunchTarget LaunchTarget() const;
    // The diagnostics switches the settings ask for, after the login arguments.
    std::vector<std::string> AppendDiagnosticArguments(std::vector<std::string> arguments) const;
    static GameProcessCounts CountGameProcesses(const std::filesystem::path& executable);

    const std::vector<RunningGameClient>& RunningClients() const { return runningClients_; }
    // Adds the row of a started client (from any thread: the row is made on the UI thread).
    void TrackRunningClient(std::int32_t processId, const std::optional<SavedAccountEntry>& account);
    void RefreshRunningFlags();
    bool BringClientWindowToFront(std::int32_t processId);
    bool HasRunningClients() const { return !runningClients_.empty(); }
    bool HasNoRunningClients() const { return runningClients_.empty(); }
    int ManualRunningClients() const;
    bool HasManualRunningClients() const { return ManualRunningClients() > 0; }
    QString RunningCountText() const;
    // The client's telemetry lines of a launch; from any thread.
    void HandleGameLaunchTelemetry(const GameLaunchTelemetryLine& event);
    void HidePatcherWhileGameRuns();
    void StopServerStatusProbe();
    // The report stage of a failure event: "game-client-telemetry-" and its cut-down name.
    static std::string TelemetryReportStage(std::string_view eventName);

signals:
    void stateChanged();
    void isTransferPausedChanged();
    void newsTextChanged();
    void hasNewsChanged();
    void newsItemsChanged();
    void changelogTextChanged();
    void hasChangelogChanged();
    void statusTextChanged();
    void progressTextChanged();
    void progressPercentChanged();
    void fileProgressPercentChanged();
    void activePeersChanged();
    void activeSeedsChanged();
    void downloadingFromServerChanged();
    void downloadSpeedChanged();
    void hasDownloadSpeedChanged();
    void writeSpeedChanged();
    void hasWriteSpeedChanged();
    void etaTextChanged();
    void hasEtaTextChanged();
    void progressDetailTextChanged();
    void progressDetailDisplayChanged();
    void localVersionChanged();
    void serverVersionChanged();
    void hasUpdatesChanged();
    void needsLegacyManifestMigrationChanged();
    void isReadyToPlayChanged();
    void totalDownloadSizeChanged();
    void totalDownloadSizeFormattedChanged();
    void hasClientSizeChanged();
    void updateSummaryTextChanged();
    void serverLauncherVersionChanged();
    void serverLauncherVersionDisplayChanged();
    void launcherUpdateAvailableChanged();
    void isGameInstalledChanged();
    void hasCanonicalGameManifestChanged();
    void isLinkServerOnlineChanged();
    void hasLinkServerStatusChanged();
    void linkServerStatusTextChanged();
    void showServerOnlineChanged();
    void showServerOfflineChanged();
    void showServerCheckingChanged();
    void savedAccountsChanged();
    void authOptionsChanged();
    void selectedAccountChanged();
    void hasAccountsChanged();
    void selectedAuthOptionChanged();
    void installPathChanged();
    void installPathDisplayChanged();
    void isAccountFormOpenChanged();
    void isAccountListVisibleChanged();
    void accountFormLabelChanged();
    void accountFormUsernameChanged();
    void accountFormPasswordChanged();
    void accountFormCharacterChanged();
    void accountFormSlotIndexChanged();
    void accountFormTitleChanged();
    void accountFormPasswordHintChanged();
    void accountsNoticeChanged();
    void playLoginTextChanged();
    void hasCorruptedFilesChanged();
    void corruptedFilesCountChanged();
    void primaryActionTextChanged();
    void readyClientVersionTextChanged();
    void readyClientStatusTextChanged();
    void isWorkingChanged();
    void canStartSavedAccountChanged();
    void cardActionEnabledChanged();
    void cardInstallTextChanged();
    void canCancelChanged();
    void verifyButtonTextChanged();
    void isCheckingStateChanged();
    void hasFileProgressChanged();
    void downloadSourceTextChanged();
    void hasDownloadSourceChanged();
    void isCheckStageActiveChanged();
    void isDownloadStageActiveChanged();
    void isInstallStageActiveChanged();
    void isVerifyStageActiveChanged();
    void showPatcherPipelineChanged();
    void showPatcherMetricsChanged();
    void showPatcherReadySummaryChanged();
    void patcherProgressValueChanged();
    void patcherProgressTextChanged();
    void patcherOperationTextChanged();
    void isPatcherIndeterminateChanged();
    void patcherActivityTextChanged();
    void patcherTaskIconChanged();
    void patcherRecentFilesTextChanged();
    void patcherCurrentItemTextChanged();
    void patcherAmountTextChanged();
    void patcherSpeedTextChanged();
    void patcherEtaTextChanged();
    void patcherEtaLabelChanged();
    void showPauseActionChanged();
    void showResumeActionChanged();
    void showCancelActionChanged();
    void showBusyPrimaryActionChanged();
    void showIdlePrimaryActionChanged();
    void pauseTransferTextChanged();
    void resumeTransferTextChanged();
    void availableServersChanged();
    void hasMultipleServersChanged();
    void showBackButtonChanged();
    void selectedServerChanged();
    void savedAccountRowsChanged();
    void hasSavedAccountRowsChanged();
    void hasNoSavedAccountRowsChanged();
    void canAddSavedAccountChanged();
    void savedAccountsCountTextChanged();
    void hasRunningClientsChanged();
    void hasNoRunningClientsChanged();
    void manualRunningClientsChanged();
    void hasManualRunningClientsChanged();
    void runningCountTextChanged();
    // The count of watched game clients changed (ObservedGameCount), on the UI thread.
    void observedGameCountChanged();

private:
    // Stores value when it differs; true when it changed.
    template <class T, class U>
    static bool Store(T& field, U&& value) {
        if (field == value) {
            return false;
        }
        field = std::forward<U>(value);
        return true;
    }

    void MakeCommands();
    void RaiseStateNotifications();
    void OnEnteredIdle();
    void OnVersionsChanged();
    void OnIsGameInstalledChanged(bool installed);
    void SetTaskbarProgressFromState(int percent);
    void OnHeartbeat();
    void ApplyProgressReport(const DualProgress& report, std::uint32_t generation);
    void ApplyHeartbeatSwitch(bool enabled, std::uint32_t generation);
    void RaiseDownloadSourceNotifications();
    // Peers, source, speeds and time left back to none, at the start and the end of a transfer.
    void ClearTransferFigures();
    // Availability of the commands that the listed changes govern.
    void ReevaluateStateCommands();

    // Work that the flows of the other parts of the main view do (background start-up work, the
    // queued external play request, the idle primary action's plan).
    void StartLauncherUpdateLongPoll();
    void RunVersionCheckOnThreadPool();
    void LoadLegacyAccounts();
    void ReloadSavedAccountRows();
    void ScheduleQueuedExternalPlayIfReady();
    void OnSelectedAuthOptionChanged();
    void StartWaitingLauncherUpdate();
    QString PlannedPrimaryActionLabel() const;

    MainViewModelServices services_;

    std::atomic<LauncherState> state_{LauncherState::Checking};
    std::atomic<std::uint32_t> generation_{0};
    bool transferPaused_ = false;
    LauncherState pausedState_ = LauncherState::Idle;
    bool lastOperationFailed_ = false;
    std::optional<GameInstallationPhase> phase_;
    std::vector<FileHashInfo> corruptedFiles_;
    std::optional<ChunkManifest> integrityTarget_;

    std::shared_ptr<CancellationSource> background_;
    std::shared_ptr<CancellationSource> operation_;
    std::shared_ptr<CancellationSource> statusProbe_;
    std::shared_ptr<CancellationSource> prefetch_;
    std::unique_ptr<UiTimer> heartbeat_;
    // The operation stopwatch on the clock.
    std::chrono::steady_clock::time_point operationStart_{};
    std::chrono::steady_clock::time_point operationEnd_{};
    bool stopwatchRunning_ = false;
    TransferRateTracker rates_;
    ProgressActivity activity_{RecentItemCount};
    std::optional<ServerProfile> selectedServer_;
    // The advance download: its run on the pool (its stop source is prefetch_) and the count of
    // watched game clients it yields to, shared with that run.
    std::future<void> prefetchRun_;
    std::shared_ptr<ThrottledProgress<GamePrefetchProgress>> prefetchProgress_;
    std::shared_ptr<std::atomic<int>> observedGames_ = std::make_shared<std::atomic<int>>(0);
    void ApplyPrefetchProgress(const GamePrefetchProgress& progress);

    QString newsText_;
    std::vector<NewsEntry> newsItems_;
    QString changelogText_;
    QString statusText_ = QStringLiteral("Ready");
    QString progressText_;
    int progressPercent_ = 0;
    int fileProgressPercent_ = 0;
    int activePeers_ = 0;
    int activeSeeds_ = 0;
    bool downloadingFromServer_ = false;
    QString downloadSpeed_;
    QString writeSpeed_;
    QString etaText_;
    QString progressDetailText_;
    int localVersion_ = 0;
    int serverVersion_ = 0;
    qint64 totalDownloadSize_ = 0;
    QString serverLauncherVersion_;
    bool launcherUpdateAvailable_ = false;
    bool isGameInstalled_ = false;
    bool hasCanonicalGameManifest_ = false;
    bool isLinkServerOnline_ = false;
    bool hasLinkServerStatus_ = false;
    std::vector<AccountModel> savedAccounts_;
    std::vector<AuthLaunchOption> authOptions_;
    std::optional<AccountModel> selectedAccount_;
    std::optional<AuthLaunchOption> selectedAuthOption_;
    QString installPath_;
    bool isAccountFormOpen_ = false;
    QString accountFormLabel_;
    QString accountFormUsername_;
    QString accountFormPassword_;
    QString accountFormCharacter_;
    QString accountFormTitle_ = QStringLiteral("ADD ACCOUNT");
    QString accountFormPasswordHint_ = QStringLiteral("Password");
    QString accountsNotice_;
    QString playLoginText_ = QStringLiteral("Game window");

    AsyncCommand* primaryAction_ = nullptr;
    AsyncCommand* update_ = nullptr;
    AsyncCommand* verify_ = nullptr;
    AsyncCommand* repair_ = nullptr;
    AsyncCommand* updateLauncher_ = nullptr;
    AsyncCommand* checkForUpdates_ = nullptr;
    Command* pauseTransfer_ = nullptr;
    AsyncCommand* resumeTransfer_ = nullptr;
    Command* cancel_ = nullptr;
    AsyncCommand* uninstall_ = nullptr;
    Command* openWebsite_ = nullptr;
    Command* openInvites_ = nullptr;
    Command* openDiscord_ = nullptr;
    AsyncCommand* openSettings_ = nullptr;
    Command* selectSavedAccount_ = nullptr;
    Command* startAddSavedAccount_ = nullptr;
    Command* editSavedAccount_ = nullptr;
    Command* saveSavedAccountForm_ = nullptr;
    Command* cancelSavedAccountForm_ = nullptr;
    AsyncCommand* removeSavedAccount_ = nullptr;
    AsyncCommand* playSavedAccount_ = nullptr;
    Command* showSavedAccountWindow_ = nullptr;

    // ==== Start-up version check and its long poll, the launcher's own update and the game
    // operation carried across it, the primary action, and "play" from a second start ====
public:
    static constexpr std::chrono::seconds LongPollFirstWait{3};
    static constexpr std::chrono::seconds LongPollInterval{30};
    static constexpr std::chrono::seconds LongPollRequestTimeout{10};
    static constexpr std::chrono::seconds LauncherUpdateRetryStep{300};
    static constexpr std::chrono::seconds LauncherUpdateRetryLongest{1800};
    // A pending operation saved longer ago than this is dropped (exactly this old still resumes).
    static constexpr std::int64_t PendingOperationLifetimeSeconds = 86'400;
    // Why a launcher update asks for the game operation to carry over.
    static constexpr int PendingForMandatoryUpdate = 0;
    static constexpr int PendingForAutomaticUpdate = 1;
    static constexpr int PendingForPrimaryAction = 2;

    // The primary action's plan over the installed game's state.
    PrimaryAction PlanPrimaryAction() const;
    // The running launcher is older than the minimum the service asks for.
    bool IsBelowMinimumLauncherVersion() const;

    // The start-up check: the served launcher and game versions, the news and the changelog
    // fetched together and applied; then the launcher update, or the pending operation, the
    // stale-archive repair, the first download, --play and the advance download.
    Task<> RunVersionCheckAsync();
    // Asks the notify endpoint for a pushed launcher version and retries a pending launcher
    // update, until the background cancellation stops it.
    Task<> LauncherUpdateLongPollAsync();

    Task<> AutoUpdateAtStartAsync();
    // True when the launcher is handing over to the updater.
    Task<bool> AutoUpdateLauncherAsync(int reason);
    Task<bool> UpdateLauncherCoreAsync(bool automatic);
    void NotifyLauncherUpdateBlocked(const std::string& servedVersion);
    void NotifyPlayWithoutLauncherUpdate();
    std::optional<std::string> GetPendingOperationForLauncherUpdate(int reason) const;
    Task<> SavePendingOperationForLauncherUpdateAsync(int reason);
    Task<> ClearPendingOperationAfterLauncherUpdateAsync();
    // Starts (without waiting) the game operation a launcher update carried over; true when one
    // was started.
    bool TryStartPendingOperationAfterLauncherUpdate();
    bool LauncherAutoUpdateFailed() const { return launcherAutoUpdateFailed_; }
    bool LauncherUpdateAwaitsPlayer() const { return launcherUpdateAwaitsPlayer_; }

    // "play" from a second start of the launcher: launches when idle, waits while busy (repeats
    // collapse into one), explains when there is no game to launch.
    Task<> LaunchGameDirectAsync();
    void QueueExternalPlayRequest(std::string_view reason);
    Task<> RunQueuedExternalPlayRequestAsync();
    Task<> NotifyExternalPlayBlockedAsync(std::string title, std::string message, std::string stage);
    bool ExternalPlayQueued() const { return externalPlayQueued_; }

private:
    // Logs an unexpected end of one of these flows started without waiting.
    void StartFlow(Task<> flow, std::string name);
    void StartFlow(Task<bool> flow, std::string name);
    void ApplyLauncherVersionFetched(const std::string& served, bool mandatory);
    void LogLauncherUpdateAvailable(const std::string& served) const;
    Task<> FetchOnPool(std::function<void()> work);
    // The served launcher and game versions, fetched side by side on the pool.
    std::vector<Task<>> ServedVersionFetches(std::optional<std::string>* served, std::int32_t* servedGame);
    std::string LauncherUpdateChannel() const;
    std::string NotifyAddress() const;
    static std::string FetchNotifyAnswer(const std::shared_ptr<HttpClient>& client, const std::string& url,
                                         std::stop_token token);
    void ApplyLauncherDownloadProgress(const DownloadProgress& report);
    bool TryClaim(const std::string& key, std::chrono::system_clock::duration interval) const;
    void ReportInvalidOperation(const std::string& message, std::string_view stage) const;
    // Shows a notice over the main window without waiting for it to close.
    void ShowNotice(const MessageDialogRequest& request) const;
    std::string ExternalPlayFacts() const;

    std::shared_ptr<HttpClient> notifyClient_;
    int launcherUpdateRetryCount_ = 0;
    bool autoUpdateDeferralLogged_ = false;
    bool serverPushDeferralLogged_ = false;
    int launcherDownloadFailureCount_ = 0;
    std::string lastBlockedNoticeKey_;
    bool launcherUpdateAwaitsPlayer_ = false;
    bool launcherAutoUpdateFailed_ = false;
    bool playWithoutUpdateNoticeShown_ = false;
    bool externalPlayQueued_ = false;
    bool externalPlayRunning_ = false;
    std::chrono::system_clock::time_point externalPlayQueuedAt_{};

    // --- Saved accounts, the game launch and the watch of the started clients ---
    struct GameWatch;
    ISavedAccountVault& Vault();
    // The vault's entries as rows, the selected one marked; raises what reading the vault raises.
    void LoadSavedAccountRowsFromVault();
    const SavedAccountRow* FindSavedAccountRow(const QVariant& row) const;
    void SetPlayLoginFrom(const std::optional<SavedAccountEntry>& selected);
    void CloseSavedAccountForm();
    std::optional<AccountModel> PreferredLegacyAccount(const std::vector<AccountModel>& accounts) const;
    AuthLaunchOption FindAuthOption(const std::optional<AccountModel>& account) const;
    bool IsRunningAccount(const std::string& accountId) const;
    Task<> LaunchStepsAsync(std::optional<SavedAccountEntry> account, bool keepLauncherOpen, Guid launchId,
                            std::shared_ptr<LauncherAnalyticsAttempt> attempt,
                            std::shared_ptr<GameLaunchBootstrapContext>& context, bool& watchOwnsContext);
    Task<> ShowLaunchFailureAsync(std::exception_ptr failure);
    Task<bool> EnsureClientIdentityBeforeLaunchAsync(GameLaunchTarget target);
    Task<bool> ApplyGameRouteAsync(GameLaunchTarget target, ServerProfile profile);
    Task<> EnableGameDiscordPresenceOnceAsync(std::filesystem::path gameFolder);
    Task<> ShowLaunchWarningAsync(std::string title, std::string message);
    void RemoveRunningClient(std::int32_t processId);
    void ObserveGameProcessExit(std::shared_ptr<GameWatch> watch);
    void RunGameWatch(GameWatch& watch, std::stop_token stop);
    void OnObservedGameStarted();
    void OnObservedGameExited();
    void StartNetworkProbe(std::string label, int pingCount, bool withTcpCheck);
    std::string LinkServerAddress() const;
    bool ShouldSubmitClientStartupFailure(const GameWatch& watch, std::uint32_t exitCode,
                                          double runtimeSeconds) const;
    void SubmitClientStartupFailure(const std::filesystem::path& executable, std::int32_t processId,
                                    std::uint32_t exitCode, const std::string& summary,
                                    const TelemetryFields& context) const;

    std::shared_ptr<ISavedAccountVault> vault_;
    std::vector<SavedAccountRow> savedAccountRows_;
    bool vaultLoadFailed_ = false;
    std::optional<std::string> editingAccountId_;
    bool suppressAuthSelectionSave_ = false;
    // A release the installed client did not match; the launch's end checks against it.
    std::optional<ChunkManifest> pendingClientCheck_;
    std::vector<RunningGameClient> runningClients_;
    std::shared_ptr<CancellationSource> gameSession_;
    bool mainWindowShownHooked_ = false;
    // Last: each watch's thread stops and is joined before anything it uses goes.
    std::vector<std::jthread> watches_;
};

}  // namespace QuendaLauncher
