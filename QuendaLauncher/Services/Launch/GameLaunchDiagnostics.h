#pragma once
// Explains how a game launch ended from what the client left in its diagnostics folder: the
// telemetry of exactly this launch in the client's uplink files, and whether the client wrote a
// crash report of its own for it. Read-only towards the game folder; I/O failures become answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"

namespace QuendaLauncher {

// The telemetry found for one launch, and where it came from.
struct GameTelemetrySelection {
    static constexpr std::string_view Current = "current";
    static constexpr std::string_view StaleOrUnmatched = "stale-or-unmatched";
    static constexpr std::string_view Missing = "missing";
    static constexpr std::string_view MissingLaunchId = "missing-launch-id";
    static constexpr std::string_view ReadFailed = "read-failed";

    std::string Status;
    // The uplink file's name when Status is "current", else "none".
    std::string Source = "none";
    // The event that explains the end; only with "current".
    std::optional<GameLaunchTelemetryEvent> Event;

    // Status alone without an event, else "source=<Source>, " and the event's description.
    std::string Summary() const;
    std::string ToString() const;

    friend bool operator==(const GameTelemetrySelection&, const GameTelemetrySelection&) = default;
};

class GameLaunchDiagnostics {
public:
    static constexpr std::string_view DiagnosticsFolder = GameClientContract::DiagnosticsFolder;
    static constexpr std::string_view TrailFile = "tk-trail.txt";
    // How much of the end of an uplink file is read, and of the start of a crash report.
    static constexpr std::size_t TailBytes = 128 * 1024;
    // Files and lines this much older than the process start still belong to it: the client's
    // clock and the file system's stamps do not agree to the millisecond.
    static constexpr std::chrono::seconds StartTolerance{2};

    // The last problem event of this launch and process in a fresh uplink file ("tk-uplink_" with
    // the launch id in 32-digit form, then hyphenated), else its last event. The clock stamps the
    // events it reads.
    static GameTelemetrySelection SelectTelemetry(const std::filesystem::path& gameFolder,
                                                  std::string_view launchId, std::int32_t processId,
                                                  std::chrono::system_clock::time_point processStart,
                                                  const IClock& clock);

    // The last TailBytes of a file as text without their first, possibly cut, line; a shorter file
    // whole. A byte-order mark selects the encoding, UTF-8 otherwise; bad bytes become U+FFFD.
    static std::string ReadTail(const std::filesystem::path& file);

    // Whether a fresh "tk-crash_*.txt" or "tk-fatal_*.txt" names this launch and process.
    static bool HasCurrentCrashReport(const std::filesystem::path& gameFolder, std::string_view launchId,
                                      std::int32_t processId,
                                      std::chrono::system_clock::time_point launchStart);
};

}  // namespace QuendaLauncher
