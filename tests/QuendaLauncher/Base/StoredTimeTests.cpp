/*
 * Pins how stored numbers, however extreme, become clock times and calendar ticks. StoredTimeOf,
 * given seconds and nanoseconds or a file time, is checked with ordinary values and then with the
 * limits of its inputs; StoredTicksOf is checked against its own two ends.
 */
#include "QuendaLauncher/Base/StoredTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace QuendaLauncher {
namespace {
using namespace std::chrono;

constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();

// Times inside the span come through as they are; those beyond it stop at its ends, where the
// difference of any two, or of one and now, still fits the clock.
TEST(StoredTimeTest, TimesAreHeldToTheSpanAndArithmeticOnThemFits) {
    EXPECT_EQ(StoredTimeOf(1'798'372'363, 5),
              system_clock::time_point(seconds(1'798'372'363) + nanoseconds(5)));
    EXPECT_EQ(StoredTimeOf(-86'400, 0), system_clock::time_point(-days(1)));
    const system_clock::time_point late = StoredTimeOf(Max, Max);
    const system_clock::time_point early = StoredTimeOf(Min, Min);
    EXPECT_LE(late.time_since_epoch(), StoredTimeSpan);
    EXPECT_GE(early.time_since_epoch(), -StoredTimeSpan);
    EXPECT_GT(late, system_clock::time_point(years(100)));
    EXPECT_LT(early, system_clock::time_point(-years(100)));
    // A difference that overflowed the signed count would typically come out negative, so a
    // positive one shows that both ends leave room for it.
    EXPECT_GT(late - early, system_clock::duration::zero());

    const auto fileTime = [](std::filesystem::file_time_type time) { return StoredTimeOf(time); };
    EXPECT_EQ(duration_cast<seconds>(fileTime(std::filesystem::file_time_type::max()).time_since_epoch()),
              duration_cast<seconds>(late.time_since_epoch()));
    EXPECT_GE(fileTime(std::filesystem::file_time_type::min()).time_since_epoch(), -StoredTimeSpan);
    const auto now = time_point_cast<system_clock::duration>(system_clock::now());
    EXPECT_EQ(fileTime(std::chrono::file_clock::from_sys(now)), now);
}

TEST(StoredTimeTest, StampTicksAreHeldToTheCalendar) {
    constexpr std::int64_t unixEpochTicks = 621'355'968'000'000'000;
    EXPECT_EQ(StoredTicksOf(0, 0), unixEpochTicks);
    // One second is 10'000'000 ticks, and 999'999'999 ns holds 9'999'999 whole ticks of 100 ns
    // with the rest dropped: 19'999'999 in sum.
    EXPECT_EQ(StoredTicksOf(1, 999'999'999), unixEpochTicks + 19'999'999);
    EXPECT_EQ(StoredTicksOf(Min, -1), 0);
    // The top end is the last tick of a whole second, not the second itself.
    EXPECT_EQ(StoredTicksOf(Max, Max), 3'155'378'975'990'000'000 + 9'999'999);
}

}  // namespace
}  // namespace QuendaLauncher
