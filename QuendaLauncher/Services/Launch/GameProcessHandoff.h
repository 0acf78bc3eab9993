#pragma once
// Finds the process a game client handed over to: a client may start a copy of itself and end at
// once, and the launch goes on in that copy. Only one clear successor is ever taken.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QuendaLauncher/Platform/ProcessHandle.h"

namespace QuendaLauncher {

// A process that may have taken over from an exited client.
struct GameHandoffCandidate {
    std::int32_t ProcessId = 0;
    std::int32_t ParentProcessId = 0;
    std::filesystem::path ExecutablePath;
    std::chrono::system_clock::time_point StartedAt;
    bool HasExited = false;

    friend bool operator==(const GameHandoffCandidate&, const GameHandoffCandidate&) = default;
};

std::string ToString(const GameHandoffCandidate& candidate);

class GameLaunchBootstrapContext;

class GameProcessHandoff {
public:
    // A launch follows the started client and at most this many successors.
    static constexpr int MaxHandoffs = 4;

    // Whether an exit may be a hand-over worth a search: a clean exit, no problem reported on the
    // launch's telemetry (when there is any), and fewer than MaxHandoffs so far.
    static bool ShouldSearch(int exitCode, const GameLaunchBootstrapContext* context, int handoffsSoFar);

    // The running successor of the exited process: a child of it, running the same executable,
    // started within the window (both ends included). Nothing when there is none, more than one,
    // or the chosen one cannot be confirmed to be the process that was listed. A successor whose
    // starter has ended is seen only when this process adopts orphaned descendants
    // (Platform::AdoptOrphanedDescendants, before the client starts).
    static std::optional<Platform::ProcessHandle> TryFind(std::int32_t exitedProcessId,
                                                          const std::filesystem::path& executablePath,
                                                          std::chrono::system_clock::time_point windowStart,
                                                          std::chrono::system_clock::time_point windowEnd);

    // The one candidate that qualifies, or nothing when none or several do.
    static std::optional<std::int32_t> Select(std::int32_t exitedProcessId,
                                              const std::filesystem::path& executablePath,
                                              std::chrono::system_clock::time_point windowStart,
                                              std::chrono::system_clock::time_point windowEnd,
                                              const std::vector<GameHandoffCandidate>& candidates);

    // Every process's parent; IoError when the processes cannot be listed.
    static std::unordered_map<std::int32_t, std::int32_t> GetParentProcessIds();
};

}  // namespace QuendaLauncher
