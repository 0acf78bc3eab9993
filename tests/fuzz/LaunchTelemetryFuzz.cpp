// What a game client sends or leaves behind: any telemetry line parses, a line accepted from
// outside describes itself without control characters, and any uplink file or crash report is
// read to an answer (never a failure) whatever it holds.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Launch/GameLaunchDiagnostics.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

// Reads each input in two ways and aborts on a broken promise. Its first line is parsed into an
// event whose fields are checked, and whose description is checked too unless the line is refused.
// Then the whole input is written both as an uplink log and as a crash report, and the diagnostics
// read that folder for a fixed session and process id, which some seeds name.
std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    return {
        "event=crash session=5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6 pid=4242 utc=2026-12-06T14:03:00Z\n",
        "event=stage  stage=main_loop_enter =x y= a=b=c\r\nevent=exit pid=+4242 session={5D0C6F3E-9A7B-4C21-"
        "B8E4-A1F2C3D4E5F6}\n",
        "Process ID: 4242\nlaunch_id: 5d0c6f3e-9a7b-4c21-b8e4-a1f2c3d4e5f6\n",
        "\xFF\xFE"
        "e\0=\0x\0\n\0"s,
        "event=crash reason=\x1b[2J\0\xFF"s};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Without a newline, find gives npos and substr keeps the whole input.
    const std::string_view line = input.substr(0, input.find('\n'));

    const GameLaunchTelemetryEvent event = GameLaunchTelemetryEvent::Parse(line, {});
    for (const auto& [key, value] : event.Fields()) {
        // Only the key may not hold '=': "a=b=c" can give key "a" with value "b=c", while "=x" and
        // "y=" must give no field.
        if (key.empty() || value.empty() || key.find('=') != std::string::npos ||
            key.find(' ') != std::string::npos || value.find(' ') != std::string::npos) {
            std::abort();
        }
    }
    if (!GameLaunchTelemetryEvent::Refusal(line)) {
        const std::string described = event.Describe();
        for (std::size_t at = 0; at < described.size();) {
            const Utf8Char c = DecodeUtf8At(described, at);
            // Tab is the one character below 0x20 that may stay; invalid UTF-8 aborts too.
            if (!c.Valid || (c.CodePoint < 0x20 && c.CodePoint != '\t') || c.CodePoint == 0x7F) {
                std::abort();
            }
            at += c.Length;
        }
    }

    const std::filesystem::path game = FuzzScratch::FolderPath("launch-telemetry");
    const std::filesystem::path diagnostics = game / GameLaunchDiagnostics::DiagnosticsFolder;
    std::filesystem::create_directories(diagnostics);
    // Both file names are fixed, so each input overwrites the files of the one before.
    FuzzScratch::WriteAll(diagnostics / "tk-uplink_5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6.log", input);
    FuzzScratch::WriteAll(diagnostics / "tk-crash_fuzz.txt", input);
    ManualClock clock;
    const GameTelemetrySelection selection = GameLaunchDiagnostics::SelectTelemetry(
        game, "5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6", 4242, std::chrono::system_clock::time_point{}, clock);
    if (selection.Status != GameTelemetrySelection::Current &&
        selection.Status != GameTelemetrySelection::StaleOrUnmatched) {
        std::abort();
    }
    // Either answer is accepted; only an exception or a crash fails the run.
    GameLaunchDiagnostics::HasCurrentCrashReport(game, "5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6", 4242, {});
    return 0;
}
