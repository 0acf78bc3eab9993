/*
 * Pins how DateTime writes ISO 8601 text, which text it parses, and how it counts ticks. Ticks
 * hold the clock time as written, while UtcTicks takes the offset away, so moments are compared
 * through UTC ticks and the text keeps its own offset.
 */
#include "QuendaLauncher/Models/DateTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {

using namespace std::chrono;

TEST(DateTime, UtcMomentsAreWrittenWithZAndOnlyTheFractionTheyHave) {
    // Trailing zeros of the fraction are dropped: 120 microseconds are 1200 ticks of 100 ns, or
    // .0001200, written as .00012.
    const auto moment = sys_days{year{2026} / March / 2} + hours(10) + minutes(20) + seconds(30);
    EXPECT_EQ(DateTime::FromUtc(moment).ToIso8601(), "2026-03-02T10:20:30Z");
    EXPECT_EQ(DateTime::FromUtc(moment + microseconds(120)).ToIso8601(), "2026-03-02T10:20:30.00012Z");
    // Ticks count from 0001-01-01: 719162 days of 864000000000 ticks give this value.
    EXPECT_EQ(DateTime::FromUtc(sys_days{year{1970} / 1 / 1}).Ticks, 621355968000000000);
    // MinValue carries no zone, hence no Z.
    EXPECT_EQ(DateTime::MinValue().ToIso8601(), "0001-01-01T00:00:00");
}

TEST(DateTime, AnOffsetNamesTheSameMomentAsItsUtcForm) {
    // 00:30 at -05:30 is 00:30 + 5:30 = 06:00 UTC.
    const auto local = DateTime::ParseIso8601("2026-03-02T00:30:00-05:30");
    const auto utc = DateTime::ParseIso8601("2026-03-02T06:00:00Z");
    ASSERT_TRUE(local && utc);
    EXPECT_EQ(local->UtcTicks(), utc->Ticks);
    EXPECT_EQ(local->ToIso8601(), "2026-03-02T00:30:00-05:30");
    EXPECT_EQ(DateTime::ParseIso8601("2024-02-29T12:00+14:00")->ToIso8601(), "2024-02-29T12:00:00+14:00");
}

TEST(DateTime, RefusesWhatIsNotAnExtendedIso8601DateTime) {
    // The two dated 0001 and 9999 are well formed, but their offsets push the UTC moment out of
    // the years 1 to 9999.
    const std::vector<std::string> bad = {"",
                                          "2026",
                                          "2026-3-2",
                                          "2026-03-02T",
                                          "2026-03-02T10",
                                          "2026-03-02T24:00:00",
                                          "2026-03-02T10:60",
                                          "2026-03-02T10:00:60",
                                          "2026-03-02T10:00:00.",
                                          "2026-03-02T10:00:00.12345678901234567",
                                          "2026-03-02t10:00:00z",
                                          "2026-03-02T10:00:00+15:00",
                                          "2026-03-02T10:00:00+0200",
                                          "2026-03-02T10:00:00Z ",
                                          "2025-02-29",
                                          "0000-01-01",
                                          "0001-01-01T00:00:00+01:00",
                                          "9999-12-31T23:59:59-01:00",
                                          "+2026-03-02"};
    for (const std::string& text : bad) {
        EXPECT_FALSE(DateTime::ParseIso8601(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace QuendaLauncher
