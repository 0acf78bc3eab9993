#include "QuendaLauncher/Utils/ByteSizeFormatter.h"

#include <fmt/format.h>

namespace QuendaLauncher {

namespace {

constexpr std::int64_t kKilobyte = 1024;
constexpr std::int64_t kMegabyte = kKilobyte * 1024;
constexpr std::int64_t kGigabyte = kMegabyte * 1024;

// bytes / unit in steps of 1 / scale, rounded half away from zero on the exact quotient; bytes is
// positive here. Integer arithmetic keeps every boundary exact, and the wide type keeps
// bytes * scale from overflowing near the top of the range.
std::int64_t ScaledQuotient(std::int64_t bytes, std::int64_t unit, std::int64_t scale) {
    const auto scaled = static_cast<__int128>(bytes) * scale;
    return static_cast<std::int64_t>((scaled + unit / 2) / unit);
}

}  // namespace

std::string ByteSizeFormatter::Format(std::int64_t bytes) {
    if (bytes < kKilobyte) {
        return fmt::format("{} B", bytes);
    }
    if (bytes < kMegabyte) {
        const auto tenths = ScaledQuotient(bytes, kKilobyte, 10);
        return fmt::format("{}.{} KB", tenths / 10, tenths % 10);
    }
    if (bytes < kGigabyte) {
        const auto tenths = ScaledQuotient(bytes, kMegabyte, 10);
        return fmt::format("{}.{} MB", tenths / 10, tenths % 10);
    }
    const auto hundredths = ScaledQuotient(bytes, kGigabyte, 100);
    return fmt::format("{}.{:02} GB", hundredths / 100, hundredths % 100);
}

}  // namespace QuendaLauncher
