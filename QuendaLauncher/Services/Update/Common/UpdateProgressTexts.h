#pragma once
// The numbers and texts of the update engine's progress reports and periodic log lines, so that
// every stage computes percents, rates and time left the same way. Pure functions of their
// arguments, independent of the machine's locale.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class UpdateProgressTexts {
public:
    // start + fraction of the way to end, rounded half to even, within 0..100. The fraction is
    // clamped to 0..1.
    static std::int32_t InterpolatePercent(std::int32_t start, std::int32_t end, double fraction);

    // start + fraction of the way to end, rounded down: below end until the fraction reaches 1,
    // so that end is shown only when the stage is complete; never below start.
    static std::int32_t MapProgressPercent(std::int32_t start, std::int32_t end, double fraction);

    // The percent of step index of count between start and end, done of total bytes or items
    // into the step (a step without a total counts as done).
    static std::int32_t GetStepPercent(std::int32_t start, std::int32_t end, std::int32_t index,
                                       std::int32_t count, std::int64_t done, std::int64_t total);

    // "12.5 files/s": count per second with two, one or no decimals as the rate grows; nothing
    // before a second has passed or while nothing has been counted.
    static std::optional<std::string> FormatRate(double count, double seconds, std::string_view unit);

    // "3.2 MB/s"; nothing for no speed.
    static std::optional<std::string> FormatSpeed(double bytesPerSecond);

    // The time the remaining amount takes at the rate done per elapsed seconds; nothing until
    // that rate is known.
    static std::optional<std::string> FormatTimeLeft(double done, double remaining, double elapsedSeconds);

    // "~2h 5m", "~3m 7s", "~42s" (at least "~1s").
    static std::string FormatDuration(std::chrono::nanoseconds length);

    // Whether the count-th item deserves a periodic log line: the first, every 250th, or when
    // 10 seconds have passed since the last line.
    static bool ShouldLogProgress(std::int32_t count, std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::time_point last);

    // "Downloading game files: 3/10 • interfaces".
    static std::string FormatDownloadingFilesText(std::int32_t done, std::int32_t total,
                                                  std::string_view currentPath);

    // The part of the game a client path belongs to, for the status line: the container or
    // folder below the data folder, else the top folder, else the file's own name.
    static std::string GetProgressAreaName(std::string_view path);

    // The name without a ".pck" ending (any letter case).
    static std::string StripPckExtension(std::string_view name);
};

}  // namespace QuendaLauncher
