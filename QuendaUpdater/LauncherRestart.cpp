/*
 * Takes an update from the point where the files are in place to one of two ends: the new launcher
 * confirmed, or the old one back and started. RestartAndWatch drives it. LaunchAndVerify turns the
 * outcome of the start into a LaunchResult, whose Started flag picks the branch. On success
 * CleanUpAfterStart runs, logging failures of the discard, the refresh and the old-file cleanup as
 * warnings. On failure the old files must be restored before TryRecoverFromBlock starts the old
 * launcher, and a LauncherBlockedError is raised when either step fails. Log, clock and process
 * starter come from the RestartContext the caller supplies.
 */
#include "QuendaUpdater/LauncherRestart.h"

#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Shared/LauncherFileMigration.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"

namespace QuendaUpdater {

namespace fs = std::filesystem;
using QuendaLauncher::LauncherUpdateBlock;
using QuendaLauncher::Platform::ProcessHandle;

namespace {

// Separates a start the system refused (a policy block, or a file or path that is gone) from other
// failures. LaunchAndVerify passes on the code of these alone, and DescribeStartFailure chooses
// its text by the same test, so a code added here changes both.
bool IsRefusedStart(std::int32_t code) {
    return LauncherUpdateBlock::IsPolicyBlock(code) ||
           code == static_cast<std::int32_t>(QuendaLauncher::WindowsError::FileNotFound) ||
           code == static_cast<std::int32_t>(QuendaLauncher::WindowsError::PathNotFound);
}

std::string ExitCodeText(std::optional<std::int32_t> exitCode, std::string_view none) {
    return exitCode ? std::to_string(*exitCode) : std::string(none);
}

// Starts a launcher as a child of this process and holds it, so its exit code stays readable
// even when it ends before it is looked at. Nothing when the system started no process.
std::optional<ProcessHandle> StartChild(const fs::path& program, std::vector<std::string> arguments,
                                        const fs::path& workingFolder, const RestartContext& context) {
    const std::int32_t processId = context.Starter.Start({program, std::move(arguments), workingFolder});
    // Id 0 means that no process was started. A start that raises is not caught here but passes to
    // the caller.
    if (processId == 0) {
        return std::nullopt;
    }
    // An OpenChild set in the context replaces the real one entirely: when it answers nothing, the
    // real one is not tried and the /proc watch takes over.
    auto handle = context.OpenChild ? context.OpenChild(processId) : ProcessHandle::OpenChild(processId);
    if (!handle) {
        // It was started: a launcher that runs is never taken for one that failed to start, and
        // its end is still seen through /proc, where an unreaped child stays.
        context.Log.Log("The started launcher (PID " + std::to_string(processId) +
                        ") has no process handle; watching it through /proc");
        handle = ProcessHandle::WatchChildThroughProc(processId);
    }
    return handle;
}

// The installation refresh of the new executable; raises when it did not finish with code 0.
void RunRefresh(const RestartRequest& request, const RestartContext& context) {
    // Taken before the start, so a clock that moves while the child starts cannot stretch it.
    const auto deadline = context.Clock.SteadyNow() + RefreshTimeLimit;
    auto child = StartChild(request.LaunchPath, {std::string(RefreshOption)},
                            request.TargetPath.parent_path(), context);
    if (!child) {
        throw QuendaLauncher::IoError("Could not refresh Tarnesk shortcuts.");
    }
    // False means that the deadline passed. The error ends only the wait, and CleanUpAfterStart
    // logs it and goes on.
    if (!child->WaitForExit(deadline, {}, context.Clock)) {
        throw QuendaLauncher::TimeoutError(
            "The installation refresh (PID " + std::to_string(child->ProcessId()) + ") did not end within " +
            std::to_string(RefreshTimeLimit.count()) + " s; it is left running.");
    }
    const auto exitCode = child->ExitCode();
    // An unknown exit code is an empty optional, which also differs from 0, so it raises with the
    // text "unknown" instead of passing as success.
    if (exitCode != 0) {
        throw QuendaLauncher::IoError("Could not refresh Tarnesk shortcuts (exit code " +
                                      ExitCodeText(exitCode, "unknown") + ").");
    }
}

// The new launcher runs: nothing from here on may undo the update under it.
void CleanUpAfterStart(const RestartRequest& request, const RestartContext& context) {
    const fs::path folder = request.TargetPath.parent_path();
    // First of all, so that an updater stopped during the refresh leaves no unfinished run that the
    // next start would roll back under the running launcher.
    if (request.DiscardRollback) {
        // A failed discard is only logged, because RestartAndWatch must still answer 0 for a
        // launcher that is already running.
        try {
            request.DiscardRollback();
        } catch (const std::exception& failure) {
            context.Log.Log("WARNING: Failed to delete rollback copies: " +
                            QuendaLauncher::MessageOrPlaceholder(failure));
        }
    }
    // The steps below wait for this one, up to 120 s when the refresh hangs, and the executable's
    // backup stays in place until then.
    try {
        RunRefresh(request, context);
    } catch (const std::exception& failure) {
        context.Log.Log("WARNING: Installation refresh failed; the launcher refreshes at its next start: " +
                        QuendaLauncher::MessageOrPlaceholder(failure));
    }
    LauncherUpdateBlock::Clear(folder);
    try {
        QuendaLauncher::LauncherFileMigration::Cleanup(folder);
    } catch (const std::exception& failure) {
        context.Log.Log("WARNING: Old launcher cleanup will be retried at next start: " +
                        QuendaLauncher::MessageOrPlaceholder(failure));
    }
    std::error_code error;
    // With an error_code these calls report instead of raising. remove also answers false, without
    // an error, when the file is already gone, so the last test keeps that case out of the log.
    if (fs::is_regular_file(request.BackupPath, error) && !fs::remove(request.BackupPath, error) && error) {
        context.Log.Log("WARNING: Failed to delete backup after successful launch: " + error.message());
    }
}

}  // namespace

// The message is fixed here from both codes. A later SetOldTree does not change it, so the restore
// state reaches the user through RestoreHint instead. The exit code is kept only inside the text.
LauncherBlockedError::LauncherBlockedError(std::int32_t win32Code, std::optional<std::int32_t> exitCode)
    : LauncherError(DescribeStartFailure(win32Code, exitCode)), win32Code_(win32Code) {}

std::optional<std::string> RestoreHint(OldTreeState oldTree, const fs::path& targetPath,
                                       std::string_view siteAddress) {
    if (oldTree == OldTreeState::NotRestored) {
        return std::nullopt;
    }
    const std::string site(siteAddress);
    if (oldTree == OldTreeState::Restored) {
        return "The previous launcher was restored. Reopen the launcher and retry; if it cannot start, "
               "reinstall the launcher from " +
               site + ".";
    }
    // The backup name is built from targetPath, not taken from RestartRequest::BackupPath, so the
    // hint is right only while the two agree: a target "app" is reported as "app.backup".
    return "The previous launcher could not be restored completely. Its executable backup may be at " +
           targetPath.string() + ".backup. Reinstall the launcher from " + site + ".";
}

bool IsStartupFailure(std::optional<std::int32_t> exitCode) {
    // An empty optional compares unequal to 0, so a launcher that ended with an unknown code
    // counts as failed.
    return exitCode != 0;
}

// The cases run from the most specific to the most general. Code 0 with exit code 3 gives "closed
// right after starting (exit code 3)", code 0 without an exit code gives the plain "could not
// start", and another unrefused code without an exit code is appended as a Win32 number.
std::string DescribeStartFailure(std::int32_t code, std::optional<std::int32_t> exitCode) {
    const std::string win32 = "(Win32 " + std::to_string(code) + ").";
    if (LauncherUpdateBlock::IsPolicyBlock(code)) {
        return "Windows blocked the updated launcher: Smart App Control, Windows Application Control or your "
               "antivirus refused to start it " +
               win32;
    }
    // Policy blocks have returned above, so only the file-not-found and path-not-found codes get
    // this text.
    if (IsRefusedStart(code)) {
        return "The updated launcher file disappeared before it could start, usually because antivirus "
               "removed "
               "it " +
               win32;
    }
    if (exitCode) {
        return "The updated launcher closed right after starting (exit code " + std::to_string(*exitCode) +
               ").";
    }
    if (code == 0) {
        return "The updated launcher could not start.";
    }
    return "The updated launcher could not start " + win32;
}

LaunchResult LaunchAndVerify(const fs::path& path, const std::string& arguments,
                             const RestartContext& context) {
    try {
        // Taken before the start, so the time spent starting counts towards the window: a start
        // that takes 1 s leaves 4 of the 5 s for watching.
        const auto deadline = context.Clock.SteadyNow() + HealthCheckWindow;
        auto child = StartChild(path, SplitArgumentString(arguments), path.parent_path(), context);
        if (!child) {
            context.Log.Log("Launch health check failed: the system started no process");
            return {};
        }
        context.Log.Log("Started updated launcher PID " + std::to_string(child->ProcessId()) + "; waiting " +
                        std::to_string(HealthCheckWindow.count()) + "s for early exit");
        if (child->WaitForExit(deadline, {}, context.Clock)) {
            const std::optional<std::int32_t> exitCode = child->ExitCode();
            context.Log.Log("Updated launcher exited during health check. ExitCode=" +
                            ExitCodeText(exitCode, "unknown"));
            // An early end is not a failure in itself. Exit code 0 gives Started true, while exit
            // code 3 gives Started false with BlockedError 0 and ExitCode 3.
            return {!IsStartupFailure(exitCode), 0, exitCode};
        }
        context.Log.Log("Updated launcher survived health check");
        return {true, 0, std::nullopt};
    } catch (const QuendaLauncher::Platform::ProcessStartError& failure) {
        const auto code = static_cast<std::int32_t>(failure.WindowsCode());
        // Only refusals carry their code out in BlockedError. Another start error is logged and
        // ends in the default result below, with code 0.
        if (IsRefusedStart(code)) {
            context.Log.Log("Launch health check: Windows blocked the updated launcher (Win32 " +
                            std::to_string(code) + ": " + QuendaLauncher::MessageOrPlaceholder(failure) +
                            ")");
            return {false, code, std::nullopt};
        }
        context.Log.Log("Launch health check failed: " + FailureFullText(failure));
    } catch (const std::exception& failure) {
        context.Log.Log("Launch health check failed: " + FailureFullText(failure));
    }
    return {};
}

// Expects the old files to be back at targetPath already. The block is recorded and the channel
// parked before the start, so that the old launcher finds both in place when it runs.
bool TryRecoverFromBlock(const fs::path& targetPath, const std::optional<std::string>& buildId,
                         std::int32_t code, const std::string& arguments, const RestartContext& context) {
    try {
        const fs::path folder = targetPath.parent_path();
        // Without a build id there is nothing to record or park under, but the previous launcher
        // is still started.
        if (buildId && !buildId->empty()) {
            LauncherUpdateBlock::Record(folder, *buildId, code, context.Clock);
            // Parking has a handler of its own, so its failure does not keep the previous launcher
            // from starting. An exception from Record goes to the outer handler instead and ends
            // in false.
            try {
                context.Log.Log(
                    LauncherUpdateBlock::Park(folder, *buildId, context.Clock)
                        ? "Previous launcher parked on channel " +
                              std::string(LauncherUpdateBlock::ParkingChannel)
                        : std::string("Previous launcher not parked (no settings or already on the "
                                      "parking channel)"));
            } catch (const std::exception& failure) {
                context.Log.Log("Previous launcher could not be parked: " +
                                QuendaLauncher::MessageOrPlaceholder(failure));
            }
        }
        const std::string identity =
            buildId && !buildId->empty() ? QuendaLauncher::BoundForMessage(*buildId) : std::string("?");
        context.Log.Log("Launcher build " + identity + " did not start (Win32 " + std::to_string(code) +
                        "); recorded, starting the previous launcher");
        // A process id other than 0 is enough here: unlike the new launcher, the previous one is
        // not watched after its start.
        return context.Starter.Start({targetPath, SplitArgumentString(arguments), folder}) != 0;
    } catch (const std::exception& failure) {
        context.Log.Log("Previous launcher could not be started after a blocked update: " +
                        QuendaLauncher::MessageOrPlaceholder(failure));
        return false;
    }
}

int RestartAndWatch(const RestartRequest& request, const RestartContext& context) {
    const LaunchResult result = LaunchAndVerify(request.LaunchPath, request.RelaunchArgs, context);
    if (result.Started) {
        CleanUpAfterStart(request, context);
        return 0;
    }
    context.Log.Log("Updated launcher did not stay up (Win32 " + std::to_string(result.BlockedError) +
                    ", exit code " + ExitCodeText(result.ExitCode, "none") + "), rolling back");
    // Built before the restore so that both failure paths raise the same error, with the codes of
    // the health check and the final state of the old files.
    LauncherBlockedError failure(result.BlockedError, result.ExitCode);
    try {
        // Any exception from here counts as a failed restore, including the one an empty
        // std::function raises.
        request.RestoreOldTree();
        failure.SetOldTree(OldTreeState::Restored);
    } catch (const std::exception& restoreFailure) {
        context.Log.Log("ROLLBACK FAILED: " + FailureFullText(restoreFailure));
        failure.SetOldTree(OldTreeState::RestoreFailed);
        // The state is set before the throw because throw copies the object. The previous launcher
        // is not started, since its files may be incomplete.
        throw failure;
    }
    // Answer 2 tells the caller that the old launcher is running again, so no error is raised
    // although the update failed.
    if (TryRecoverFromBlock(request.TargetPath, request.BlockedBuildId, failure.Win32Code(),
                            request.RelaunchArgs, context)) {
        return 2;
    }
    throw failure;
}

// Reads the text once from left to right. inArgument is kept apart from current so that an empty
// quoted argument survives: a "" standing alone yields one empty string, while blanks alone yield
// none.
std::vector<std::string> SplitArgumentString(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument) {
                // The string is moved into the list, and clear then gives current a known empty
                // state for the next argument.
                arguments.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            std::size_t count = 0;
            while (i + count < text.size() && text[i + count] == '\\') {
                ++count;
            }
            const bool beforeQuote = i + count < text.size() && text[i + count] == '"';
            // Before a quote, each pair of backslashes becomes one; elsewhere they all stay. So
            // C:\dir keeps its single backslash, and two backslashes before a quote give one, with
            // the quote left for the next round to open or close a group.
            current.append(beforeQuote ? count / 2 : count, '\\');
            i += count;
            // An odd backslash is left over and escapes the quote: three backslashes and a quote
            // give one backslash and a literal quote, which does not change the grouping.
            if (beforeQuote && count % 2 == 1) {
                current += '"';
                ++i;
            }
        } else if (c == '"') {
            // Inside quotes, a doubled quote is a literal one and the group stays open: "a""b"
            // becomes the single argument a"b.
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
        } else {
            current += c;
            ++i;
        }
    }
    // The last argument has no blank after it to end it. A quote that is never closed also ends
    // here, with the rest of the text in one argument.
    if (inArgument) {
        arguments.push_back(std::move(current));
    }
    return arguments;
}

}  // namespace QuendaUpdater
