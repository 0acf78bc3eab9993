/*
 * Runs the updater from arguments to exit code. RunUpdater parses the options, opens the log and
 * either removes a folder or enters RunUpdateMode, which checks the paths, waits for the old
 * launcher, settles an earlier run, replaces the files and starts the new launcher. Steps report
 * trouble by throwing, and FailurePath turns the exception into a log entry, a restore where one
 * is due, a message and exit code 1. UpdateRun carries the state between them, so the failure side
 * can see how far the run got.
 */
#include "QuendaUpdater/UpdaterProgram.h"

#include <cstdio>
#include <memory>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/MessageBox.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Shared/LauncherFileMigration.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaUpdater/FileReplacement.h"
#include "QuendaUpdater/FolderRemoval.h"
#include "QuendaUpdater/LauncherRestart.h"
#include "QuendaUpdater/ProcessExitWait.h"
#include "QuendaUpdater/UpdaterCommandLine.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds PauseAfterLauncherExit{500};
// A build id is one line; a file far larger holds none.
constexpr std::uintmax_t MaxBuildIdBytes = 64 * 1024;

// One update-mode run.
struct UpdateRun {
    // Source and target are absolute and normalized once RunUpdateMode has set them; an empty
    // TargetPath means the run failed before that.
    fs::path SourcePath;
    fs::path TargetPath;
    // What ResolveTarget returned for TargetPath; the replacement and the restart receive both
    // paths.
    fs::path LaunchPath;
    // TargetPath with ".backup" appended, so "launcher.exe" is kept as "launcher.exe.backup" in
    // the same folder.
    fs::path BackupPath;
    std::string RelaunchArgs;
    std::optional<std::string> BlockedBuildId;
    // Handed to ReplaceLauncherFiles. FailurePath restores the old tree only when this is set.
    bool ExecutableBackedUp = false;
    // Null until RunUpdateMode has dealt with an earlier run, so code that can run before that
    // must check it.
    std::unique_ptr<UpdateRollback> Rollback;
    fs::path SourceFolder;
    fs::path TargetFolder;
    // The file or folder a replacement step is changing right now.
    std::optional<std::string> AffectedPath;
};

std::optional<std::string> ReadBuildId(const fs::path& sourceFolder) {
    const fs::path file = sourceFolder / "buildid.txt";
    std::error_code error;
    // No file gives no id at all, which differs from the empty id of a file that exists but cannot
    // be read. A failed status query counts as no file.
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = QuendaLauncher::Platform::ReadFile(file, MaxBuildIdBytes);
    } catch (const std::exception&) {
        // A file that cannot be read gives an empty build id, as it always has.
    }
    // The byte order mark goes before trimming, because it would otherwise stay in the id and
    // shield any white space behind it.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    return std::string(QuendaLauncher::Trim(text));
}

// Settles a run of an earlier updater that was stopped before it ended, so that this run starts
// from a whole tree: the old one, or the new one when that run had finished.
void RecoverEarlierRun(const fs::path& targetFolder, UpdaterLog& log) {
    const auto recovery = QuendaLauncher::RecoverInterruptedReplacement(
        targetFolder, [&](const std::string& line) { log.Log(line); });
    // An empty result logs nothing. Otherwise a committed run only had its store removed, while an
    // uncommitted one is reported with its counts, such as "3 supporting file(s) and the launcher
    // executable".
    if (recovery) {
        log.Log(recovery->Committed
                    ? std::string("Removed the rollback store of a finished earlier update")
                    : "Rolled back an interrupted earlier update: " +
                          std::to_string(recovery->RestoredEntries) + " supporting file(s)" +
                          (recovery->ExecutableRestored ? " and the launcher executable" : ""));
    }
}

// Backs up the installed executable, moves the new one in and copies every other staged file.
void ReplaceFiles(UpdateRun& run, UpdaterLog& log, QuendaLauncher::IClock& clock) {
    const ReplacementPaths paths{run.SourcePath, run.TargetPath,   run.LaunchPath,
                                 run.BackupPath, run.SourceFolder, run.TargetFolder};
    ReplaceLauncherFiles(paths, *run.Rollback, run.ExecutableBackedUp, {log, clock, run.AffectedPath});
}

// Puts the previous executable back, then the files the replacement changed.
void RestoreOldTree(UpdateRun& run, UpdaterLog& log, QuendaLauncher::IClock& clock) {
    // A separate slot, so that restoring does not use run.AffectedPath, which names the path of
    // the step that failed.
    std::optional<std::string> restoring;
    const ReplacementContext context{log, clock, restoring};
    RestoreBackup(run.TargetPath, run.BackupPath, run.Rollback.get(), context);
    // The store may not exist yet.
    if (run.Rollback) {
        run.Rollback->Restore();
    }
}

int StartNewLauncher(UpdateRun& run, UpdaterLog& log, QuendaLauncher::IClock& clock,
                     QuendaLauncher::Platform::IProcessStarter& starter) {
    // RestartAndWatch gets both outcomes as callbacks: one restores the old tree, the other
    // commits the rollback store. They capture by reference, so they must not be kept beyond this
    // call. The commit callback uses Rollback unchecked, so the store has to be created before
    // this function is called.
    return RestartAndWatch(
        {run.TargetPath, run.LaunchPath, run.BackupPath, run.RelaunchArgs, run.BlockedBuildId,
         [&] { RestoreOldTree(run, log, clock); }, [&] { run.Rollback->Commit(); }},
        {log, clock, starter});
}

int RunUpdateMode(const UpdaterCommandLine& options, UpdateRun& run, UpdaterLog& log,
                  QuendaLauncher::IClock& clock) {
    // Logged ahead of the check below, so a run started without a path still leaves its arguments
    // in the log, with absent ones shown as empty.
    log.Log("Started. pid=" + options.Pid.value_or("") + ", source=" + options.Source.value_or("") +
            ", target=" + options.Target.value_or(""));
    if (!options.Source || !options.Target) {
        throw QuendaLauncher::InvalidOperationError(
            "The updater needs both a source and a target launcher path.");
    }
    // Normalizing lets the comparison in ValidateUpdatePaths see "app/x/../launcher" and
    // "app/launcher" as equal. It works on the text alone and does not resolve symbolic links.
    run.SourcePath = fs::absolute(fs::path(*options.Source)).lexically_normal();
    run.TargetPath = fs::absolute(fs::path(*options.Target)).lexically_normal();
    run.RelaunchArgs = options.RelaunchArgs;
    // Checked before the wait and before any file is touched, so a run that cannot work fails
    // early.
    ValidateUpdatePaths(run.SourcePath, run.TargetPath);
    run.LaunchPath = QuendaLauncher::LauncherFileMigration::ResolveTarget(run.TargetPath);
    run.BackupPath = fs::path(run.TargetPath.string() + ".backup");
    // Without an id there is no process to wait for, and the run goes on to the pause. A malformed
    // id throws here, still ahead of the replacement.
    if (options.Pid) {
        WaitForProcessExit(ParseProcessId(*options.Pid), log, clock);
    }
    clock.WaitFor(PauseAfterLauncherExit, {});
    run.SourceFolder = run.SourcePath.parent_path();
    run.TargetFolder = run.TargetPath.parent_path();
    run.BlockedBuildId = ReadBuildId(run.SourceFolder);
    // Must come before the new UpdateRollback, which is created for the same folder, and before
    // ReplaceFiles, so that the backup is taken from a settled tree.
    RecoverEarlierRun(run.TargetFolder, log);
    run.Rollback = std::make_unique<UpdateRollback>(run.TargetFolder, log, clock);
    log.Log("Updating files from " + run.SourceFolder.string() + " to " + run.TargetFolder.string());
    ReplaceFiles(run, log, clock);
    log.Log("Update complete, launching...");
    QuendaLauncher::Platform::ProcessStarter starter;
    return StartNewLauncher(run, log, clock, starter);
}

int FailurePath(const std::exception& failure, const UpdaterCommandLine& options, UpdateRun& run,
                UpdaterLog& log, const UpdaterSettings& settings) {
    // The failure may have come before the log was opened, or no folder took a line; one more
    // attempt is made so the failure can reach a file.
    if (!log.FilePath()) {
        log.Open(options.Target);
    }
    log.Log("FATAL: " + FailureFullText(failure));
    std::optional<std::string> affected = run.AffectedPath;
    // With no step in progress the target is named: the absolute path if the run got that far,
    // else the option as it was written, else nothing.
    if (!affected) {
        affected = run.TargetPath.empty() ? options.Target : std::optional(run.TargetPath.string());
    }
    std::string hint =
        "Reopen the launcher and retry. If the problem continues, reinstall the launcher from " +
        settings.SiteAddress + ".";
    OldTreeState oldTree = OldTreeState::NotRestored;
    // Tested first because ExecutableBackedUp can still be set after a blocked start, and the
    // branch below would then restore a second time.
    if (const auto* blocked = dynamic_cast<const LauncherBlockedError*>(&failure)) {
        // The restart put the old files back, or tried, before the failure came here.
        oldTree = blocked->OldTree();
    } else if (run.ExecutableBackedUp && !run.TargetPath.empty()) {
        // A failed restore is logged and kept as a state, so the message still gives the original
        // failure as the reason.
        try {
            RestoreOldTree(run, log, *settings.Clock);
            oldTree = OldTreeState::Restored;
        } catch (const std::exception& rollbackFailure) {
            log.Log("ROLLBACK FAILED: " + FailureFullText(rollbackFailure));
            oldTree = OldTreeState::RestoreFailed;
        }
    }
    // A hint about the state of the old files, when there is one, replaces the general advice.
    if (auto restoreHint = RestoreHint(oldTree, run.TargetPath, settings.SiteAddress)) {
        hint = std::move(*restoreHint);
    }
    const std::string message =
        BuildFailureMessage(failure, affected, hint, log.FilePath(), settings.SiteAddress);
    try {
        // An empty function is skipped, so a caller can leave ShowFailure unset and still get the
        // exit code.
        if (settings.ShowFailure) {
            settings.ShowFailure(message);
        }
    } catch (...) {
        // The exit code still tells the caller.
    }
    return 1;
}

}  // namespace

UpdaterSettings DefaultUpdaterSettings() {
    UpdaterSettings settings;
    settings.ShowFailure = [](const std::string& message) {
        // When the message box cannot be shown, the text goes to standard error instead.
        try {
            QuendaLauncher::Platform::ShowMessageBox(message, FailureCaption,
                                                     QuendaLauncher::Platform::MessageBoxStyle::ErrorOk);
        } catch (...) {
            std::fputs((message + "\n").c_str(), stderr);
        }
    };
    settings.SiteAddress = std::string(TARNESK_SERVICE_SITE) + "/";
    return settings;
}

void ValidateUpdatePaths(const fs::path& source, const fs::path& target) {
    // Only ASCII letters are folded: "C:/App/L.exe" equals "c:/app/l.exe", but names differing in
    // the case of an accented letter count as different.
    if (QuendaLauncher::EqualsIgnoringAsciiCase(source.string(), target.string())) {
        throw QuendaLauncher::InvalidOperationError(
            "The downloaded launcher and installed launcher must have different paths.");
    }
    std::error_code error;
    // The overload with an error code does not throw on a failed query, so a source whose status
    // cannot be read is reported as missing too.
    if (!fs::is_regular_file(source, error)) {
        throw QuendaLauncher::NotFoundError(
            "The downloaded launcher is missing. Reopen the launcher and download the update again.", nullptr,
            ENOENT, source);
    }
    if (!fs::is_directory(target.parent_path(), error)) {
        throw QuendaLauncher::NotFoundError("The launcher installation folder is missing.", nullptr, ENOENT,
                                            target.parent_path());
    }
}

std::string BuildFailureMessage(const std::exception& failure, const std::optional<std::string>& affectedPath,
                                const std::string& hint, const std::optional<fs::path>& logPath,
                                const std::string& siteAddress) {
    std::string reason;
    // Tested before IoError, so an access failure keeps its own advice even if it is also an
    // IoError.
    if (dynamic_cast<const QuendaLauncher::AccessDeniedError*>(&failure) != nullptr) {
        reason = "Windows denied access to a launcher file or folder. Run the latest installer from " +
                 siteAddress + " and keep the folder it suggests.";
    } else if (const auto* io = dynamic_cast<const QuendaLauncher::IoError*>(&failure)) {
        // Keeps the low 16 bits, so a plain code and one wrapped in an HRESULT compare alike:
        // 0x80070020 becomes 0x20, which is 32 and selects the in-use text.
        const std::uint32_t code = io->WindowsCode() & 0xFFFFu;
        if (code == 32 || code == 33) {
            reason =
                "A launcher file is in use by another program. Close other launcher instances and retry.";
        } else if (code == 39 || code == 112) {
            reason = "The drive does not have enough free space. Free some space and retry.";
        } else {
            reason =
                "A launcher file could not be read or replaced. Check folder access and whether another "
                "program "
                "is using the files.";
        }
    } else {
        reason = QuendaLauncher::MessageOrPlaceholder(failure);
    }
    std::string affected;
    // A missing or blank path drops the whole paragraph, not just its value.
    if (affectedPath && !QuendaLauncher::Trim(*affectedPath).empty()) {
        affected = "\n\nAffected path: " + *affectedPath;
    }
    const std::string logPart = logPath ? "Diagnostic log: " + logPath->string()
                                        : std::string("The diagnostic log could not be saved.");
    return "Tarnesk could not finish updating the launcher.\n\n" + reason + affected + "\n\n" + hint +
           "\n\n" + logPart;
}

int RunUpdater(const std::vector<std::string>& arguments, const UpdaterSettings& settings) {
    QuendaLauncher::IClock& clock = *settings.Clock;
    UpdaterLog log(clock);
    // Declared outside the try so the handlers can read whatever was filled in before the failure;
    // anything not reached keeps its default.
    UpdaterCommandLine options;
    UpdateRun run;
    try {
        options = UpdaterCommandLine::Parse(arguments);
        log.Open(options.Target);
        // Removal takes precedence: with this option present, source and target are not used for
        // an update.
        if (options.RemoveFolder) {
            // Stays empty without --pid, and RemoveFolderAfterExit is then called without an id.
            std::optional<std::int32_t> pid;
            if (options.Pid) {
                pid = ParseProcessId(*options.Pid);
            }
            return RemoveFolderAfterExit(*options.RemoveFolder, pid, log, clock);
        }
        return RunUpdateMode(options, run, log, clock);
    } catch (const std::exception& failure) {
        return FailurePath(failure, options, run, log, settings);
    } catch (...) {
        return FailurePath(std::runtime_error("An unknown failure ended the update."), options, run, log,
                           settings);
    }
}

}  // namespace QuendaUpdater
