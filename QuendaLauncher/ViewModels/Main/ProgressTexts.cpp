/*
 * Recognises progress messages by their wording and turns reports and durations into short display
 * texts. The wording tests feed the text builders: StatusLine asks IsPreparationText, DetailText
 * asks IsFileCheckProgressText. Nothing here keeps state, so the calls need no order.
 * FormatTimeLeft and ParseTimeText share one notation, so a formatted time can be read back, less
 * the fractions and, from an hour on, the seconds that formatting drops.
 */
#include "QuendaLauncher/ViewModels/Main/ProgressTexts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher::ProgressTexts {

namespace {

constexpr std::string_view InstallingGameFiles = "Installing game files:";

int ClampPercent(int percent) {
    return std::clamp(percent, 0, 100);
}

}  // namespace

bool IsInstallingGameFilesText(std::string_view text) {
    return text.starts_with(InstallingGameFiles);
}

bool IsPreparationText(std::string_view text) {
    // The trailing blank in "mirror " keeps a text that starts with "mirrors" from matching.
    constexpr std::array<std::string_view, 4> Prefixes = {"Connecting to update", "Downloading file list",
                                                          "Reading file list", "mirror "};
    return std::any_of(Prefixes.begin(), Prefixes.end(),
                       [&](std::string_view prefix) { return StartsWithIgnoringAsciiCase(text, prefix); });
}

bool IsInstallingPayloadText(std::string_view text) {
    // Either word may stand anywhere in the text, but in this exact case and followed by a blank,
    // so "payloads" does not count.
    return IsInstallingGameFilesText(text) && (text.find("payload ") != std::string_view::npos ||
                                               text.find("archive ") != std::string_view::npos);
}

bool IsFileCheckProgressText(std::string_view text) {
    return text.size() >= 8 && StartsWithIgnoringAsciiCase(text, "hashing:");
}

std::string DetailText(const DualProgress& report) {
    std::string detail;
    if (!report.Message.empty()) {
        detail =
            IsFileCheckProgressText(report.Message) ? std::string("Checking game files") : report.Message;
    }
    // The bounds also shut out values below 0 or above 100, so the figure needs no clamping. With
    // an empty message it stands alone, without the separator.
    if (report.FilePercent > 0 && report.FilePercent < 100) {
        if (!detail.empty()) {
            detail += " • ";
        }
        detail += fmt::format("Current file {}%", report.FilePercent);
    }
    return detail;
}

std::string StatusLine(const DualProgress& report, LauncherState state) {
    const int percent = ClampPercent(report.OverallPercent);
    // A report with a phase brings its own wording, so the state is ignored; an indeterminate one
    // shows its message without a percentage.
    if (report.Phase) {
        return report.IsIndeterminate ? report.Message : fmt::format("{} ({}%)", report.Message, percent);
    }
    std::string label;
    switch (state) {
        case LauncherState::UpdatingLauncher:
            label = "Updating launcher";
            break;
        case LauncherState::Updating:
            label = "Downloading and installing game update";
            break;
        case LauncherState::Downloading:
            label = IsPreparationText(report.Message) ? "Preparing game download"
                                                      : "Downloading and installing game client";
            break;
        case LauncherState::Installing:
            label = "Downloading and installing game client";
            break;
        case LauncherState::Verifying:
            label = "Checking game client";
            break;
        case LauncherState::Repairing:
            label = "Repairing game client";
            break;
        default:
            break;
    }
    // States without a label of their own fall back to the report's message.
    if (label.empty()) {
        label = report.Message;
    }
    return fmt::format("{}: {}%", label, percent);
}

std::string FormatTimeLeft(double seconds) {
    // Negative input counts as 0 and fractions are cut, so 59.9 shows as "~59s".
    const auto whole = static_cast<std::int64_t>(std::floor(std::max(seconds, 0.0)));
    if (whole >= 3600) {
        // 7500 s gives 7500 / 3600 = 2 and 300 / 60 = 5, so "~2h 5m"; leftover seconds are not
        // shown.
        return fmt::format("~{}h {}m", whole / 3600, (whole % 3600) / 60);
    }
    if (whole >= 60) {
        return fmt::format("~{}m {}s", whole / 60, whole % 60);
    }
    return fmt::format("~{}s", whole);
}

std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Hours are not split off: 3700 s reads "61m 40s".
    if (seconds >= 60) {
        const auto whole = static_cast<std::int64_t>(seconds);
        return fmt::format("{}m {}s", whole / 60, whole % 60);
    }
    return fmt::format("{:.1f}s", seconds);
}

// Splits the text at blanks and adds up the parts that are a number with a unit: "~1h 5m" gives
// 3600 + 300 = 3900. A part that does not read is skipped instead of failing the whole text, so
// "about 5m" still gives 300.
std::optional<double> ParseTimeText(std::string_view text) {
    std::string_view rest = Trim(text);
    if (rest.starts_with('~')) {
        rest = Trim(rest.substr(1));
    }
    double seconds = 0;
    bool counted = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A part needs a number and a unit, so at least two characters. This also skips the empty
        // parts that double blanks leave.
        if (part.size() < 2) {
            continue;
        }
        const char unit = part.back();
        // A scale of 0 marks an unknown unit, which the check below skips.
        const double scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
        const std::string_view number = part.substr(0, part.size() - 1);
        // An integer part: digits with an optional sign, no blanks.
        const bool integer = !number.empty() && Trim(number).size() == number.size();
        const auto value = integer ? ParseInt32(number) : std::nullopt;
        if (scale == 0 || !value) {
            continue;
        }
        // The product is taken in double, so a large hour count cannot overflow 32 bits.
        seconds += *value * scale;
        counted = true;
    }
    // Keeps "0s", which gives 0, apart from a text with no readable part, which gives none.
    return counted ? std::optional<double>(seconds) : std::nullopt;
}

}  // namespace QuendaLauncher::ProgressTexts
