#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <string>

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Texts = UpdateProgressTexts;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

// A fraction of the way from Start to End and the percent it gives.
struct PercentCase {
    std::int32_t Start, End;
    double Fraction;
    std::int32_t Expected;
};

TEST(UpdateProgressTextsTest, InterpolatesWithHalvesToEvenWithinZeroToHundred) {
    const PercentCase cases[] = {
        {0, 100, 0.125, 12},  // 12.5 rounds to the even 12
        {0, 100, 0.135, 14},  // 13.5 rounds to the even 14
        {0, 100, 0.126, 13},
        {0, 100, 0.0, 0},
        {0, 100, 1.0, 100},
        {0, 100, -3.0, 0},   // fraction clamped
        {0, 100, 7.0, 100},  // fraction clamped
        {0, 100, NaN, 0},
        {90, 110, 1.0, 100},  // percent clamped
        {-20, 10, 0.0, 0},    // percent clamped
        {82, 100, 0.5, 91},
        {100, 0, 0.25, 75},  // a falling range
        {0, 1, 0.5, 0},      // 0.5 to the even 0
        {0, 3, 0.5, 2},      // 1.5 to the even 2
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0.5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::InterpolatePercent(c.Start, c.End, c.Fraction), c.Expected)
            << c.Start << ".." << c.End << " at " << c.Fraction;
    }
}

TEST(UpdateProgressTextsTest, MapsBelowTheEndUntilTheStageIsComplete) {
    const PercentCase cases[] = {
        {0, 82, 0.999, 81},  // floor of 81.918
        {0, 82, 1.0, 82},
        {0, 82, 1.5, 82},
        {0, 82, 0.0, 0},
        {0, 82, -1.0, 0},
        {0, 82, NaN, 0},
        {0, 82, 0.5, 41},
        {82, 82, 0.5, 82},  // an empty range never goes below its
                            // start
        {82, 100, 0.9999, 99},
        {65, 100, 0.99, 99},  // floor of 99.65
        {100, 0, 0.5, 100},   // a falling range holds at its start until complete
        {100, 0, 1.0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::MapProgressPercent(c.Start, c.End, c.Fraction), c.Expected)
            << c.Start << ".." << c.End << " at " << c.Fraction;
    }
}

TEST(UpdateProgressTextsTest, StepPercentSplitsTheRangeIntoEqualSteps) {
    const struct {
        std::int32_t Start, End, Index, Count;
        std::int64_t Done, Total;
        std::int32_t Expected;
    } cases[] = {
        {0, 100, 0, 0, 5, 10, 100},    // no steps: the end
        {0, 100, 0, -1, 5, 10, 100},   // no steps: the end
        {0, 100, 0, 4, 0, 10, 0},      // first step, nothing done
        {0, 100, 1, 4, 5, 10, 38},     // (0.5 + 1) / 4 = 37.5 to the even 38
        {0, 100, 0, 4, 5, 10, 12},     // 12.5 to the even 12
        {0, 100, 1, 4, 0, 0, 50},      // no total: the step counts as done
        {0, 100, 1, 4, 20, 10, 50},    // done past the total is clamped
        {0, 100, 1, 4, -5, 10, 25},    // negative done is clamped
        {65, 100, 3, 4, 10, 10, 100},  // the last step done reaches the end
        {0, 65, 0, 2, 1, 2, 16},       // 16.25
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::GetStepPercent(c.Start, c.End, c.Index, c.Count, c.Done, c.Total), c.Expected)
            << "step " << c.Index << "/" << c.Count << " done " << c.Done << "/" << c.Total;
    }
}

TEST(UpdateProgressTextsTest, RatesChangeTheirDecimalsAtTenAndAHundred) {
    const struct {
        double Count, Seconds;
        std::optional<std::string> Expected;
    } cases[] = {
        {5, 0.9, std::nullopt},  // under a second
        {0, 10, std::nullopt},
        {-3, 10, std::nullopt},
        {NaN, 10, std::nullopt},
        {5, NaN, std::nullopt},
        {25, 10, "2.50 files/s"},
        {1, 1, "1.00 files/s"},
        {9.994, 1, "9.99 files/s"},
        {9.996, 1, "10.00 files/s"},  // below 10 keeps two decimals even when they round up
        {10, 1, "10.0 files/s"},
        {125, 10, "12.5 files/s"},
        {99.94, 1, "99.9 files/s"},
        {100, 1, "100 files/s"},
        {123, 1, "123 files/s"},
        {1, 8, "0.13 files/s"},      // 0.125 exactly: a midpoint goes away from zero
        {201, 2, "101 files/s"},     // 100.5 exactly
        {25, 2, "12.5 files/s"},     // 12.5 has one decimal: no rounding
        {1.005, 1, "1.00 files/s"},  // 1.00499999… is below the midpoint
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::FormatRate(c.Count, c.Seconds, "files"), c.Expected)
            << c.Count << " over " << c.Seconds;
    }
}

TEST(UpdateProgressTextsTest, SpeedUsesTheByteSizeTextOfWholeBytes) {
    EXPECT_EQ(Texts::FormatSpeed(0), std::nullopt);
    EXPECT_EQ(Texts::FormatSpeed(-1), std::nullopt);
    EXPECT_EQ(Texts::FormatSpeed(NaN), std::nullopt);
    EXPECT_EQ(Texts::FormatSpeed(0.5), "0 B/s");
    EXPECT_EQ(Texts::FormatSpeed(1023.9), "1023 B/s");
    EXPECT_EQ(Texts::FormatSpeed(1024), "1.0 KB/s");
    EXPECT_EQ(Texts::FormatSpeed(3.5 * 1024 * 1024), "3.5 MB/s");
    EXPECT_EQ(Texts::FormatSpeed(Infinity), "8589934592.00 GB/s");
}

TEST(UpdateProgressTextsTest, DurationsAtEveryBoundary) {
    const struct {
        std::chrono::nanoseconds Duration;
        std::string Expected;
    } cases[] = {
        {0s, "~1s"},
        {-5s, "~1s"},
        {1499ms, "~1s"},
        {1500ms, "~2s"},  // 1.5 to the even 2
        {2500ms, "~2s"},  // 2.5 to the even 2
        {2501ms, "~3s"},
        {59s, "~59s"},
        {59600ms, "~60s"},  // still under a minute
        {60s, "~1m 0s"},
        {3min + 7s + 900ms, "~3m 7s"},
        {59min + 59s + 999ms, "~59m 59s"},
        {1h, "~1h 0m"},
        {2h + 5min + 59s, "~2h 5m"},
        {49h + 1min, "~49h 1m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::FormatDuration(c.Duration), c.Expected) << c.Duration.count();
    }
}

TEST(UpdateProgressTextsTest, TimeLeftFromTheRateSoFar) {
    const struct {
        double Done, Remaining, Seconds;
        std::optional<std::string> Expected;
    } cases[] = {
        {1, 59, 1, "~59s"},
        {1, 60, 1, "~1m 0s"},
        {1, 3600, 1, "~1h 0m"},
        {10, 5, 2, "~1s"},  // 1 s
        {100, 250, 10, "~25s"},
        {0, 59, 1, std::nullopt},
        {1, 0, 1, std::nullopt},
        {1, 59, 0.99, std::nullopt},
        {-1, 59, 1, std::nullopt},
        {NaN, 59, 1, std::nullopt},
        {4.9e-324, 59, 2, std::nullopt},  // a rate that divides down to zero
        {1, 1e300, 1, "~2562047h 47m"},   // beyond any duration: the longest one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::FormatTimeLeft(c.Done, c.Remaining, c.Seconds), c.Expected)
            << c.Done << " done, " << c.Remaining << " left after " << c.Seconds << " s";
    }
}

TEST(UpdateProgressTextsTest, LogsTheFirstEveryTwoHundredFiftiethOrAfterTenSeconds) {
    const std::chrono::steady_clock::time_point last{100s};
    const struct {
        std::int32_t Count;
        std::chrono::nanoseconds Since;
        bool Expected;
    } cases[] = {
        {0, 60s, false},  {-1, 60s, false},     {1, 0s, true},    {250, 1s, true}, {500, 1s, true},
        {499, 1s, false}, {499, 9999ms, false}, {499, 10s, true}, {2, 11s, true},  {251, 0s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::ShouldLogProgress(c.Count, last + c.Since, last), c.Expected)
            << "item " << c.Count << " after " << c.Since.count() << " ns";
    }
}

TEST(UpdateProgressTextsTest, AreaNamesOfClientPaths) {
    const struct {
        std::string Path;
        std::string Expected;
    } cases[] = {
        {"ridazar/interfaces.pck", "interfaces"},
        {"RIDAZAR", "ridazar"},
        {"RIDAZAR\\Models.PCK", "Models"},
        {"ridazar/surfaces.pck.files/x.dds", "surfaces.pck.files"},
        {"bin/client.exe", "bin"},
        {"\\bin\\x\\y.dll", "bin"},
        {"launcher.ini", "launcher.ini"},
        {"  ridazar / gfx.pck ", "gfx"},
        {"//", "//"},      // no parts: the path itself
        {"\\ \\", "/ /"},  // only blanks: the path with forward slashes
        {"", ""},
        {"Configs.Pck", "Configs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::GetProgressAreaName(c.Path), c.Expected) << c.Path;
    }
    EXPECT_EQ(Texts::StripPckExtension(".pck"), "");
    EXPECT_EQ(Texts::StripPckExtension("pck"), "pck");
    EXPECT_EQ(Texts::StripPckExtension("a.pkx"), "a.pkx");
}

TEST(UpdateProgressTextsTest, DownloadingFilesTextNamesTheArea) {
    EXPECT_EQ(Texts::FormatDownloadingFilesText(3, 10, "ridazar/interfaces.pck"),
              "Downloading game files: 3/10 \u2022 interfaces");
    EXPECT_EQ(Texts::FormatDownloadingFilesText(0, 0, ""), "Downloading game files: 0/0");
}

// The texts stay the same under a locale that writes numbers with a decimal comma and
// thousands separators.
TEST(UpdateProgressTextsTest, TextsDoNotFollowTheMachineLocale) {
    const std::string previousC = std::setlocale(LC_ALL, nullptr);
    const std::locale previous = std::locale();
    bool switched = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        try {
            std::locale::global(std::locale(name));
            switched = true;
            break;
        } catch (const std::runtime_error&) {
        }
    }
    if (!switched) {
        // Without an installed locale, a numpunct facet of our own stands in for one.
        struct Comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
            char do_thousands_sep() const override { return '.'; }
            std::string do_grouping() const override { return "\3"; }
        };
        std::locale::global(std::locale(std::locale::classic(), new Comma));
    }
    const auto rate = Texts::FormatRate(25, 10, "files");
    const auto speed = Texts::FormatSpeed(3.5 * 1024 * 1024);
    const auto big = Texts::FormatRate(123456, 1, "files");
    std::locale::global(previous);
    std::setlocale(LC_ALL, previousC.c_str());
    EXPECT_EQ(rate, "2.50 files/s");
    EXPECT_EQ(speed, "3.5 MB/s");
    EXPECT_EQ(big, "123456 files/s");
}

}  // namespace
}  // namespace QuendaLauncher
