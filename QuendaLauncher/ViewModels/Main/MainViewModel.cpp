/*
 * Runs the frame that the main window's operations share: the state, the operation's start and
 * end, its stopwatch and heartbeat, and the probe of the selected game server. A flow calls
 * BeginTransferOperation, works under the source from StartOperationCancellation, and ends with
 * FinishTransferOperation, which returns the state to Idle. Both ends raise generation_, and work
 * posted to the UI thread compares the number it captured with the current one to see whether it
 * is out of date. State may be set from any thread, but its notifications go out on the UI thread.
 */
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// Turns the empty text that stands for "no path chosen" into none, so that the installation
// service is not handed an empty path as if the player had picked it.
std::optional<std::string> ExplicitPath(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

}  // namespace

MainViewModel::MainViewModel(ViewModelContext context, MainViewModelServices services, QObject* parent)
    : ViewModelBase(std::move(context), parent), services_(std::move(services)) {
    // Checked before any timer, command or flow exists, because the destructor does not run for a
    // constructor that throws. Registry is not in the list: its absence is handled where it is
    // used.
    if (!services_.GameUpdates || !services_.Settings || !services_.InstallationStates || !services_.Shell ||
        !services_.ServerStatus || services_.Configuration == nullptr) {
        throw ArgumentError(
            "The main view needs the update engine, the settings, the installation state, the shell, "
            "the server status and the configuration.",
            "services");
    }
    background_ = NewCancellation();
    heartbeat_ = MakeTimer([this] { OnHeartbeat(); });
    // The commands must exist before any state change, since ReevaluateStateCommands uses their
    // pointers without a null test.
    MakeCommands();

    const auto settings = services_.Settings->Settings();
    installPath_ =
        QString::fromStdString(settings ? settings->installPath.value_or(std::string()) : std::string());

    AppConfiguration& configuration = *services_.Configuration;
    const std::string serverUrl = configuration.GameUpdateServer();
    services_.GameUpdates->SetServerUrl(serverUrl);
    services_.GameUpdates->SetGameDirectory(
        services_.InstallationStates->ResolveGamePath(ExplicitPath(installPath_)));
    ReloadInstallationState();
    Logger::Info("MainViewModel init, GameUpdateServerUrl=" + serverUrl);

    // A status here means that no game update server is known. Start-up still goes on, because the
    // launcher's own update check runs regardless.
    if (const auto status = configuration.GameUpdateServersStatus()) {
        SetStatusText(QString::fromStdString(*status));
        Logger::Warning("MainViewModel: CDN unavailable (" + *status +
                        "), but launcher update check will run");
    } else {
        SetStatusText(QStringLiteral("Connecting to server..."));
    }

    StartLauncherUpdateLongPoll();
    RunVersionCheckOnThreadPool();
    LoadLegacyAccounts();

    const auto servers = AvailableServerProfiles();
    // Only a single profile is selected without asking. With none or several, selectedServer_
    // stays empty and the call below merely resets the shown status.
    if (servers.size() == 1) {
        selectedServer_ = servers.front();
    }
    RestartServerStatusProbe(selectedServer_);
    PostToUi([this] { ReloadSavedAccountRows(); });
}

MainViewModel::~MainViewModel() {
    heartbeat_->Stop();
    // Cancelling comes first so that work on the pool can stop early; EndLifetime would otherwise
    // wait for it to run its full course.
    for (const auto& source : {operation_, statusProbe_, background_}) {
        if (source) {
            source->Cancel();
        }
    }
    // The flows' work on the pool uses this object's members: it returns before they go.
    EndLifetime();
}

// --- State ---

void MainViewModel::SetState(LauncherState state) {
    // The exchange stores and compares in one step, so when two threads set the same new state,
    // only one of them goes on to notify.
    if (state_.exchange(state) == state) {
        return;
    }
    if (state != LauncherState::Idle) {
        // A transfer of the player's takes the network and the disk from the advance download.
        if (const auto prefetch = std::atomic_load(&prefetch_); prefetch && !prefetch->IsCancelled()) {
            prefetch->Cancel();
        }
    }
    if (Context().Ui.IsUiThread()) {
        if (state == LauncherState::Idle) {
            OnEnteredIdle();
        }
        RaiseStateNotifications();
        return;
    }
    // The taskbar and the queued play request belong to the UI thread as the notifications do.
    PostToUi([this, idle = state == LauncherState::Idle] {
        // The state may have moved on before this runs. After Idle and then a quick Verifying, the
        // taskbar must not be cleared nor a queued play started; the notifications still go out,
        // as the getters read the current state.
        if (idle && State() == LauncherState::Idle) {
            OnEnteredIdle();
        }
        RaiseStateNotifications();
    });
}

void MainViewModel::OnEnteredIdle() {
    services_.Shell->ClearTaskbarProgress();
    ScheduleQueuedExternalPlayIfReady();
}

// These properties are computed from the state, so no setter announces them. A new property that
// depends on the state needs its signal here, or bound views keep the old value.
void MainViewModel::RaiseStateNotifications() {
    emit stateChanged();
    emit isWorkingChanged();
    emit canStartSavedAccountChanged();
    emit cardActionEnabledChanged();
    emit cardInstallTextChanged();
    emit canCancelChanged();
    emit primaryActionTextChanged();
    emit verifyButtonTextChanged();
    emit isCheckingStateChanged();
    emit hasFileProgressChanged();
    emit progressDetailDisplayChanged();
    NotifyPatcherProperties();
    ReevaluateStateCommands();
}

void MainViewModel::ReevaluateStateCommands() {
    verify_->Reevaluate();
    repair_->Reevaluate();
    primaryAction_->Reevaluate();
    update_->Reevaluate();
    updateLauncher_->Reevaluate();
    checkForUpdates_->Reevaluate();
    pauseTransfer_->Reevaluate();
    resumeTransfer_->Reevaluate();
}

bool MainViewModel::IsTransferPaused() const {
    // The flag counts only while Idle, so a resumed transfer stops showing as paused as soon as
    // the state leaves Idle, even if the flag is still set.
    return transferPaused_ && State() == LauncherState::Idle;
}

void MainViewModel::SetLastOperationFailed(bool failed) {
    if (Store(lastOperationFailed_, failed)) {
        emit primaryActionTextChanged();
        NotifyPatcherProperties();
    }
}

bool MainViewModel::UpdateServersUnavailable() const {
    return services_.Configuration->GameUpdateServersStatus().has_value();
}

// --- Frame of the flows ---

void MainViewModel::BeginTransferOperation(LauncherState state) {
    // Raised before anything else, so that reports and heartbeat switches from the previous
    // operation are already out of date while the values below are reset.
    ++generation_;
    ClearTransferPause();
    lastOperationFailed_ = false;
    phase_ = state == LauncherState::Verifying ? GameInstallationPhase::Verifying
                                               : GameInstallationPhase::Preparing;
    operationStart_ = Context().Timers.Clock().SteadyNow();
    stopwatchRunning_ = true;
    ResetTransferRateTracking();

    SetProgressPercent(0);
    SetFileProgressPercent(0);
    SetProgressText({});
    SetProgressDetailText({});
    ClearTransferFigures();
    // Comes after the resets, so that the notifications of the new state find zeroed figures
    // rather than those of the last operation.
    SetState(state);
    // Leaving Idle has stopped the advance download: what the engine recorded until now (a
    // start-up check, an advance download) is not this operation's failure.
    services_.GameUpdates->ClearLastFailure();
    services_.GameUpdates->ClearLastError();
    RaiseDownloadSourceNotifications();
    NotifyPatcherProperties();
    SetProgressHeartbeatEnabled(true);
}

void MainViewModel::ClearTransferFigures() {
    SetActivePeers(0);
    SetActiveSeeds(0);
    SetDownloadingFromServer(false);
    SetDownloadSpeed({});
    SetWriteSpeed({});
    SetEtaText({});
}

void MainViewModel::FinishTransferOperation(bool resetText, bool resetPercent, bool resetFilePercent,
                                            bool startLauncherUpdate) {
    // Makes the operation's late work stale: if Begin moved the number from 4 to 5, this makes it
    // 6, and whatever was posted with 5 no longer matches.
    ++generation_;
    // The end time is taken once; a second call without a new Begin leaves the measured duration
    // alone.
    if (stopwatchRunning_) {
        operationEnd_ = Context().Timers.Clock().SteadyNow();
        stopwatchRunning_ = false;
    }
    SetProgressHeartbeatEnabled(false);
    ResetTransferRateTracking();
    phase_.reset();

    SetProgressDetailText({});
    SetState(LauncherState::Idle);
    if (resetText) {
        SetProgressText({});
    }
    if (resetPercent) {
        SetProgressPercent(0);
    }
    if (resetFilePercent) {
        SetFileProgressPercent(0);
    }
    ClearTransferFigures();
    RaiseDownloadSourceNotifications();
    NotifyPatcherProperties();

    // SetState asked these two commands while operation_ was still set, so they are asked again
    // now that it is gone.
    operation_.reset();
    pauseTransfer_->Reevaluate();
    resumeTransfer_->Reevaluate();

    if (startLauncherUpdate && launcherUpdateAvailable_) {
        PostToUi([this] { StartWaitingLauncherUpdate(); });
    }
}

// The flow should keep the returned pointer: FinishTransferOperation drops operation_, and the
// flow may still need to ask whether its own source was cancelled. An earlier source is replaced
// here without being cancelled.
std::shared_ptr<CancellationSource> MainViewModel::StartOperationCancellation() {
    operation_ = NewCancellation();
    return operation_;
}

void MainViewModel::SetPrefetchCancellation(std::shared_ptr<CancellationSource> prefetch) {
    std::atomic_store(&prefetch_, std::move(prefetch));
}

std::chrono::steady_clock::duration MainViewModel::OperationElapsed() const {
    // The default time point means that no operation has begun yet, which gives zero. Otherwise an
    // operation begun at 10 s and finished at 14.2 s gives 4.2 s however much later it is asked,
    // while a running one is measured up to now.
    if (operationStart_ == std::chrono::steady_clock::time_point{}) {
        return {};
    }
    const auto end = stopwatchRunning_ ? Context().Timers.Clock().SteadyNow() : operationEnd_;
    return end - operationStart_;
}

void MainViewModel::SetProgressHeartbeatEnabled(bool enabled) {
    // Taken at the time of the call, not when the posted work runs; the difference between the two
    // is what ApplyHeartbeatSwitch looks for.
    const std::uint32_t generation = generation_.load();
    if (Context().Ui.IsUiThread()) {
        ApplyHeartbeatSwitch(enabled, generation);
    } else {
        PostToUi([this, enabled, generation] { ApplyHeartbeatSwitch(enabled, generation); });
    }
}

void MainViewModel::ApplyHeartbeatSwitch(bool enabled, std::uint32_t generation) {
    // Without this test, a start posted during operation 5 could run after its end had raised the
    // number to 6, and the timer would tick on with no operation behind it.
    if (generation != generation_.load()) {
        return;
    }
    if (enabled) {
        heartbeat_->Start(HeartbeatInterval, true);
    } else {
        heartbeat_->Stop();
    }
}

bool MainViewModel::IsHeartbeatRunning() const {
    return heartbeat_->IsActive();
}

// Raised on the timer so that views read these texts again even when no progress report has come
// in.
void MainViewModel::OnHeartbeat() {
    emit patcherEtaTextChanged();
    emit patcherActivityTextChanged();
    emit patcherTaskIconChanged();
    emit patcherRecentFilesTextChanged();
}

void MainViewModel::TryEnsureDefaultSystemSettings(const std::filesystem::path& gameFolder,
                                                   bool smartDefault) const {
    // Kept in a local string because the callee takes a view of it, which must stay valid for the
    // whole call.
    const std::string profile =
        services_.Configuration != nullptr ? services_.Configuration->ActiveProfileId() : std::string();
    DefaultClientSettings::TryEnsureDefaultSystemSettings(gameFolder, smartDefault, profile,
                                                          services_.Screen);
}

void MainViewModel::ReloadInstallationState() {
    ApplyInstallationState(services_.InstallationStates->LoadState(ExplicitPath(installPath_)));
}

void MainViewModel::ApplyInstallationState(const GameInstallationState& state) {
    SetIsGameInstalled(state.IsInstalled);
    SetLocalVersion(state.Version);
    SetHasCanonicalGameManifest(state.HasCanonicalManifest);
}

// Raised as one block, without checking which values changed, because they draw on several fields,
// among them the state, the pause flag and the failure flag. Callers change the fields first and
// then call this.
void MainViewModel::NotifyPatcherProperties() {
    emit isTransferPausedChanged();
    emit isReadyToPlayChanged();
    emit isCheckStageActiveChanged();
    emit isDownloadStageActiveChanged();
    emit isInstallStageActiveChanged();
    emit isVerifyStageActiveChanged();
    emit showPatcherPipelineChanged();
    emit showPatcherMetricsChanged();
    emit showPatcherReadySummaryChanged();
    emit patcherProgressValueChanged();
    emit patcherProgressTextChanged();
    emit patcherOperationTextChanged();
    emit isPatcherIndeterminateChanged();
    emit patcherActivityTextChanged();
    emit patcherTaskIconChanged();
    emit patcherRecentFilesTextChanged();
    emit patcherCurrentItemTextChanged();
    emit patcherAmountTextChanged();
    emit readyClientVersionTextChanged();
    emit readyClientStatusTextChanged();
    emit patcherSpeedTextChanged();
    emit patcherEtaTextChanged();
    emit patcherEtaLabelChanged();
    emit showPauseActionChanged();
    emit showResumeActionChanged();
    emit showCancelActionChanged();
    emit showBusyPrimaryActionChanged();
    emit showIdlePrimaryActionChanged();
    emit pauseTransferTextChanged();
    emit resumeTransferTextChanged();
}

void MainViewModel::RaiseDownloadSourceNotifications() {
    emit downloadSourceTextChanged();
    emit hasDownloadSourceChanged();
}

void MainViewModel::CancelAllOperations() {
    // Makes progress reports and heartbeat switches still on their way stale. The state and the
    // source pointers are left as they are.
    ++generation_;
    heartbeat_->Stop();
    for (const auto& source : {operation_, statusProbe_, background_}) {
        if (source && !source->IsCancelled()) {
            source->Cancel();
        }
    }
    services_.Shell->ClearTaskbarProgress();
}

// --- Servers ---

std::vector<ServerProfile> MainViewModel::AvailableServerProfiles() const {
    // The registry is fetched anew on each call, so a changed server list shows without a restart;
    // with no registry source, a default one is used.
    const LauncherRegistry registry = services_.Registry ? services_.Registry() : LauncherRegistry();
    return registry.SelectableProfiles();
}

void MainViewModel::NotifyServerListChanged() {
    emit availableServersChanged();
    emit hasMultipleServersChanged();
    emit showBackButtonChanged();
}

void MainViewModel::RestartServerStatusProbe(const std::optional<ServerProfile>& server) {
    if (statusProbe_) {
        if (!statusProbe_->IsCancelled()) {
            statusProbe_->Cancel();
        }
        statusProbe_.reset();
    }
    // Puts the view back to "checking" until the new probe answers. It is posted before that probe
    // is submitted, so that it does not wipe out the probe's first answer. It also applies when
    // there is no server to probe.
    PostToUi([this] { SetHasLinkServerStatus(false); });
    if (!server || server->GameServerAddress.empty()) {
        return;
    }
    // Tied to the background source, so background_ must be made before the first call.
    statusProbe_ = std::make_shared<CancellationSource>(background_->Token());
    const std::stop_token token = statusProbe_->Token();
    // The job on the pool gets its own copies of what it needs and does not read this object's
    // members. Only the callback holds this, and it touches it on the UI thread after checking
    // that the object is alive.
    const auto status = services_.ServerStatus;
    const auto lifetime = Lifetime();
    const Dispatcher::Handle ui = Context().Ui.GetHandle();
    auto onChange = [this, lifetime, ui](bool online) {
        ui.Post([this, lifetime, online] {
            if (lifetime->IsAlive()) {
                // The value goes before the flag that reveals it. The other way round, a first
                // answer of "online" would briefly show as offline, because ShowServerOffline is
                // true once a status exists and the online value is still false.
                SetIsLinkServerOnline(online);
                SetHasLinkServerStatus(true);
            }
        });
    };
    (void)Context().Pool.Submit([status, profile = *server, onChange = std::move(onChange), token] {
        // The submitted job's result is discarded, so a failure has to be logged here or it would
        // go unnoticed.
        try {
            status->Start(profile, onChange, token);
        } catch (const CancelledError&) {
            // The probe was replaced or the window closed.
        } catch (const std::exception& failure) {
            Logger::Warning(std::string("ServerStatus: the probe ended: ") + failure.what());
        }
    });
}

}  // namespace QuendaLauncher
