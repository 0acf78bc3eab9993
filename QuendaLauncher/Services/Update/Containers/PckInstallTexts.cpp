/*
 * Turns the progress of one archive install into the texts and numbers shown to the user.
 * ToDualProgress builds the whole display record from the smaller helpers, while
 * FormatPckInstallStatus makes a separate one-line status. The helpers choose by comparing the
 * phase name with the PckPhase constants and keep no state. An unknown phase raises no error: it
 * gets no label and counts as installing.
 */
#include "QuendaLauncher/Services/Update/Containers/PckInstallTexts.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "QuendaLauncher/Models/DualProgress.h"

namespace QuendaLauncher {

namespace {

// The two phases that show Detail are handled before this table is searched, and a phase absent
// from it, such as Preparing, adds nothing to the status line. The array size must equal the
// number of rows: a spare slot would be an empty pair that matches an empty phase name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> PhaseLabels{{
    {PckPhase::Writing, "Writing files"},
    {PckPhase::DownloadingPayload, "Downloading files"},
    {PckPhase::WaitingForConnection, "waiting for connection"},
    {PckPhase::PayloadReady, "Preparing files"},
    {PckPhase::CheckingBundle, "Checking ZIP"},
    {PckPhase::ExtractingBundle, "Extracting files"},
    {PckPhase::Staging, "Preparing archive"},
    {PckPhase::Validating, "Checking archive"},
    {PckPhase::Reopening, "Finalizing archive"},
    {PckPhase::Done, "Archive ready"},
}};

// Whole number with "," between groups of three digits, whatever the machine's locale.
std::string GroupThousands(std::int64_t value) {
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
    // does not fit the signed type.
    const auto magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    // Runs from the right so that an insertion does not shift the positions still to come: 1234567
    // becomes "1234,567", then "1,234,567". The index is signed because it drops to zero or below
    // for short numbers, which ends the loop.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return value < 0 ? "-" + digits : digits;
}

}  // namespace

// Writing with 10 of 200 done in archive 2 of 5 named "a.pck" gives "Installing game files:
// Archive 2/5: a.pck • Writing files 10/200".
std::string PckInstallTexts::FormatPckInstallStatus(std::string_view name,
                                                    const PckContainerProgress& progress,
                                                    std::int32_t archiveNumber, std::int32_t archiveCount) {
    std::string text =
        fmt::format("Installing game files: Archive {}/{}: {}", archiveNumber, archiveCount, name);
    if (progress.Phase == PckPhase::DownloadingArchive) {
        return text + " • Downloading archive: " + progress.Detail;
    }
    if (progress.Phase == PckPhase::DownloadingBundle) {
        return text + " • Downloading ZIP: " + progress.Detail;
    }
    for (const auto& [phase, label] : PhaseLabels) {
        if (progress.Phase == phase) {
            text += fmt::format(" • {}", label);
            // A total of 0 means the phase is not counted, so the label stands alone instead of
            // showing "0/0".
            if (progress.Total > 0) {
                text += fmt::format(" {}/{}", progress.Done, progress.Total);
            }
            break;
        }
    }
    return text;
}

// A ready-made text wins in every phase. Otherwise only the two phases that count files get one,
// such as "1,234 / 20,000"; nullopt means there is no amount to show.
std::optional<std::string> PckInstallTexts::GetPckAmountText(const PckContainerProgress& progress) {
    if (progress.AmountText) {
        return progress.AmountText;
    }
    if (progress.Phase == PckPhase::Writing || progress.Phase == PckPhase::ExtractingBundle) {
        return GroupThousands(progress.Done) + " / " + GroupThousands(progress.Total);
    }
    return std::nullopt;
}

std::string PckInstallTexts::GetPckCurrentFileText(std::string_view fallback,
                                                   const PckContainerProgress& progress) {
    // In other phases Detail may hold an amount text rather than an inner file, so the fallback
    // name is shown instead.
    const bool namesFile = progress.Phase == PckPhase::Writing ||
                           progress.Phase == PckPhase::DownloadingPayload ||
                           progress.Phase == PckPhase::PayloadReady;
    return namesFile && !progress.Detail.empty() ? progress.Detail : std::string(fallback);
}

std::string PckInstallTexts::GetPckAmountCaption(const PckContainerProgress& progress) {
    if (progress.Phase == PckPhase::Staging) {
        return "PREPARING ARCHIVE";
    }
    if (progress.Phase == PckPhase::Writing) {
        return "FILES WRITTEN";
    }
    if (progress.Phase == PckPhase::ExtractingBundle) {
        return "FILES EXTRACTED";
    }
    return "DOWNLOADED · THIS ARCHIVE";
}

// PayloadReady still belongs to the download side here, although its status label speaks of
// preparing files.
std::int32_t PckInstallTexts::GetPckInstallPhase(std::string_view phase) {
    const bool downloading = phase == PckPhase::DownloadingBundle || phase == PckPhase::DownloadingPayload ||
                             phase == PckPhase::WaitingForConnection || phase == PckPhase::PayloadReady;
    return downloading ? DualProgress::PhaseDownloading : DualProgress::PhaseInstalling;
}

bool PckInstallTexts::IsPckProgressIndeterminate(const PckContainerProgress& progress) {
    if (progress.Phase == PckPhase::WaitingForConnection) {
        return true;
    }
    if (progress.Phase == PckPhase::DownloadingBundle || progress.Phase == PckPhase::DownloadingPayload) {
        // Without a known total (-1 or 0) no share of the download can be worked out.
        return progress.TotalBytes <= 0;
    }
    return false;
}

DualProgress PckInstallTexts::ToDualProgress(const PckContainerProgress& report,
                                             std::string_view fallbackName) {
    DualProgress progress;
    progress.Phase = GetPckInstallPhase(report.Phase);
    progress.IsIndeterminate = IsPckProgressIndeterminate(report);
    progress.AmountText = GetPckAmountText(report);
    progress.CurrentFile = GetPckCurrentFileText(fallbackName, report);
    progress.OverallPercent = report.Percent;
    // Phases that report no percentage of their own show the overall one on the file bar as well.
    progress.FilePercent = report.StagePercent.value_or(report.Percent);
    // Detail is passed on unfiltered here, unlike CurrentFile, which takes it only in phases where
    // it names a file.
    progress.Message = report.Detail;
    progress.SpeedText = report.Speed;
    progress.WriteSpeedText = report.WriteSpeed;
    progress.EtaText = report.EtaText;
    progress.BytesPerSecond = report.SpeedBytesPerSecond;
    progress.TransferredBytes = report.BytesTransferred;
    progress.TotalBytes = report.TotalBytes;
    progress.RemainingBytes = report.BytesRemaining;
    progress.CurrentFileCaption = "CURRENT STEP";
    progress.TransferredCaption = GetPckAmountCaption(report);
    progress.TimeLeftCaption = "TIME LEFT · THIS STEP";
    return progress;
}

}  // namespace QuendaLauncher
