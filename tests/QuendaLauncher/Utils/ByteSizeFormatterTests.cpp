/*
 * Checks the size text around the edge of each unit, where the choice of unit and the rounding
 * meet.
 */
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace QuendaLauncher {
namespace {

TEST(ByteSizeFormatterTest, FormatsEachRangeWithExactBoundariesAndRounding) {
    // The unit is chosen from the raw count before rounding: 1048575 is below 1048576, so it shows
    // as 1024.0 KB and not as 1.0 MB. Negative counts stay in bytes, down to the smallest value,
    // which has no positive counterpart.
    const struct {
        std::int64_t Bytes;
        std::string Expected;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
        {1024, "1.0 KB"},
        {1280, "1.3 KB"},  // 1.25: a midpoint rounds away from zero, not to even
        {1075, "1.0 KB"},  // 1.0498…
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1207959552, "1.13 GB"},  // 1.125
        {1084479242, "1.01 GB"},  // 1.00999999…
        {std::numeric_limits<std::int64_t>::max(), "8589934592.00 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ByteSizeFormatter::Format(c.Bytes), c.Expected) << c.Bytes;
    }
}

}  // namespace
}  // namespace QuendaLauncher
