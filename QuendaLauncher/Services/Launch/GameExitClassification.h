#pragma once
// How a finished game launch ended, judged from the client's exit code and the telemetry event
// that explains the end; the exit report records the member's name as the launch's readiness.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"

namespace QuendaLauncher {

enum class GameExitClassification : std::int32_t { Normal = 0, UnknownReadiness = 1, Abnormal = 2 };

// What callers pass as the exit code when the process gave none.
inline constexpr std::int32_t NoExitCode = std::numeric_limits<std::int32_t>::min();

// A problem event decides first; then a missing or non-zero exit code; a zero exit code is normal
// only when the event is an "exit" that names the normal end of the client's main function.
GameExitClassification ClassifyExit(std::int32_t exitCode,
                                    const std::optional<GameLaunchTelemetryEvent>& event);

// "Normal", "UnknownReadiness" or "Abnormal".
std::string_view ToString(GameExitClassification classification);

}  // namespace QuendaLauncher
