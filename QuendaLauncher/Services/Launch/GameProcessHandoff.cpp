/*
 * Decides whether a client's exit deserves a search for a successor and carries the search out.
 * TryFind joins a parent table with the processes that bear the program's file name, turns the
 * plausible ones into candidates and lets Select apply the strict rules. Select works on its
 * arguments alone and asks nothing of the running system about processes. The process it picks is
 * then opened by id and start time together, and a failure on the way is logged and treated as no
 * successor.
 */
#include "QuendaLauncher/Services/Launch/GameProcessHandoff.h"

#include <unistd.h>

#include <exception>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/Processes.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapContext.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Makes paths comparable as text: "/opt/a/../q" becomes "/opt/q". Symbolic links are not resolved,
// and a path that cannot be made absolute is used as given.
std::string FullPath(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal().string();
}

}  // namespace

std::string ToString(const GameHandoffCandidate& candidate) {
    return "GameHandoffCandidate { ProcessId = " + std::to_string(candidate.ProcessId) +
           ", ParentProcessId = " + std::to_string(candidate.ParentProcessId) +
           ", ExecutablePath = " + candidate.ExecutablePath.string() +
           ", StartedAt = " + DateTimeOffset::FromUtc(candidate.StartedAt).ToIso8601() +
           ", HasExited = " + (candidate.HasExited ? "True" : "False") + " }";
}

// A null context means there is no telemetry to object, so it does not prevent the search. With
// MaxHandoffs at 4, counts 0 to 3 pass.
bool GameProcessHandoff::ShouldSearch(int exitCode, const GameLaunchBootstrapContext* context,
                                      int handoffsSoFar) {
    return exitCode == 0 && (!context || !context->LastProblemEvent()) && handoffsSoFar < MaxHandoffs;
}

std::unordered_map<std::int32_t, std::int32_t> GameProcessHandoff::GetParentProcessIds() {
    std::unordered_map<std::int32_t, std::int32_t> parents;
    for (const auto& entry : Platform::SnapshotProcesses()) {
        // A process without a known parent gets no entry, and TryFind skips it for that reason.
        if (entry.ParentId) {
            parents[entry.ProcessId] = *entry.ParentId;
        }
    }
    return parents;
}

std::optional<std::int32_t> GameProcessHandoff::Select(std::int32_t exitedProcessId,
                                                       const fs::path& executablePath,
                                                       std::chrono::system_clock::time_point windowStart,
                                                       std::chrono::system_clock::time_point windowEnd,
                                                       const std::vector<GameHandoffCandidate>& candidates) {
    const std::string wanted = FullPath(executablePath);
    std::optional<std::int32_t> chosen;
    int qualifying = 0;
    for (const auto& candidate : candidates) {
        // A candidate failing one test is not counted, so it cannot make a good one ambiguous.
        // Start times equal to either end of the window pass.
        if (candidate.HasExited || candidate.ProcessId == exitedProcessId ||
            candidate.ParentProcessId != exitedProcessId || candidate.StartedAt < windowStart ||
            candidate.StartedAt > windowEnd ||
            !EqualsIgnoringAsciiCase(FullPath(candidate.ExecutablePath), wanted)) {
            continue;
        }
        // May be overwritten by a later match; the count decides whether the value is used at all.
        chosen = candidate.ProcessId;
        ++qualifying;
    }
    // Two equally good successors are never guessed between.
    return qualifying == 1 ? chosen : std::nullopt;
}

std::optional<Platform::ProcessHandle> GameProcessHandoff::TryFind(
    std::int32_t exitedProcessId, const fs::path& executablePath,
    std::chrono::system_clock::time_point windowStart, std::chrono::system_clock::time_point windowEnd) {
    try {
        // Taken before the listing by name, so a process missing from this snapshot is not
        // considered even if the listing shows it.
        const auto parents = GetParentProcessIds();
        // The kernel hands an orphan to its reaper at once: with the launcher as reaper, a
        // process it adopted was started by one of its descendants, and the window and the
        // program name the exited client as that one.
        const std::int32_t adopter = Platform::AdoptsOrphanedDescendants() ? ::getpid() : -1;
        std::vector<GameHandoffCandidate> candidates;
        std::unordered_map<std::int32_t, std::uint64_t> startTicks;
        for (const auto& entry : Platform::FindProcessesByImageName(executablePath.filename().string())) {
            const auto parent = parents.find(entry.ProcessId);
            // An adopter of -1 matches no parent id, which leaves only direct children of the
            // exited client. Path and start time are required because Select and the final open
            // depend on them.
            if (parent == parents.end() || (parent->second != exitedProcessId && parent->second != adopter) ||
                !entry.ImagePath || !entry.StartTime) {
                continue;
            }
            const auto liveness = Platform::QueryProcessLiveness(entry.ProcessId, entry.StartTime);
            // A process whose state cannot be told is neither chosen nor counted as a rival.
            if (liveness == Platform::ProcessLiveness::Unknown) {
                continue;
            }
            // The exited client is entered as parent even when the launcher has adopted the
            // process; otherwise Select's parent test would reject it.
            candidates.push_back({entry.ProcessId, exitedProcessId, *entry.ImagePath,
                                  Platform::ProcessStartTimeUtc(*entry.StartTime),
                                  liveness == Platform::ProcessLiveness::Exited});
            // Select returns only an id, so the unconverted start value is kept for opening the
            // process.
            startTicks[entry.ProcessId] = *entry.StartTime;
        }
        const auto chosen = Select(exitedProcessId, executablePath, windowStart, windowEnd, candidates);
        if (!chosen) {
            return std::nullopt;
        }
        // Opening checks the start time again: an id reused since the listing is not the successor.
        return Platform::ProcessHandle::Open(*chosen, startTicks.at(*chosen));
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Game process handoff search failed: ") + failure.what());
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
