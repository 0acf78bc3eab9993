// The player's check and repair of the game files, the repair before play and after a launcher
// update, the move of an older patcher's client under the launcher, and the uninstall.
//
// A flow's failure is the player's own stop only when its operation's stop source was triggered
// (IsOperationCancellation); a cancellation or time-out inside a service is a failure with its
// code. The installed release is recorded through RecordInstalledRelease, so a record that could
// not be written ends the flow as a failure instead of a success.

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/GameUninstaller.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// The status line names at most this many mismatched files and MoreSuffix counts the rest. With 7
// mismatches the player sees five names followed by " +2 more".
constexpr std::size_t StatusSampleRows = 5;
// The log gets a longer sample than the status line, but still a bounded one; the log texts state
// the full count beside it.
constexpr std::size_t LogSampleRows = 20;

// An empty path becomes nullopt, so ResolveGamePath is told that no folder was given instead of
// receiving an empty string as if it were one.
std::optional<std::string> ExplicitGamePath(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

// A manifest with an empty build id counts as having none: RecordTarget then passes nullopt on,
// and BuildIdText prints "?".
std::optional<std::string> BuildIdOf(const ChunkManifest& manifest) {
    if (manifest.BuildId().empty()) {
        return std::nullopt;
    }
    return std::string(manifest.BuildId());
}

std::string BuildIdText(const ChunkManifest& manifest) {
    return BuildIdOf(manifest).value_or("?");
}

// The first rows as the status line and the log show them, joined with ", ".
std::string JoinDisplayed(const std::vector<FileHashInfo>& rows, std::size_t count) {
    std::string text;
    // The loop ends at whichever comes first, the end of the rows or the count, so a short list is
    // shown whole and an empty one gives an empty string.
    for (std::size_t i = 0; i < rows.size() && i < count; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += MainViewModel::FormatCorruptedFileDisplay(rows[i]);
    }
    return text;
}

// Belongs after JoinDisplayed called with StatusSampleRows, since it subtracts that same constant.
// Exactly five rows give no suffix, and the early return also keeps the unsigned subtraction from
// wrapping round on shorter lists.
std::string MoreSuffix(const std::vector<FileHashInfo>& rows) {
    if (rows.size() <= StatusSampleRows) {
        return {};
    }
    return fmt::format(" +{} more", rows.size() - StatusSampleRows);
}

// Turns a missing integrity service into an exception with a readable text, so the flows need no
// test of their own. HealStaleArchivesIfNeededAsync does not come through here for its question;
// it tests the pointer itself and lets the launch go on.
std::shared_ptr<IGameIntegrityService> RequireIntegrity(
    const std::shared_ptr<IGameIntegrityService>& integrity) {
    if (!integrity) {
        throw InvalidOperationError("The game files cannot be checked: no integrity check is available.");
    }
    return integrity;
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// The installation's game folder, with the engine pointed at it.
std::filesystem::path PointEngineAtGameFolder(const MainViewModelServices& services,
                                              const QString& installPath) {
    std::filesystem::path gamePath =
        services.InstallationStates->ResolveGamePath(ExplicitGamePath(installPath));
    // Every flow that checks or repairs does this before its BeginTransferOperation, so the update
    // engine already has the folder when the target manifest is asked for.
    services.GameUpdates->SetGameDirectory(gamePath);
    return gamePath;
}

// The engine's check of the folder against the target, as work for the pool.
std::function<std::vector<FileHashInfo>()> VerifyWork(const std::shared_ptr<IGameIntegrityService>& engine,
                                                      std::shared_ptr<IProgress<DualProgress>> progress,
                                                      std::stop_token token, ChunkManifest target,
                                                      bool fullCheck) {
    // RequireIntegrity runs while the closure is being built, not on the pool, so a missing
    // service throws inside the caller's try block. The target is captured by value because the
    // options carry only its address: that address points into the closure and stays valid for as
    // long as the closure runs.
    return [integrity = RequireIntegrity(engine), progress, token, target, fullCheck] {
        return integrity->Verify(GameVerifyOptions{&target, fullCheck}, progress.get(), token);
    };
}

// The engine's repair of the known mismatches to the target, as work for the pool.
std::function<void()> RepairWork(const std::shared_ptr<IGameIntegrityService>& engine,
                                 std::shared_ptr<IProgress<DualProgress>> progress, std::stop_token token,
                                 ChunkManifest target, std::vector<FileHashInfo> known) {
    // The list of mismatches is captured by value like the target, since the options point at
    // both. The pool therefore reads its own copy, and a change to the view model's list cannot
    // reach it during the repair.
    return [integrity = RequireIntegrity(engine), progress, token, target, known] {
        integrity->Repair(GameRepairOptions{&target, &known}, progress.get(), token);
    };
}

// Version, file count, size and build id all come from the one manifest the folder was checked or
// repaired against, so the record cannot mix two releases. Call it only once the folder matches
// that manifest.
void RecordTarget(MainViewModel& model, const ChunkManifest& target) {
    model.RecordInstalledRelease(target.Version(), target.totalFiles, target.totalSize, BuildIdOf(target));
}

// A sync is a repair whose target is newer than the installed version, and its text names the
// version instead of the row count. With local version 41 and target 42 it reads "Synchronizing to
// current client v42..."; with both at 42 and three rows it reads "Repairing 3 file(s)...".
std::string RepairStartText(bool sync, const ChunkManifest& target, std::size_t rows) {
    return sync ? fmt::format("Synchronizing to current client v{}...", target.Version())
                : fmt::format("Repairing {} file(s)...", rows);
}

std::string RepairDoneText(bool sync, const std::string& elapsed) {
    return fmt::format("{} ({})", sync ? "Synchronization completed!" : "Repair completed!", elapsed);
}

}  // namespace

// The check repairs nothing. It leaves its mismatches in the corrupted list, which RepairAsync
// later works from, and it writes an installation record in one case only: a legacy client that
// turns out to match the target.
Task<> MainViewModel::VerifyAsync() {
    // Both tests are needed, because an uninstall runs under its own flag and leaves State() at
    // Idle.
    if (State() != LauncherState::Idle || uninstalling_) {
        co_return;
    }
    const std::filesystem::path gamePath = PointEngineAtGameFolder(services_, installPath_);
    // Read once before the first suspension, so the whole run, including the choice of texts after
    // the record is written, goes by one answer.
    const bool legacy = NeedsLegacyManifestMigration();

    BeginTransferOperation(LauncherState::Verifying);
    // The operation stays in scope beyond the try block because IsOperationCancellation needs it
    // afterwards to tell the player's stop from a time-out inside a service.
    const auto operation = StartOperationCancellation();
    const std::stop_token token = operation->Token();
    std::exception_ptr failure;
    try {
        // A refusal is not a failure: the body is skipped without an exception and control goes
        // straight to FinishTransferOperation.
        const bool allowed = co_await EnsureInstallationAccessAsync(gamePath, false);
        if (allowed) {
            // The player may have pressed stop while access was being arranged, so the token is
            // looked at before any further work starts.
            ThrowIfStopRequested(token);
            SetStatusText(QStringLiteral("Full client check..."));
            SetProgressPercent(0);
            SetFileProgressPercent(0);
            const ChunkManifest target = co_await GetIntegrityTargetManifestAsync(token, true, nullptr);

            auto verify = VerifyWork(services_.GameIntegrity, CreateDualProgress(), token, target, true);
            std::vector<FileHashInfo> mismatches = co_await OnPool(std::move(verify));
            // Stored for an empty result too, so a good check clears what an earlier one found and
            // RepairAsync then returns at once.
            SetCorruptedFiles(mismatches);
            LogIntegrityMismatches("verify", target, mismatches);

            const std::string elapsed = FormatElapsed(OperationElapsed());
            // No file had to change, so a legacy client can be moved to the target by writing the
            // record alone. A matching client that is not legacy takes the next branch and keeps
            // the record it has.
            if (mismatches.empty() && legacy) {
                RecordTarget(*this, target);
                SetStatusText(Text(fmt::format("Legacy client verified and migrated to v{} ({})",
                                               target.Version(), elapsed)));
                Logger::Info(fmt::format("Legacy verify completed: client moved to v{} ({})",
                                         target.Version(), BuildIdText(target)));
            } else if (mismatches.empty()) {
                SetStatusText(Text(fmt::format("Full check completed: all files OK ({})", elapsed)));
            } else {
                // With 27 mismatches the status shows five names and " +22 more", while the log
                // shows 20 names next to the total of 27.
                const std::string sample =
                    JoinDisplayed(mismatches, StatusSampleRows) + MoreSuffix(mismatches);
                const std::string longSample = JoinDisplayed(mismatches, LogSampleRows);
                // The legacy case is decided first, whatever the versions say. After it, a target
                // newer than the installed version means the client is behind, so its differences
                // are not called corruption. Local 41 against target 42 gives "Client differs"; 42
                // against 42 gives "Found 3 corrupted" for three rows.
                if (legacy) {
                    SetStatusText(
                        Text(fmt::format("Legacy client differs from current state v{}: {} — click Repair",
                                         target.Version(), sample)));
                    Logger::Warning(
                        fmt::format("Legacy client differs from current manifest v{} ({} entries): {}",
                                    target.Version(), mismatches.size(), longSample));
                } else if (target.Version() > LocalVersion()) {
                    SetStatusText(Text(fmt::format("Client differs from current state v{}: {} — click Repair",
                                                   target.Version(), sample)));
                    Logger::Warning(fmt::format("Client differs from current manifest v{} ({} entries): {}",
                                                target.Version(), mismatches.size(), longSample));
                } else {
                    SetStatusText(Text(
                        fmt::format("Found {} corrupted: {} — click Repair", mismatches.size(), sample)));
                    Logger::Warning(fmt::format("Corrupted files ({}): {}", mismatches.size(), longSample));
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (IsOperationCancellation(failure, operation)) {
            SetStatusText(QStringLiteral("Check cancelled"));
        } else {
            // The returned text is not used here, so a failed check opens no dialog from this
            // method; RepairAsync puts the same kind of text into one.
            ReportOperationFailure(failure, "VER", "game-verify", "CHECK FILES");
        }
    }
    // Success, refusal, stop and failure all meet here, because the catch block takes every
    // exception. Each flow that called BeginTransferOperation has to end with this call.
    FinishTransferOperation(true, true, true, true);
}

// Repairs exactly the mismatches that an earlier check stored, without checking the folder again
// first. With an empty list there is nothing to work from and it returns at once;
// CheckAndRepairAsync is the flow that finds its own mismatches.
Task<> MainViewModel::RepairAsync() {
    if (State() != LauncherState::Idle || uninstalling_ || corruptedFiles_.empty()) {
        co_return;
    }
    const std::filesystem::path gamePath = PointEngineAtGameFolder(services_, installPath_);

    BeginTransferOperation(LauncherState::Repairing);
    const auto operation = StartOperationCancellation();
    const std::stop_token token = operation->Token();
    // The catch block only stores the exception and the handling follows below it, because C++
    // does not allow co_await inside a handler and this flow awaits an error dialog.
    std::exception_ptr failure;
    try {
        const bool allowed = co_await EnsureInstallationAccessAsync(gamePath, false);
        if (allowed) {
            ThrowIfStopRequested(token);
            const ChunkManifest target = co_await GetIntegrityTargetManifestAsync(token, false, nullptr);
            // Worked out before RecordTarget, so the closing text describes the run by the
            // versions it started with.
            const bool sync = target.Version() > LocalVersion();
            // A copy, so that the count in the status, the logged plan and the rows given to the
            // pool are the same list even if the member changes during the await.
            const std::vector<FileHashInfo> known = corruptedFiles_;
            SetStatusText(Text(RepairStartText(sync, target, known.size())));
            if (sync) {
                Logger::Info(fmt::format("Starting repair sync: local v{} -> current v{}", LocalVersion(),
                                         target.Version()));
            } else {
                Logger::Info(fmt::format("Starting repair of {} corrupted files", known.size()));
            }
            LogIntegrityMismatches(sync ? "repair-sync-plan" : "repair-plan", target, known);

            auto repair = RepairWork(services_.GameIntegrity, CreateDualProgress(), token, target, known);
            co_await OnPool(std::move(repair));

            // Recorded before the list is emptied: when the record fails, Repair stays available.
            RecordTarget(*this, target);
            SetCorruptedFiles({});
            SetStatusText(Text(RepairDoneText(sync, FormatElapsed(OperationElapsed()))));
            // Both bars are set to full here, so the end of a successful run does not depend on
            // the last progress report.
            SetProgressPercent(100);
            SetFileProgressPercent(100);
            Logger::Info("Repair completed successfully");
            // Emitted after the record is written and the list emptied, so a slot that reads the
            // properties back sees the finished state.
            emit hasUpdatesChanged();
            emit primaryActionTextChanged();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The error text is kept until FinishTransferOperation has run. The operation is closed by
    // then and does not stay open while the player reads the dialog.
    std::optional<std::string> pendingError;
    if (failure) {
        if (IsOperationCancellation(failure, operation)) {
            SetStatusText(QStringLiteral("Repair cancelled"));
            Logger::Warning("Repair cancelled by user");
        } else {
            pendingError = "The repair did not finish.\n\n" +
                           ReportOperationFailure(failure, "REP", "game-repair", "CHECK FILES");
        }
    }
    FinishTransferOperation(true, false, false, true);
    if (pendingError) {
        co_await ShowErrorAsync(std::move(*pendingError));
    }
}

// The answer is dropped: the caller learns only that the attempt is over, and the outcome is left
// in the status text and the failure flag.
Task<> MainViewModel::ResumeRepairAfterLauncherUpdateAsync() {
    co_await CheckAndRepairAsync();
}

// Checks the folder and repairs only what that check finds. The answer is true only when the
// folder matches the target and the record was written; a busy launcher, a missing game, refused
// access, a stop and a failure all give false. HealStaleArchivesIfNeededAsync passes this answer
// on as its permission to launch.
Task<bool> MainViewModel::CheckAndRepairAsync() {
    if (State() != LauncherState::Idle || uninstalling_ || !IsGameInstalled()) {
        co_return false;
    }
    const std::filesystem::path gamePath = PointEngineAtGameFolder(services_, installPath_);

    BeginTransferOperation(LauncherState::Repairing);
    const auto operation = StartOperationCancellation();
    const std::stop_token token = operation->Token();
    bool completed = false;
    std::exception_ptr failure;
    try {
        const bool allowed = co_await EnsureInstallationAccessAsync(gamePath, false);
        if (allowed) {
            ThrowIfStopRequested(token);
            // One progress object serves both the check and the repair that may follow it.
            const auto progress = CreateDualProgress();
            const ChunkManifest target = co_await GetIntegrityTargetManifestAsync(token, true, nullptr);
            const bool sync = target.Version() > LocalVersion();

            SetStatusText(QStringLiteral("Checking files before repair..."));
            // The last argument leaves out the full check here and in MigrateLegacyClientAsync;
            // VerifyAsync is the flow that asks for it.
            auto verify = VerifyWork(services_.GameIntegrity, progress, token, target, false);
            const std::vector<FileHashInfo> mismatches = co_await OnPool(std::move(verify));
            // Without mismatches the repair is skipped but the record below is still written, so a
            // folder that already holds the target's files under an older record is brought up to
            // date.
            if (!mismatches.empty()) {
                SetStatusText(Text(RepairStartText(sync, target, mismatches.size())));
                Logger::Info(
                    fmt::format("Resume repair after launcher update: repairing {} mismatched entries",
                                mismatches.size()));
                LogIntegrityMismatches("resume-repair-plan", target, mismatches);
                auto repair = RepairWork(services_.GameIntegrity, progress, token, target, mismatches);
                co_await OnPool(std::move(repair));
            }

            // If the record cannot be written, the exception leaves the corrupted list as it was
            // and completed at false.
            RecordTarget(*this, target);
            SetCorruptedFiles({});
            const std::string elapsed = FormatElapsed(OperationElapsed());
            // The mismatches still hold their rows here, since the repair worked on a copy, and so
            // they tell whether anything had to be repaired.
            SetStatusText(Text(mismatches.empty() ? fmt::format("Repair resumed: all files OK ({})", elapsed)
                                                  : RepairDoneText(sync, elapsed)));
            SetProgressPercent(100);
            SetFileProgressPercent(100);
            Logger::Info("Resumed repair after launcher update completed successfully");
            emit hasUpdatesChanged();
            emit primaryActionTextChanged();
            completed = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (IsOperationCancellation(failure, operation)) {
            SetStatusText(QStringLiteral("Repair cancelled"));
            Logger::Warning("Resumed repair after launcher update cancelled");
        } else {
            // Set for real failures only; the player's own stop goes through the branch above and
            // does not mark the operation as failed.
            SetLastOperationFailed(true);
            ReportOperationFailure(failure, "REP", "game-repair-resume-after-launcher-update", "CHECK FILES");
        }
    }
    FinishTransferOperation(true, false, false, true);
    co_return completed;
}

// Answers whether the launch may go ahead, not whether something was healed. It is true when there
// is nothing to heal, when no check can be made now or when a game client may be running, and
// false during an uninstall or when the needed repair did not complete.
Task<bool> MainViewModel::HealStaleArchivesIfNeededAsync() {
    // Nothing launches from a folder whose files are being deleted.
    if (uninstalling_) {
        co_return false;
    }
    // This must stay below the uninstall test. In the opposite order, a launcher without an
    // integrity service would answer true while the files are being deleted.
    if (State() != LauncherState::Idle || !IsGameInstalled() || !services_.GameIntegrity) {
        co_return true;
    }
    const std::filesystem::path gamePath = PointEngineAtGameFolder(services_, installPath_);
    auto integrity = services_.GameIntegrity;
    auto askStale = [integrity] { return integrity->HasUncheckedStaleArchive(); };
    // No operation has begun yet, so State() can leave Idle during this wait or the next one.
    // CheckAndRepairAsync tests it again, and if another flow got in first its false holds the
    // launch back.
    const bool stale = co_await OnPool(std::move(askStale));
    if (!stale) {
        co_return true;
    }

    // A check supplied with the services takes precedence; GameClientProcessGuard is used only
    // when none was set.
    auto checkClients = services_.CheckGameClients;
    if (!checkClients) {
        checkClients = [](const std::filesystem::path& folder) {
            return GameClientProcessGuard::Check(folder);
        };
    }
    auto check = [checkClients, gamePath] { return checkClients(gamePath); };
    const GameClientProcessCheck clients = co_await OnPool(std::move(check));
    // Any state other than NotRunning counts as a possible running client. Repairing would then
    // change files that client may have open, so the folder is left alone and the launch is
    // allowed.
    if (clients.State != GameClientProcessState::NotRunning) {
        Logger::Info(
            "Archive from a stale release index found while the game is running; checking at the next start");
        co_return true;
    }
    Logger::Info("Archive from a stale release index found; running the file check and repair");
    // Nothing may launch over the stale archive unless the repair brought the folder to the
    // release: a cancelled, refused or failed repair answers false alike.
    co_return co_await CheckAndRepairAsync();
}

// Brings a client that still needs the manifest migration to the current release: check, repair if
// something differs, then record. A folder with no mismatches goes straight from the check to the
// record.
Task<> MainViewModel::MigrateLegacyClientAsync() {
    if (State() != LauncherState::Idle || uninstalling_ || !NeedsLegacyManifestMigration()) {
        co_return;
    }
    const std::filesystem::path gamePath = PointEngineAtGameFolder(services_, installPath_);
    // Taken before anything is recorded, so the log and the status name the version the migration
    // started from.
    const int installed = LocalVersion();

    BeginTransferOperation(LauncherState::Verifying);
    const auto operation = StartOperationCancellation();
    const std::stop_token token = operation->Token();
    std::exception_ptr failure;
    try {
        const bool allowed = co_await EnsureInstallationAccessAsync(gamePath, false);
        if (allowed) {
            ThrowIfStopRequested(token);
            const auto progress = CreateDualProgress();
            const ChunkManifest target = co_await GetIntegrityTargetManifestAsync(token, true, nullptr);
            Logger::Info(fmt::format("Starting legacy manifest migration: local v{} -> current v{} ({})",
                                     installed, target.Version(), BuildIdText(target)));
            SetStatusText(Text(fmt::format("Checking legacy client v{} against current v{}...", installed,
                                           target.Version())));

            auto verify = VerifyWork(services_.GameIntegrity, progress, token, target, false);
            const std::vector<FileHashInfo> mismatches = co_await OnPool(std::move(verify));
            if (!mismatches.empty()) {
                Logger::Info(
                    fmt::format("Legacy client differs from current manifest by {} entries, starting "
                                "synchronization",
                                mismatches.size()));
                LogIntegrityMismatches("legacy-migration-plan", target, mismatches);
                // Only the displayed state changes in the middle of the run. The stop token, the
                // progress object and the closing FinishTransferOperation are the same for both
                // phases, so no second operation is begun.
                SetState(LauncherState::Repairing);
                SetStatusText(Text(fmt::format("Synchronizing legacy client to v{}...", target.Version())));
                auto repair = RepairWork(services_.GameIntegrity, progress, token, target, mismatches);
                co_await OnPool(std::move(repair));
            }

            // The target in this method is a local value, so it can still be recorded below after
            // the view model has let go of its own.
            DropIntegrityTarget();
            SetCorruptedFiles({});
            RecordTarget(*this, target);
            const std::string elapsed = FormatElapsed(OperationElapsed());
            SetStatusText(
                Text(mismatches.empty()
                         ? fmt::format("Legacy client verified and migrated to v{} ({})", target.Version(),
                                       elapsed)
                         : fmt::format("Legacy client synchronized to v{} ({})", target.Version(), elapsed)));
            SetProgressPercent(100);
            SetFileProgressPercent(100);
            Logger::Info("Legacy manifest migration completed successfully");
            emit hasUpdatesChanged();
            emit primaryActionTextChanged();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (IsOperationCancellation(failure, operation)) {
            SetStatusText(QStringLiteral("Migration cancelled"));
            Logger::Warning("Legacy manifest migration cancelled by user");
        } else {
            ReportOperationFailure(failure, "MIG", "legacy-manifest-migration", "CHECK FILES");
        }
    }
    FinishTransferOperation(false, false, false, true);
}

// Signals go out only when Store reports a change, so setting the same value twice stays silent.
// The commands are re-evaluated here because no change of State() accompanies this flag.
void MainViewModel::SetUninstalling(bool uninstalling) {
    if (Store(uninstalling_, uninstalling)) {
        emit cardActionEnabledChanged();
        ReevaluateStateCommands();
    }
}

// Runs outside the transfer operations: it begins none and has no stop source for the player. The
// uninstalling flag keeps the other flows out instead, so it has to be cleared again once it was
// set.
Task<> MainViewModel::UninstallAsync() {
    if (State() != LauncherState::Idle || uninstalling_ || !IsGameInstalled()) {
        co_return;
    }
    // Without the uninstaller or the dialogs the request is refused before any question is asked.
    // The exception object is never thrown; it only supplies the text for the log and the status
    // line.
    if (!services_.GameUninstalls || !services_.Dialogs) {
        const InvalidOperationError refusal("The game cannot be uninstalled from the main view.");
        Logger::Error("Uninstall failed", &refusal);
        SetStatusText(Text(DescribeError(std::make_exception_ptr(refusal))));
        co_return;
    }
    MessageDialogRequest question{"Uninstall", "Remove all game files from disk?\nThis cannot be undone.",
                                  MessageDialogKind::Warning, MessageDialogButtons::YesNo};
    QObject* owner = services_.Shell->VisibleMainWindow();
    const MessageDialogResult answer =
        co_await AskMessageDialog(*services_.Dialogs, Context().Ui, Lifetime(), std::move(question), owner);
    // Another operation may have started while the question was open.
    if (answer != MessageDialogResult::Yes || State() != LauncherState::Idle || uninstalling_ ||
        !IsGameInstalled()) {
        co_return;
    }

    // No co_await stands between the repeated test above and this line, so no other flow on the
    // same thread can start in the gap.
    SetUninstalling(true);
    std::exception_ptr failure;
    try {
        SetStatusText(QStringLiteral("Uninstalling..."));
        // Only the path is resolved; the update engine is not pointed at a folder that is about to
        // be removed.
        const std::filesystem::path gamePath =
            services_.InstallationStates->ResolveGamePath(ExplicitGamePath(installPath_));
        auto uninstaller = services_.GameUninstalls;
        // The removal stops with the view model's lifetime, not with a player's cancel. The
        // closure holds its own copies of the service pointer and the path and does not capture
        // this.
        auto remove = [uninstaller, gamePath, token = LifetimeToken()] {
            uninstaller->Uninstall(gamePath, token);
        };
        co_await OnPool(std::move(remove));

        // Reached only when the removal returned without an exception, so the view never reports
        // the game as gone after a partial uninstall.
        SetIsGameInstalled(false);
        SetLocalVersion(0);
        SetHasCanonicalGameManifest(false);
        // Emptied so that no repair can be started for files that no longer exist.
        SetCorruptedFiles({});
        SetStatusText(QStringLiteral("Game uninstalled"));
        emit primaryActionTextChanged();
        Logger::Info("Game uninstalled");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Logger::Error("Uninstall failed", ExceptionObject(failure));
        SetStatusText(Text(DescribeError(failure)));
        // Part of the installation may be gone: what is left decides what the view shows.
        try {
            // The reload has its own try block: a standard exception from it is only logged, and
            // the flag below is still cleared. Were it to escape, the flag would stay set and
            // every check, repair and uninstall would return at once.
            ReloadInstallationState();
        } catch (const std::exception& error) {
            Logger::Warning(std::string("Installation state not reloaded after the uninstall: ") +
                            error.what());
        }
    }
    // Cleared last, after the new or reloaded installation state is in place, so the commands are
    // re-evaluated against the final state.
    SetUninstalling(false);
}

}  // namespace QuendaLauncher
