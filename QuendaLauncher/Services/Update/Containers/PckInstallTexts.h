#pragma once
// How the main view shows the install of one container: the status line, the amount, the current
// file, the captions and the display stage of a container progress report. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerRecords.h"

namespace QuendaLauncher {

class PckInstallTexts {
public:
    // "Installing game files: Archive 2/15: Models • Writing files 40/200".
    static std::string FormatPckInstallStatus(std::string_view name, const PckContainerProgress& progress,
                                              std::int32_t archiveNumber, std::int32_t archiveCount);
    // The report's own amount text, else "1,234 / 5,000" for written or extracted files.
    static std::optional<std::string> GetPckAmountText(const PckContainerProgress& progress);
    // The inner file being fetched or written, else the fallback.
    static std::string GetPckCurrentFileText(std::string_view fallback, const PckContainerProgress& progress);
    static std::string GetPckAmountCaption(const PckContainerProgress& progress);
    // DualProgress::PhaseDownloading for the fetch phases, else DualProgress::PhaseInstalling.
    static std::int32_t GetPckInstallPhase(std::string_view phase);
    // Waiting for the network, or downloading without a known size.
    static bool IsPckProgressIndeterminate(const PckContainerProgress& progress);
    // The report as the main view shows it: the report's own percents, detail and speeds, the
    // texts above with the fallback name, and the step captions.
    static DualProgress ToDualProgress(const PckContainerProgress& report, std::string_view fallbackName);
};

}  // namespace QuendaLauncher
