/*
 * Checks the two pieces that turn progress reports into text for the player: a tracker that
 * smooths the transfer speed and estimates the time left, and the functions that format status,
 * detail and time texts. Time does not come from a clock: Update takes the current milliseconds as
 * an argument, so a test plays seconds of traffic at once. Update returns whether a speed is
 * measured, and that flag goes straight into TimeLeftText, which keeps a smoothed value of its own
 * between calls. A new tracker is therefore used wherever earlier samples would disturb the
 * expected numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/ViewModels/Main/ProgressTexts.h"
#include "QuendaLauncher/ViewModels/Main/TransferRateTracker.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MB = 1024 * 1024;

// A report with a byte count but no rate, so the tracker has to derive the speed from the change
// in bytes over time.
DualProgress Bytes(std::int64_t transferred, std::int64_t total = -1) {
    DualProgress report;
    report.TransferredBytes = transferred;
    report.TotalBytes = total;
    return report;
}

// A report that brings its own rate. The tracker has a speed from the first such sample, without
// waiting for the minimum span that byte counts need.
DualProgress Rate(double bytesPerSecond, std::int64_t remaining = -1) {
    DualProgress report;
    report.BytesPerSecond = bytesPerSecond;
    report.RemainingBytes = remaining;
    return report;
}

TEST(TransferRateTracker, AFallingByteCountRestartsTheMeasurementForTheNext2500Ms) {
    TransferRateTracker tracker;
    std::int64_t now = 0;
    // Eleven samples, 50 MB every 500 ms, cover 5 s, so there is a speed to lose when the count
    // falls.
    for (std::int64_t bytes = 0; bytes <= 500 * MB; bytes += 50 * MB, now += 500) {
        tracker.Update(Bytes(bytes), now);
    }
    ASSERT_GT(tracker.SmoothedSpeed(), 0);

    EXPECT_FALSE(tracker.Update(Bytes(0), now));
    EXPECT_EQ(tracker.SmoothedSpeed(), 0);
    const std::int64_t restart = now;
    for (now += 500; now - restart < TransferRateTracker::MinimumSpanMilliseconds; now += 500) {
        EXPECT_FALSE(tracker.Update(Bytes((now - restart) * 1000), now)) << now - restart;
    }
    // 2,500,000 bytes in 2.5 s are exactly 1,000,000 B/s: the falling report is the new starting
    // point, and nothing of the earlier 100 MB/s is blended in.
    EXPECT_TRUE(tracker.Update(Bytes(2500 * 1000), restart + 2500));
    EXPECT_DOUBLE_EQ(tracker.SmoothedSpeed(), 1'000'000);
}

TEST(TransferRateTracker, OneReportMovesTheSpeedByAtMostAQuarterAndTheWindowHolds20Seconds) {
    TransferRateTracker tracker;
    ASSERT_FALSE(tracker.Update(Bytes(0), 0));
    ASSERT_TRUE(tracker.Update(Bytes(3 * MB), 3000));
    ASSERT_DOUBLE_EQ(tracker.SmoothedSpeed(), 1.0 * MB);
    // From here on 10 MB/s: the window's raw speed jumps, the shown one rises by a quarter.
    ASSERT_TRUE(tracker.Update(Bytes(3 * MB + 30 * MB), 6000));
    // 33 MB in 6 s are 5.5 MB/s, and even the blend 0.88 × 1 + 0.12 × 5.5 = 1.54 MB/s would pass
    // the limit, so the cap decides.
    EXPECT_DOUBLE_EQ(tracker.SmoothedSpeed(), 1.25 * MB);

    // Reported rates average over the last 20 s only.
    TransferRateTracker rates;
    ASSERT_TRUE(rates.Update(Rate(100), 0));
    ASSERT_TRUE(rates.Update(Rate(100), 10'000));
    ASSERT_TRUE(rates.Update(Rate(110), 25'000));  // the first sample has left the window
    // The two samples left average 105, so the blend is 88 + 12.6 = 100.6, well under the cap of
    // 125. If the first sample still counted, the average would be 103.3 and this would fail.
    EXPECT_DOUBLE_EQ(rates.SmoothedSpeed(), std::min(0.88 * 100 + 0.12 * 105, 125.0));
    // No byte figure and no rate: no measured speed.
    EXPECT_FALSE(rates.Update(DualProgress(), 26'000));
}

TEST(TransferRateTracker, TimeLeftFollowsTheSmoothedSpeedBlendsSmallChangesAndRestartsOnJumps) {
    struct Case {
        std::int64_t RemainingSeconds;
        std::string Shown;
    };
    {
        TransferRateTracker tracker;
        for (const auto& [seconds, shown] : std::vector<Case>{{3725, "~1h 2m"}}) {
            // At 1000 B/s, a remainder of 1000 bytes per second of the case makes the unsmoothed
            // time left equal to its number of seconds.
            const auto report = Rate(1000, seconds * 1000);
            EXPECT_EQ(tracker.TimeLeftText(report, tracker.Update(report, 0)), shown);
        }
    }
    TransferRateTracker tracker;
    const std::vector<Case> steps = {
        {59, "~59s"},
        {200, "~3m 20s"},  // 141 s more: beyond 30 s and three quarters of 59 s, so taken as it is
        {210, "~3m 21s"},  // within: 0.86 × 200 + 0.14 × 210
        {600, "~10m 0s"},  // a jump restarts the blend
    };
    std::int64_t now = 0;
    for (const auto& [seconds, shown] : steps) {
        const auto report = Rate(1000, seconds * 1000);
        // A constant rate keeps the smoothed speed at 1000 B/s.
        EXPECT_EQ(tracker.TimeLeftText(report, tracker.Update(report, now += 100)), shown) << seconds;
    }
    // A report without a time or a speed forgets the smoothed time left: 580 s shows as it is
    // instead of blending with 600 s.
    EXPECT_EQ(tracker.TimeLeftText(DualProgress(), false), "");
    const auto report = Rate(1000, 580 * 1000);
    // Blending with the old value would give 0.86 × 600 + 0.14 × 580 = 597.2 s, shown as 9m 57s.
    EXPECT_EQ(tracker.TimeLeftText(report, tracker.Update(report, now += 100)), "~9m 40s");
}

TEST(TransferRateTracker, AServiceTimeTextIsReadWhenNoSpeedIsMeasured) {
    struct Case {
        std::string Eta;
        std::string Shown;
    };
    // A readable time is trimmed and gets its "~" if it lacks one; other text passes through
    // unchanged, and an empty text stays empty.
    for (const auto& [eta, shown] : std::vector<Case>{{"~3m 20s", "~3m 20s"},
                                                      {" ~ 1h 5m ", "~1h 5m"},
                                                      {"45s", "~45s"},
                                                      {"about a minute", "about a minute"},
                                                      {"", ""}}) {
        TransferRateTracker tracker;
        DualProgress report;
        report.EtaText = eta;
        EXPECT_EQ(tracker.TimeLeftText(report, tracker.Update(report, 0)), shown) << eta;
    }
}

// Smaller parts are cut off, not rounded: 59.9 s shows as 59s, and 3725 s loses its last 5 s.
// Tenths appear at 4.2 s but not once there are minutes.
TEST(ProgressTexts, FormatsElapsedTimesAndTimesLeft) {
    EXPECT_EQ(ProgressTexts::FormatElapsed(5min + 3s + 400ms), "5m 3s");
    EXPECT_EQ(ProgressTexts::FormatElapsed(4200ms), "4.2s");
    EXPECT_EQ(ProgressTexts::FormatTimeLeft(3725), "~1h 2m");
    EXPECT_EQ(ProgressTexts::FormatTimeLeft(200), "~3m 20s");
    EXPECT_EQ(ProgressTexts::FormatTimeLeft(59.9), "~59s");
}

TEST(ProgressTexts, StatusAndDetailLinesOfAReport) {
    struct Case {
        LauncherState State;
        std::string Message;
        std::optional<std::int32_t> Phase;
        bool Indeterminate;
        int Percent;
        std::string Status;
    };
    // Percentages are clamped, so 140 shows as 100 and -5 as 0. The state chooses the wording in
    // the game and launcher cases, while launching and the two explicit phases show the message
    // itself; an indeterminate report shows no percentage.
    const std::vector<Case> cases = {
        {LauncherState::Downloading, "Downloading file list", std::nullopt, false, 3,
         "Preparing game download: 3%"},
        {LauncherState::Downloading, "models.pck", std::nullopt, false, 40,
         "Downloading and installing game client: 40%"},
        {LauncherState::Installing, "x", std::nullopt, false, 140,
         "Downloading and installing game client: 100%"},
        {LauncherState::Updating, "x", std::nullopt, false, 7, "Downloading and installing game update: 7%"},
        {LauncherState::UpdatingLauncher, "x", std::nullopt, false, 1, "Updating launcher: 1%"},
        {LauncherState::Verifying, "hashing: a.pck", std::nullopt, false, 50, "Checking game client: 50%"},
        {LauncherState::Repairing, "x", std::nullopt, false, -5, "Repairing game client: 0%"},
        {LauncherState::Launching, "Starting", std::nullopt, false, 10, "Starting: 10%"},
        {LauncherState::Downloading, "Checking files", DualProgress::PhaseCheckingExistingFiles, false, 12,
         "Checking files (12%)"},
        {LauncherState::Downloading, "Waiting for the server", DualProgress::PhasePreparing, true, 12,
         "Waiting for the server"},
    };
    for (const auto& c : cases) {
        DualProgress report;
        report.Message = c.Message;
        report.Phase = c.Phase;
        report.IsIndeterminate = c.Indeterminate;
        report.OverallPercent = c.Percent;
        EXPECT_EQ(ProgressTexts::StatusLine(report, c.State), c.Status) << c.Message;
    }

    DualProgress report;
    report.Message = "HASHING: models.pck";
    report.FilePercent = 35;
    // The upper-case prefix shows that the match ignores case, and a file still under way adds its
    // own percentage.
    EXPECT_EQ(ProgressTexts::DetailText(report), "Checking game files • Current file 35%");
    report.Message = "Installing game files: payload 3 of 9";
    report.FilePercent = 100;
    EXPECT_EQ(ProgressTexts::DetailText(report), "Installing game files: payload 3 of 9");
    EXPECT_TRUE(ProgressTexts::IsInstallingPayloadText(report.Message));
    EXPECT_FALSE(ProgressTexts::IsInstallingPayloadText("installing game files: payload 3"));
    EXPECT_TRUE(ProgressTexts::IsPreparationText("MIRROR selected"));
    EXPECT_FALSE(ProgressTexts::IsFileCheckProgressText("hashing"));
}

}  // namespace
}  // namespace QuendaLauncher
