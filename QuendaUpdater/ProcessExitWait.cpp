/*
 * Holds the updater back until the launcher with the given process id has ended.
 * WaitForProcessExit first looks the process up and waits on a handle tied to its start time. When
 * that cannot be done, it logs the reason and polls the liveness instead. Only a confirmed end, or
 * an id that is not in the process list, lets it return.
 */
#include "QuendaUpdater/ProcessExitWait.h"

#include <optional>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Platform/Processes.h"

namespace QuendaUpdater {

namespace {

using QuendaLauncher::Platform::ProcessLiveness;

// With LauncherExitTimeout at 30 s, this allows about 150 polls.
constexpr std::chrono::milliseconds PollInterval{200};

std::optional<QuendaLauncher::Platform::ProcessEntry> FindProcess(std::int32_t processId) {
    for (auto& entry : QuendaLauncher::Platform::SnapshotProcesses()) {
        if (entry.ProcessId == processId) {
            return std::move(entry);
        }
    }
    return std::nullopt;
}

[[noreturn]] void ThrowStillRunning() {
    throw QuendaLauncher::TimeoutError(
        "The launcher is still running. Close other launcher windows and retry the update.");
}

}  // namespace

void WaitForProcessExit(std::int32_t processId, UpdaterLog& log, QuendaLauncher::IClock& clock) {
    const std::string name = "Launcher (PID " + std::to_string(processId) + ")";
    std::optional<std::uint64_t> startTime;
    std::string waitFailure;
    try {
        // This error does not reach the caller: the handler below turns it into the logged reason
        // for polling.
        if (processId <= 0) {
            throw QuendaLauncher::ArgumentError("Not a process id.", "pid");
        }
        const auto entry = FindProcess(processId);
        if (entry) {
            // The start time tells the launcher from a later process that was given the same id.
            startTime = entry->StartTime;
        }
        if (!entry ||
            QuendaLauncher::Platform::QueryProcessLiveness(processId, startTime) == ProcessLiveness::Exited) {
            log.Log(name + " already exited");
            return;
        }
        if (!startTime) {
            throw QuendaLauncher::IoError("The start time of the process could not be read.");
        }
        if (auto handle = QuendaLauncher::Platform::ProcessHandle::Open(processId, *startTime)) {
            if (!handle->WaitForExit(clock.SteadyNow() + LauncherExitTimeout, {}, clock)) {
                ThrowStillRunning();
            }
            log.Log(name + " exited via WaitForExitAsync");
            return;
        }
        waitFailure = "IoError: the process could not be opened for waiting";
    } catch (const QuendaLauncher::TimeoutError&) {
        throw;
    } catch (const std::exception& failure) {
        waitFailure =
            QuendaLauncher::FailureTypeName(failure) + ": " + QuendaLauncher::MessageOrPlaceholder(failure);
    }

    log.Log("Cannot wait for PID " + std::to_string(processId) + " (" + waitFailure + "), polling...");
    // Polling gets the full time limit of its own, whatever the attempt above has used.
    const auto deadline = clock.UtcNow() + LauncherExitTimeout;
    while (clock.UtcNow() < deadline) {
        ProcessLiveness liveness = ProcessLiveness::Unknown;
        try {
            liveness = QuendaLauncher::Platform::QueryProcessLiveness(processId, startTime);
        } catch (...) {
            throw LauncherCloseUnconfirmedError(std::current_exception());
        }
        if (liveness == ProcessLiveness::Exited) {
            log.Log(name + " exited (poll)");
            return;
        }
        // An unknown state ends the wait at once, because going on could change files under a
        // launcher that still runs.
        if (liveness == ProcessLiveness::Unknown) {
            throw LauncherCloseUnconfirmedError();
        }
        clock.WaitFor(PollInterval, {});
    }
    ThrowStillRunning();
}

}  // namespace QuendaUpdater
