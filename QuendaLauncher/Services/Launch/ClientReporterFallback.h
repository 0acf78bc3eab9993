#pragma once
// Runs the client's own error reporter for a start-up failure that the client did not report
// itself: whether the installed reporter knows the fallback mode, and the command that submits
// the launcher's failure report through it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"

namespace QuendaLauncher {

// A program start without the shell: each argument reaches the program as it is.
struct ReporterStart {
    std::filesystem::path Executable;
    std::filesystem::path WorkingDirectory;
    std::vector<std::string> Arguments;

    friend bool operator==(const ReporterStart&, const ReporterStart&) = default;
};

class ClientReporterFallback {
public:
    // A larger file is not taken for the reporter, whatever it holds.
    static constexpr std::uintmax_t MaxReporterBytes = 32 * 1024 * 1024;

    // Whether the reporter's file holds the fallback switch; any failure to read it answers no.
    static bool IsSupported(const std::filesystem::path& reporter);

    // The reporter run in its own folder for the report "tk-diagnostics\<reportFileName>", with the
    // crash details and the launch identity taken from the report fields.
    static ReporterStart BuildArguments(const std::filesystem::path& reporter,
                                        std::string_view reportFileName, std::int32_t processId,
                                        std::int32_t exitCode, const TelemetryFields& reportFields);
};

}  // namespace QuendaLauncher
