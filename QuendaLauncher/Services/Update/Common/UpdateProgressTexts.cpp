/*
 * Computes percents, rates, durations and short status texts for progress reports. Fractions are
 * clamped before they are scaled, and the percent functions differ in rounding: one rounds to
 * nearest, the other holds back the end value until the work is complete. The rate, speed and time
 * functions return nothing when their input gives no usable number, so callers can pass raw
 * counters and elapsed times from the very start of a run.
 */
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"

namespace QuendaLauncher {

namespace {

// A fraction within 0..1; a fraction that is not a number counts as none of the way.
double ClampFraction(double fraction) {
    return fraction > 0 ? std::min(fraction, 1.0) : 0.0;
}

// value (positive) with the given number of decimals, a point as separator and a midpoint
// rounded away from zero, as the standard fixed-point number format shows it. fmt alone would
// round an exact midpoint (0.125, 100.5) to even.
std::string FormatFixed(double value, int decimals) {
    // Handles 0, 1 or 2 decimals; a larger number would still be scaled by 100. FormatRate asks
    // for no more than 2.
    const double scale = decimals == 0 ? 1.0 : decimals == 1 ? 10.0 : 100.0;
    const double scaled = value * scale;
    // Below 2^52 a midpoint k + 0.5 is exact, and the fused multiply-add tells whether value
    // times scale is exactly that midpoint rather than a product that rounded onto it.
    if (scaled < 4503599627370496.0) {
        const double lower = std::floor(scaled);
        // For 0.125 with 2 decimals, scaled is 12.5 and lower is 12; the difference is exactly 0,
        // so units becomes 13 and the text "0.13".
        if (std::fma(value, scale, -(lower + 0.5)) == 0.0) {
            const auto units = static_cast<std::int64_t>(lower) + 1;
            if (decimals == 0) {
                return fmt::format("{}", units);
            }
            const auto whole = static_cast<std::int64_t>(scale);
            return fmt::format("{}.{:0{}}", units / whole, units % whole, decimals);
        }
    }
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace

// From 10 to 20, a fraction of 0.25 adds 2.5, rounded to 2, and gives 12; 0.75 adds 7.5, rounded
// to 8, and gives 18. The result is limited to 0..100, not to start..end.
std::int32_t UpdateProgressTexts::InterpolatePercent(std::int32_t start, std::int32_t end, double fraction) {
    const double span = static_cast<double>(end) - static_cast<double>(start);
    // nearbyint rounds a half to the even neighbour in the default rounding mode.
    const double percent = static_cast<double>(start) + std::nearbyint(ClampFraction(fraction) * span);
    return static_cast<std::int32_t>(std::clamp(percent, 0.0, 100.0));
}

// From 10 to 20, a fraction of 0.99 gives floor(9.9) = 9 and so 19; 20 appears only at a fraction
// of 1.
std::int32_t UpdateProgressTexts::MapProgressPercent(std::int32_t start, std::int32_t end, double fraction) {
    const double f = ClampFraction(fraction);
    if (f >= 1.0) {
        return end;
    }
    const double span = static_cast<double>(end) - static_cast<double>(start);
    const auto percent = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(std::floor(f * span));
    // When end is not above start, end - 1 would fall below start, and std::clamp requires its
    // upper bound not to be below the lower one.
    const std::int64_t highest = std::max<std::int64_t>(start, static_cast<std::int64_t>(end) - 1);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(percent, start, highest));
}

std::int32_t UpdateProgressTexts::GetStepPercent(std::int32_t start, std::int32_t end, std::int32_t index,
                                                 std::int32_t count, std::int64_t done, std::int64_t total) {
    if (count <= 0) {
        return end;
    }
    const double stepFraction =
        total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 1.0;
    // The index counts from 0. Between 0 and 100, step 1 of 4 with 50 of 200 done is (0.25 + 1) /
    // 4 = 0.3125, shown as 31.
    return InterpolatePercent(start, end, (stepFraction + index) / count);
}

std::optional<std::string> UpdateProgressTexts::FormatRate(double count, double seconds,
                                                           std::string_view unit) {
    // Written as negated comparisons so that a value that is not a number is turned away too.
    if (!(count > 0) || !(seconds >= 1)) {
        return std::nullopt;
    }
    const double rate = count / seconds;
    // Decided on the unrounded rate: 250 files in 20 seconds is 12.5 and gets one decimal, while
    // 99.96 also gets one and shows as "100.0".
    const int decimals = rate >= 100 ? 0 : rate >= 10 ? 1 : 2;
    return fmt::format("{} {}/s", FormatFixed(rate, decimals), unit);
}

std::optional<std::string> UpdateProgressTexts::FormatSpeed(double bytesPerSecond) {
    if (!(bytesPerSecond > 0)) {
        return std::nullopt;
    }
    // Whole bytes; a speed beyond the 64-bit range is shown at its top rather than converted
    // out of range.
    const auto bytes = bytesPerSecond < 9.2e18 ? static_cast<std::int64_t>(bytesPerSecond)
                                               : std::numeric_limits<std::int64_t>::max();
    return ByteSizeFormatter::Format(bytes) + "/s";
}

// With 100 done in 10 seconds and 300 remaining, the rate is 10 per second and the text "~30s".
std::optional<std::string> UpdateProgressTexts::FormatTimeLeft(double done, double remaining,
                                                               double elapsedSeconds) {
    if (!(done > 0) || !(remaining > 0) || !(elapsedSeconds >= 1)) {
        return std::nullopt;
    }
    const double rate = done / elapsedSeconds;
    // A tiny amount over a huge time can underflow to a rate of zero, which must not become the
    // divisor below.
    if (!(rate > 0)) {
        return std::nullopt;
    }
    // A crawling transfer can promise more time than a duration holds: show the longest one.
    const double nanoseconds = remaining / rate * 1e9;
    const std::chrono::nanoseconds left =
        nanoseconds < 9.2e18 ? std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds))
                             : std::chrono::nanoseconds::max();
    return FormatDuration(left);
}

std::string UpdateProgressTexts::FormatDuration(std::chrono::nanoseconds length) {
    using namespace std::chrono;
    // Hours and minutes are cut off, not rounded: 2 h 5 min 59 s shows as "~2h 5m". There is no
    // unit above hours, so two days show as "~48h 0m".
    if (length >= hours(1)) {
        return fmt::format("~{}h {}m", duration_cast<hours>(length).count(),
                           duration_cast<minutes>(length).count() % 60);
    }
    if (length >= minutes(1)) {
        return fmt::format("~{}m {}s", duration_cast<minutes>(length).count(),
                           duration_cast<seconds>(length).count() % 60);
    }
    const double totalSeconds = duration<double>(length).count();
    return fmt::format("~{}s",
                       std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(totalSeconds))));
}

bool UpdateProgressTexts::ShouldLogProgress(std::int32_t count, std::chrono::steady_clock::time_point now,
                                            std::chrono::steady_clock::time_point last) {
    // Needed before the modulo test, because 0 % 250 is 0 and would count as a multiple.
    if (count <= 0) {
        return false;
    }
    if (count == 1 || count % 250 == 0) {
        return true;
    }
    return now - last >= std::chrono::seconds(10);
}

std::string UpdateProgressTexts::FormatDownloadingFilesText(std::int32_t done, std::int32_t total,
                                                            std::string_view currentPath) {
    std::string text = fmt::format("Downloading game files: {}/{}", done, total);
    if (!currentPath.empty()) {
        text += " \u2022 ";
        text += GetProgressAreaName(currentPath);
    }
    return text;
}

// "ridazar\interfaces.pck\a.dds" gives "interfaces", "ridazar/x.txt" gives "x.txt" and
// "tools/y.txt" gives "tools". The parts are views into slashed, so that string must stay alive
// and unchanged until the result is copied out.
std::string UpdateProgressTexts::GetProgressAreaName(std::string_view path) {
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::vector<std::string_view> parts;
    std::string_view rest = slashed;
    while (true) {
        const auto cut = rest.find('/');
        const auto part = Trim(rest.substr(0, cut));
        // Blank parts are dropped, so a leading or doubled slash does not shift which part counts
        // as the first.
        if (!part.empty()) {
            parts.push_back(part);
        }
        // Must leave the loop before the prefix is removed: npos + 1 wraps to 0, nothing would be
        // cut off and the loop would not end.
        if (cut == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(cut + 1);
    }
    // An empty path, or one made only of separators and blanks, has no area and comes back with
    // forward slashes.
    if (parts.empty()) {
        return slashed;
    }
    std::string_view area = parts[0];
    if (EqualsIgnoringAsciiCase(parts[0], "ridazar")) {
        if (parts.size() == 1) {
            return "ridazar";
        }
        area = parts[1];
    }
    return StripPckExtension(area);
}

std::string UpdateProgressTexts::StripPckExtension(std::string_view name) {
    constexpr std::string_view ending = ".pck";
    if (EndsWithIgnoringAsciiCase(name, ending)) {
        name.remove_suffix(ending.size());
    }
    return std::string(name);
}

}  // namespace QuendaLauncher
