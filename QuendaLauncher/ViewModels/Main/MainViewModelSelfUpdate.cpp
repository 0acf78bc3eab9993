// The launcher's own update run, the notices about an update that did not happen, and the game
// operation that is carried over the launcher's restart in the settings.

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SmartAppControlState.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Main/ProgressTexts.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// Text made only of the four listed characters gives an empty string, which is how a blank saved
// operation name comes to count as none. Once a first character is found, the search from the end
// must find one too, so the length cannot go wrong: for " verify" followed by a newline, first is
// 1, last is 6, and the six characters "verify" remain.
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Whole seconds since the Unix epoch, with the fraction dropped. The save and the age check of the
// pending operation both go through here, so their difference is in seconds.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

constexpr std::chrono::hours OneDay{24};

}  // namespace

// --- Entry points ---

Task<> MainViewModel::UpdateLauncherAsync() {
    // A request of the player lifts the block that an earlier folder access or install failure
    // left behind; without this, later automatic attempts would go on being skipped.
    launcherUpdateAwaitsPlayer_ = false;
    (void)co_await UpdateLauncherCoreAsync(false);
}

// Runs the update as a player's attempt, so a failed download or install brings up the window and
// an error dialog. It saves no pending operation; only AutoUpdateLauncherAsync does that.
void MainViewModel::StartWaitingLauncherUpdate() {
    autoUpdateDeferralLogged_ = false;
    launcherUpdateAwaitsPlayer_ = false;
    StartFlow(UpdateLauncherCoreAsync(false), "The launcher update after an operation");
}

// The automatic update comes first, and the game is launched only if that update did not take
// over. The state is read again after the await, since other work may have begun in the meantime.
Task<> MainViewModel::AutoUpdateAtStartAsync() {
    const bool handedOver = co_await AutoUpdateLauncherAsync(PendingForAutomaticUpdate);
    const bool startedWithPlay = services_.StartedWithPlay && services_.StartedWithPlay();
    if (handedOver || !startedWithPlay || State() != LauncherState::Idle || !isGameInstalled_) {
        co_return;
    }
    // A mandatory update that the game's pending work needs keeps the game from starting.
    if (launcherUpdateAvailable_ && IsBelowMinimumLauncherVersion() &&
        (NeedsLegacyManifestMigration() || HasUpdates())) {
        co_return;
    }
    // A record left in the settings could be resumed at a later start, so it is cleared before the
    // game is launched.
    co_await ClearPendingOperationAfterLauncherUpdateAsync();
    NotifyPlayWithoutLauncherUpdate();
    co_await LaunchSelectedOrManualAsync();
}

// Gives true only when the update was applied and the restart is under way. False covers a skipped
// attempt as well as a failed one.
Task<bool> MainViewModel::AutoUpdateLauncherAsync(int reason) {
    if (launcherUpdateAwaitsPlayer_) {
        Logger::Info(
            "Launcher auto-update skipped: waiting for the player to retry after a folder access or install "
            "failure");
        co_return false;
    }
    // The record must be in the settings before the update runs, because a successful run ends by
    // requesting the shutdown of this process.
    co_await SavePendingOperationForLauncherUpdateAsync(reason);
    co_return co_await UpdateLauncherCoreAsync(true);
}

// --- The run ---

void MainViewModel::ApplyLauncherDownloadProgress(const DownloadProgress& report) {
    // Without a known total there is no percentage or remaining time to work out, so the texts and
    // bars stay as they are. This also keeps the division below from dividing by zero.
    if (report.TotalBytes <= 0) {
        return;
    }
    // Multiplying before dividing matters with integers: 50 of 200 bytes gives 5000 / 200 = 25,
    // while 50 / 200 first would give 0. The result is rounded down, so 1999 of 2000 bytes still
    // shows 99.
    const auto percent = static_cast<int>(report.BytesDownloaded * 100 / report.TotalBytes);
    SetProgressPercent(percent);
    SetFileProgressPercent(percent);
    SetProgressText(QString::fromStdString(ByteSizeFormatter::Format(report.BytesDownloaded) + " / " +
                                           ByteSizeFormatter::Format(report.TotalBytes)));
    DualProgress sample;
    sample.TransferredBytes = report.BytesDownloaded;
    sample.TotalBytes = report.TotalBytes;
    sample.RemainingBytes = report.TotalBytes - report.BytesDownloaded;
    // The steady clock keeps the measured rate independent of changes to the system time.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         Context().Timers.Clock().SteadyNow().time_since_epoch())
                         .count();
    const bool measured = rates_.Update(sample, now);
    const double speed = rates_.SmoothedSpeed();
    // The speed text stays empty until the tracker has a measurement, and also below one byte per
    // second.
    SetDownloadSpeed(measured && speed >= 1
                         ? QString::fromStdString(
                               "DL " + ByteSizeFormatter::Format(static_cast<std::int64_t>(speed)) + "/s")
                         : QString());
    const bool complete = report.BytesDownloaded >= report.TotalBytes;
    // The time left is the remaining bytes over the smoothed speed: 60,000,000 bytes at 2,000,000
    // per second gives 30 seconds. The test for a speed above zero guards the division, and a
    // finished download shows no time.
    SetEtaText(measured && speed > 0 && !complete
                   ? QString::fromStdString(ProgressTexts::FormatTimeLeft(
                         static_cast<double>(report.TotalBytes - report.BytesDownloaded) / speed))
                   : QString());
}

// Runs one attempt from the access check to the handover, and returns true only if the update was
// applied. The automatic flag changes nothing but the log line and whether failures open a dialog.
// Past the guard, failures and standard exceptions alike reach the common ending that returns the
// state to Idle.
Task<bool> MainViewModel::UpdateLauncherCoreAsync(bool automatic) {
    if (State() != LauncherState::Idle || !launcherUpdateAvailable_ || !services_.LauncherUpdates) {
        co_return false;
    }
    // The local copy keeps the service alive across the awaits and inside the work sent to the
    // pool.
    const std::shared_ptr<ILauncherUpdateService> launcher = services_.LauncherUpdates;
    bool success = false;
    // The state changes before the first await, so a second call made while this one is suspended
    // fails the Idle test and returns false.
    SetState(LauncherState::UpdatingLauncher);
    Logger::Info(std::string("Launcher update attempt (") + (automatic ? "automatic" : "player") +
                 "): " + launcher->CurrentVersion() + " -> " + serverLauncherVersion_.toStdString());
    // Set in advance, so that a refused or throwing access check leaves automatic attempts
    // blocked. It is cleared once access is granted; a failed download therefore leaves them
    // allowed, while a failed install sets it again.
    launcherUpdateAwaitsPlayer_ = true;

    std::exception_ptr failure;
    try {
        if (!co_await EnsureInstallationAccessAsync({}, true)) {
            Logger::Warning("Launcher update stopped: the launcher folder is not writable");
        } else {
            launcherUpdateAwaitsPlayer_ = false;
            operationStart_ = Context().Timers.Clock().SteadyNow();
            stopwatchRunning_ = true;
            ResetTransferRateTracking();
            const auto downloadStart = Context().Timers.Clock().SteadyNow();
            SetStatusText(QStringLiteral("Downloading launcher update..."));
            SetProgressPercent(0);
            SetFileProgressPercent(0);
            SetDownloadSpeed({});
            SetWriteSpeed({});
            SetEtaText({});

            // A report can arrive after the run, or the view model itself, has ended. The lifetime
            // is tested first because State() already reads the view model; the state test then
            // drops reports that come too late for this run.
            const auto lifetime = Lifetime();
            auto progress = std::make_shared<ThrottledProgress<DownloadProgress>>(
                Context().Ui, Context().Timers, [this, lifetime](DownloadProgress report) {
                    if (lifetime->IsAlive() && State() == LauncherState::UpdatingLauncher) {
                        ApplyLauncherDownloadProgress(report);
                    }
                });
            // The launcher's own download is not stopped by the player's Cancel.
            auto download = [launcher, progress] { return launcher->DownloadUpdate(progress.get(), {}); };
            // The callable owns both the service and the progress object, so the raw progress
            // pointer handed to DownloadUpdate stays valid for the whole call.
            const bool downloaded = co_await OnPool(std::move(download));
            progress->Dispose();

            if (!downloaded) {
                // A missing error and an empty one are treated alike, so the player never gets a
                // blank message.
                const std::string message = launcher->LastError().value_or(std::string()).empty()
                                                ? std::string("Failed to download launcher update")
                                                : *launcher->LastError();
                const int count = ++launcherDownloadFailureCount_;
                SetStatusText(QString::fromStdString(message));
                Logger::Warning("Launcher update download failed (" + std::to_string(count) +
                                "): " + message + "; will retry automatically");
                if (!automatic) {
                    RevealMainWindow();
                    co_await ShowErrorAsync(message);
                }
                // Repeated failures are reported at most once an hour when marks are available;
                // the status text and the log line above appear for each of them.
                if (TryClaim("report:launcher-update-download", std::chrono::hours(1))) {
                    ReportInvalidOperation(message, "launcher-update-download");
                }
            } else {
                SetStatusText(QString::fromStdString(
                    "Installing update... (" +
                    FormatElapsed(Context().Timers.Clock().SteadyNow() - downloadStart) + ")"));
                Logger::Info("Launcher update downloaded, applying self-update");
                auto apply = [launcher] { return launcher->ApplyUpdateAndRestart(); };
                const bool applied = co_await OnPool(std::move(apply));
                // The error text also selects the branch: a block by Windows is recognised by
                // equality with BlockedNewVersion(), so the service has to set exactly that text.
                const std::string lastError = launcher->LastError().value_or(std::string());
                if (applied) {
                    success = true;
                    // The updater waits for this process to end before it replaces its files.
                    if (services_.RequestShutdown) {
                        services_.RequestShutdown();
                    }
                } else if (lastError == LauncherUpdateTexts::BlockedNewVersion()) {
                    // A blocked version is withdrawn instead of being left for a retry. With the
                    // flag off, the guard at the top refuses further runs, and a saved pending
                    // operation may be resumed without the update.
                    SetLauncherUpdateAvailable(false);
                    SetStatusText(QString::fromStdString(lastError));
                    NotifyLauncherUpdateBlocked(serverLauncherVersion_.isEmpty()
                                                    ? std::string("?")
                                                    : serverLauncherVersion_.toStdString());
                } else {
                    // An install failure stops automatic attempts until UpdateLauncherAsync or
                    // StartWaitingLauncherUpdate clears the flag.
                    launcherUpdateAwaitsPlayer_ = true;
                    const std::string message = lastError.empty()
                                                    ? std::string("Launcher update could not be installed.")
                                                    : lastError;
                    SetStatusText(QString::fromStdString(message));
                    Logger::Warning(message);
                    if (!automatic) {
                        RevealMainWindow();
                        co_await ShowErrorAsync(message);
                    }
                    ReportInvalidOperation("ApplyUpdateAndRestart returned false", "launcher-update-apply");
                }
            }
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // An exception ends up in the log and the status text only. Unlike the failure branches above,
    // it opens no dialog here, even when the player started the run.
    if (failure) {
        Logger::Error("Launcher update failed", ExceptionObject(failure));
        SetStatusText(QString::fromStdString(DescribeError(failure)));
    }

    if (!success) {
        // Despite its name, this is set after player-started runs too, and also when the update
        // was blocked or the folder was not writable.
        launcherAutoUpdateFailed_ = true;
    }
    // The stopwatch was never started if the access check failed, and the end time is then left
    // alone.
    if (stopwatchRunning_) {
        operationEnd_ = Context().Timers.Clock().SteadyNow();
        stopwatchRunning_ = false;
    }
    ResetTransferRateTracking();
    // Callers test for Idle right after this run, so the state must be back before returning. The
    // status text is deliberately not cleared with the others: it still carries the failure
    // message.
    SetState(LauncherState::Idle);
    SetProgressText({});
    SetDownloadSpeed({});
    SetEtaText({});
    co_return success;
}

// --- Notices ---

bool MainViewModel::TryClaim(const std::string& key, std::chrono::system_clock::duration interval) const {
    // Without marks nothing is limited, and each call may go ahead.
    if (!services_.Marks) {
        return true;
    }
    return services_.Marks->TryClaim(key, interval, Context().Timers.Clock().UtcNow());
}

// The error object is only built to carry the message and is not thrown, so callers continue
// normally.
void MainViewModel::ReportInvalidOperation(const std::string& message, std::string_view stage) const {
    if (services_.ErrorReporting) {
        (void)services_.ErrorReporting->Report(std::make_exception_ptr(InvalidOperationError(message)),
                                               stage);
    }
}

// Does not wait for an answer and ignores the result, so callers go on while the notice is open.
// ShowErrorAsync, in contrast, is awaited.
void MainViewModel::ShowNotice(const MessageDialogRequest& request) const {
    if (services_.Dialogs) {
        services_.Dialogs->Show(request, services_.Shell->VisibleMainWindow(), [](MessageDialogResult) {});
    } else {
        Logger::Warning("Notice not shown, the main view has no message dialog: " + request.Message);
    }
}

// Repeats are held back twice: the remembered key stops the same build within this view model, and
// the marks apply the longer intervals. Version 2.4.0 with build id abc gives the key "2.4.0+abc",
// so another build of the same version counts as new; without a build id the key is "2.4.0+".
void MainViewModel::NotifyLauncherUpdateBlocked(const std::string& servedVersion) {
    const std::string key =
        servedVersion + "+" +
        (services_.LauncherUpdates ? services_.LauncherUpdates->ServerBuildId().value_or(std::string())
                                   : std::string());
    if (key == lastBlockedNoticeKey_) {
        return;
    }
    lastBlockedNoticeKey_ = key;
    if (TryClaim("report:launcher-update-blocked:" + key, OneDay)) {
        const std::string running =
            services_.LauncherUpdates ? services_.LauncherUpdates->CurrentVersion() : std::string();
        ReportInvalidOperation("Launcher update " + key + " blocked by Windows; staying on " + running +
                                   "; Smart App Control: " + SmartAppControlState::Read().value_or("n/a"),
                               "launcher-update-blocked");
    }
    // The report and the notice claim different keys, so neither uses up the other's turn: for one
    // build, a report may go out daily but the player is told once in 30 days.
    if (TryClaim("notice:launcher-update-blocked:" + key, OneDay * 30)) {
        ShowNotice({"Windows blocked the launcher update", LauncherUpdateTexts::BlockedNewVersion(),
                    MessageDialogKind::Info, MessageDialogButtons::Ok});
    }
}

void MainViewModel::NotifyPlayWithoutLauncherUpdate() {
    if (!launcherUpdateAvailable_) {
        return;
    }
    const std::string running =
        services_.LauncherUpdates ? services_.LauncherUpdates->CurrentVersion() : std::string();
    Logger::Warning("Play continues without the launcher update: " + running + " -> " +
                    serverLauncherVersion_.toStdString() + "; retry at the next start");
    // The warning above is logged on each call, but the dialog appears once per view model.
    if (playWithoutUpdateNoticeShown_) {
        return;
    }
    playWithoutUpdateNoticeShown_ = true;
    ShowNotice({"Launcher update failed",
                "The launcher could not update itself. The game starts anyway, and the launcher will try "
                "again at the next start.",
                MessageDialogKind::Info, MessageDialogButtons::Ok});
}

// --- The pending operation ---

std::optional<std::string> MainViewModel::GetPendingOperationForLauncherUpdate(int reason) const {
    // An operation already running decides the name, whatever the reason passed in. The names
    // returned here must match those in the table of TryStartPendingOperationAfterLauncherUpdate,
    // or the operation is dropped after the restart.
    switch (State()) {
        case LauncherState::Updating:
            return "update";
        case LauncherState::Downloading:
        case LauncherState::Installing:
            return "download";
        case LauncherState::Verifying:
            return NeedsLegacyManifestMigration() ? "legacy-manifest-migration" : "verify";
        case LauncherState::Repairing:
            return "repair";
        default:
            break;
    }
    const bool needsDownload = !isGameInstalled_;
    // The order sets the priority when several apply: an installed game that has both corrupted
    // files and updates gives "repair", not "update".
    if (reason == PendingForPrimaryAction) {
        if (needsDownload) {
            return "download";
        }
        if (NeedsLegacyManifestMigration()) {
            return "legacy-manifest-migration";
        }
        if (!corruptedFiles_.empty()) {
            return "repair";
        }
        if (HasUpdates()) {
            return "update";
        }
    }
    // An automatic update carries over only a missing installation. An installed game with updates
    // yields nothing here, while the same game gives "update" for the primary action.
    if (reason == PendingForAutomaticUpdate && needsDownload && HasUpdates()) {
        return "download";
    }
    return std::nullopt;
}

Task<> MainViewModel::SavePendingOperationForLauncherUpdateAsync(int reason) {
    const std::optional<std::string> name = GetPendingOperationForLauncherUpdate(reason);
    // With nothing to carry over, a record saved earlier stays untouched.
    if (!name || name->empty()) {
        co_return;
    }
    // The path and time are taken here, so the work on the pool uses its own copies and does not
    // read the view model.
    const std::string path = installPath_.toStdString();
    const std::int64_t now = UnixSeconds(Context().Timers.Clock().UtcNow());
    const std::shared_ptr<ISettingsService> settings = services_.Settings;
    auto save = [settings, name = *name, path, now] {
        settings->UpdateSettings([&](SettingsModel& model) {
            model.pendingOperationAfterLauncherUpdate = name;
            model.pendingOperationAfterLauncherUpdateAt = now;
            model.pendingOperationInstallPath = path;
            // A blank path is recorded with the operation but must not overwrite the install
            // folder already in the settings.
            if (!IsBlank(path)) {
                model.installPath = path;
            }
        });
    };
    try {
        co_await OnPool(std::move(save));
        Logger::Info("Saved pending operation after launcher update: " + *name);
    } catch (const std::exception& error) {
        // A failed save does not stop the update; only the automatic resumption is lost.
        Logger::Warning(std::string("Failed to save pending operation after launcher update: ") +
                        error.what());
    }
}

Task<> MainViewModel::ClearPendingOperationAfterLauncherUpdateAsync() {
    const std::shared_ptr<ISettingsService> settings = services_.Settings;
    auto clear = [settings] {
        settings->UpdateSettings([](SettingsModel& model) {
            model.pendingOperationAfterLauncherUpdate = std::string();
            model.pendingOperationAfterLauncherUpdateAt = 0;
            model.pendingOperationInstallPath = std::string();
        });
    };
    try {
        co_await OnPool(std::move(clear));
    } catch (const std::exception& error) {
        Logger::Warning(std::string("Failed to clear pending operation after launcher update: ") +
                        error.what());
    }
}

// Returns true only if a resumed operation was started. While a launcher update is still available
// the record is left in place, so it can be picked up once that update is done.
bool MainViewModel::TryStartPendingOperationAfterLauncherUpdate() {
    if (State() != LauncherState::Idle || launcherUpdateAvailable_) {
        return false;
    }
    const auto settings = services_.Settings->Settings();
    if (!settings) {
        return false;
    }
    const std::string name = Trimmed(settings->pendingOperationAfterLauncherUpdate.value_or(std::string()));
    if (name.empty()) {
        return false;
    }
    const std::int64_t savedAt = settings->pendingOperationAfterLauncherUpdateAt;
    const std::int64_t now = UnixSeconds(Context().Timers.Clock().UtcNow());
    // A record without a time counts as stale. An age exactly equal to the limit is still
    // accepted.
    if (savedAt <= 0 || now - savedAt > PendingOperationLifetimeSeconds) {
        Logger::Info("Dropping stale pending operation after launcher update: " + name);
        StartFlow(ClearPendingOperationAfterLauncherUpdateAsync(), "Clearing the pending operation");
        return false;
    }
    const std::string path = settings->pendingOperationInstallPath.value_or(std::string());
    // The operation goes on in the folder it was saved for; a blank one keeps the current folder.
    if (!IsBlank(path)) {
        SetInstallPath(QString::fromStdString(path));
    }
    services_.GameUpdates->SetGameDirectory(services_.InstallationStates->ResolveGamePath(
        installPath_.isEmpty() ? std::nullopt : std::optional<std::string>(installPath_.toStdString())));
    Logger::Info("Resuming pending operation after launcher update: " + name);
    // Clearing starts before the choice below, so the record is used up even if the operation no
    // longer applies, and is not offered again at each start. The local name keeps its value.
    StartFlow(ClearPendingOperationAfterLauncherUpdateAsync(), "Clearing the pending operation");

    struct Resumption {
        const char* Name;
        bool Applies;
        const char* Status;
        Task<> (MainViewModel::*Flow)();
    };
    // Each condition is evaluated once, against the present state and not the one at the time of
    // saving. A saved "update" whose HasUpdates() is now false matches by name but does not apply,
    // so the loop ends without starting anything.
    const Resumption resumptions[] = {
        {"download", !isGameInstalled_, "Resuming interrupted installation...",
         &MainViewModel::DownloadAsync},
        {"update", HasUpdates(), "Resuming interrupted update...", &MainViewModel::UpdateAsync},
        {"legacy-manifest-migration", NeedsLegacyManifestMigration(), "Resuming interrupted client check...",
         &MainViewModel::MigrateLegacyClientAsync},
        {"repair", isGameInstalled_, "Resuming interrupted repair...",
         &MainViewModel::ResumeRepairAfterLauncherUpdateAsync},
        {"verify", CanVerify(), "Resuming interrupted check...", &MainViewModel::VerifyAsync},
    };
    for (const auto& resumption : resumptions) {
        if (name == resumption.Name && resumption.Applies) {
            SetStatusText(QString::fromUtf8(resumption.Status));
            StartFlow((this->*resumption.Flow)(), "The resumed " + name);
            return true;
        }
    }
    Logger::Info("Pending operation after launcher update is no longer applicable: " + name);
    return false;
}

}  // namespace QuendaLauncher
