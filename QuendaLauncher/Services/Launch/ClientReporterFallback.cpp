/*
 * Looks for the fallback switch in a reporter's file and puts together the command line that hands
 * that reporter a failure report. The two public functions share no state and neither starts a
 * process. BuildArguments does not check for support itself, so a caller has to ask IsSupported
 * first.
 */
#include "QuendaLauncher/Services/Launch/ClientReporterFallback.h"

#include <algorithm>
#include <array>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"

namespace QuendaLauncher {

namespace {

constexpr std::string_view Unknown = "unknown";

std::string FieldOr(const TelemetryFields& fields, std::string_view key, std::string_view absent) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string(absent) : found->second;
}

}  // namespace

// The size check refuses an oversized file before any of it is loaded, and a file whose size
// cannot be had counts as unsupported. The search compares raw bytes, so the switch must be stored
// in the file as plain single-byte text.
bool ClientReporterFallback::IsSupported(const std::filesystem::path& reporter) {
    const std::optional<std::uintmax_t> size = Platform::FileSize(reporter);
    if (!size || *size > MaxReporterBytes) {
        return false;
    }
    try {
        return Platform::ReadFile(reporter, MaxReporterBytes)
                   .find(GameClientContract::ReporterFallbackSwitch) != std::string::npos;
    } catch (const IoError&) {
    } catch (const AccessDeniedError&) {
    } catch (const InvalidDataError&) {
        // It grew past the bound after its size was taken.
    }
    return false;
}

ReporterStart ClientReporterFallback::BuildArguments(const std::filesystem::path& reporter,
                                                     std::string_view reportFileName, std::int32_t processId,
                                                     std::int32_t exitCode,
                                                     const TelemetryFields& reportFields) {
    // A zero code names no exception, so it is sent as "unknown", and the address below then
    // becomes "unknown" too, even when original_ip is filled in. The match is on exact text:
    // "0x00000000" is replaced, while "0x0" passes through unchanged.
    std::string code = FieldOr(reportFields, "exception_code", Unknown);
    if (code == "0" || code == "0x00000000" || code == "none") {
        code = Unknown;
    }
    const std::string address =
        code == Unknown ? std::string(Unknown) : FieldOr(reportFields, "original_ip", Unknown);

    // The empty string after "--dump" is that option's value and must stay in the list, or
    // "--dump-status" would move into its place.
    ReporterStart start{
        reporter,
        reporter.parent_path(),
        {"--auto-submit", "--launcher-fallback", "--client-arch", "x86", "--client-pid",
         std::to_string(processId), "--code", code, "--process-exit-code", std::to_string(exitCode), "--addr",
         address, "--report", "tk-diagnostics\\" + std::string(reportFileName), "--dump", "", "--dump-status",
         "not_attempted"}};
    static constexpr std::array<std::string_view, 5> Identity = {"launch_id", "installation_id",
                                                                 "game_release", "exe_sha256", "crash_id"};
    // An option and its value are added together or not at all, so the pairs stay aligned. For
    // example, launch_id with the value "a1" adds "--launch-id" and "a1".
    for (const std::string_view key : Identity) {
        const auto found = reportFields.find(key);
        if (found == reportFields.end() || IsBlank(found->second) || found->second == Unknown ||
            found->second == "none") {
            continue;
        }
        std::string option = "--" + std::string(key);
        std::replace(option.begin(), option.end(), '_', '-');
        start.Arguments.push_back(std::move(option));
        start.Arguments.push_back(found->second);
    }
    return start;
}

}  // namespace QuendaLauncher
