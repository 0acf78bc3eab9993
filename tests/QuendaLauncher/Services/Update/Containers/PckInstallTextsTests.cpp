/*
 * Checks the texts shown while an archive is being installed and the adapters that feed them.
 * Lower-level save and download reports are turned into PckContainerProgress values with percent,
 * rate and remaining time, and PckInstallTexts turns such a value into status line, caption,
 * amount and stage according to its phase. Time comes from a ManualClock that the tests move by
 * hand, so rates are exact, and a Recorder keeps what the adapters pass on.
 */
#include "QuendaLauncher/Services/Update/Containers/PckInstallTexts.h"

#include <gtest/gtest.h>

#include <vector>

#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Services/Update/Containers/PckProgressAdapters.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;

// Fields that are not given keep their defaults, so a case shows just the values its phase depends
// on.
PckContainerProgress Report(std::string_view phase, std::int32_t done = 0, std::int32_t total = 0,
                            std::string detail = {}) {
    PckContainerProgress progress;
    progress.Phase = std::string(phase);
    progress.Done = done;
    progress.Total = total;
    progress.Detail = std::move(detail);
    return progress;
}

class Recorder final : public IProgress<PckContainerProgress> {
public:
    // Stores a copy, so the caller may reuse or change its report. A later report can move the
    // stored ones, so tests take references once reporting is over.
    void Report(const PckContainerProgress& value) override { Reports.push_back(value); }
    std::vector<PckContainerProgress> Reports;
};

TEST(PckInstallTexts, StatusLineNamesTheArchiveAndItsPhase) {
    struct Case {
        PckContainerProgress Progress;
        std::string Expected;
    };
    const std::string base = "Installing game files: Archive 2/15: Models";
    // Writing and waiting add their counts, while the archive and ZIP downloads add the detail
    // text instead, even where counts are present, as with 3 of 9. A phase without wording of its
    // own, such as "Preparing", leaves the base line unchanged.
    const std::vector<Case> cases{
        {Report("Writing", 40, 200), base + " • Writing files 40/200"},
        {Report("Staging"), base + " • Preparing archive"},
        {Report("DownloadingArchive", 0, 0, "1.0 MB / 2.0 MB"),
         base + " • Downloading archive: 1.0 MB / 2.0 MB"},
        {Report("DownloadingBundle", 3, 9, "5 B / 9 B"), base + " • Downloading ZIP: 5 B / 9 B"},
        {Report("WaitingForConnection", 1, 4), base + " • waiting for connection 1/4"},
        {Report("Done"), base + " • Archive ready"},
        {Report("Preparing", 1, 2), base},
        {Report(""), base},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PckInstallTexts::FormatPckInstallStatus("Models", c.Progress, 2, 15), c.Expected);
    }
}

TEST(PckInstallTexts, AmountFileCaptionStageAndIndeterminacyFollowThePhase) {
    struct Case {
        PckContainerProgress Progress;
        std::optional<std::string> Amount;
        std::string CurrentFile;
        std::string Caption;
        std::int32_t Stage;
        bool Indeterminate;
    };
    PckContainerProgress own = Report("Writing", 1, 2, "x");
    // A ready-made amount text wins over the counts, which would have given "1 / 2".
    own.AmountText = "own";
    PckContainerProgress sizedPayload = Report("DownloadingPayload", 0, 0, "tex/a.dds");
    // A known total is what makes this download determinate; the same phase without one is
    // expected to be indeterminate.
    sizedPayload.TotalBytes = 10;
    // The detail is shown as the current file for Writing and DownloadingPayload; otherwise the
    // archive name is used, also when the payload detail is empty. DownloadingArchive has a
    // download caption but belongs to the installing stage, unlike the other download phases here.
    const std::vector<Case> cases{
        {Report("Writing", 1234, 1234567, "tex/a.dds"), "1,234 / 1,234,567", "tex/a.dds", "FILES WRITTEN",
         DualProgress::PhaseInstalling, false},
        {own, "own", "x", "FILES WRITTEN", DualProgress::PhaseInstalling, false},
        {Report("ExtractingBundle", 5, 999, "e"), "5 / 999", "Models", "FILES EXTRACTED",
         DualProgress::PhaseInstalling, false},
        {Report("Staging", 0, 0, "s"), std::nullopt, "Models", "PREPARING ARCHIVE",
         DualProgress::PhaseInstalling, false},
        {Report("DownloadingPayload", 0, 0, "tex/a.dds"), std::nullopt, "tex/a.dds",
         "DOWNLOADED · THIS ARCHIVE", DualProgress::PhaseDownloading, true},
        {sizedPayload, std::nullopt, "tex/a.dds", "DOWNLOADED · THIS ARCHIVE", DualProgress::PhaseDownloading,
         false},
        {Report("PayloadReady", 0, 0, ""), std::nullopt, "Models", "DOWNLOADED · THIS ARCHIVE",
         DualProgress::PhaseDownloading, false},
        {Report("WaitingForConnection"), std::nullopt, "Models", "DOWNLOADED · THIS ARCHIVE",
         DualProgress::PhaseDownloading, true},
        {Report("DownloadingBundle"), std::nullopt, "Models", "DOWNLOADED · THIS ARCHIVE",
         DualProgress::PhaseDownloading, true},
        {Report("DownloadingArchive", 0, 0, "1 B / 2 B"), std::nullopt, "Models", "DOWNLOADED · THIS ARCHIVE",
         DualProgress::PhaseInstalling, false},
    };
    for (const Case& c : cases) {
        // Names the phase in a failure message, since the cases share the same five checks.
        SCOPED_TRACE(c.Progress.Phase);
        EXPECT_EQ(PckInstallTexts::GetPckAmountText(c.Progress), c.Amount);
        EXPECT_EQ(PckInstallTexts::GetPckCurrentFileText("Models", c.Progress), c.CurrentFile);
        EXPECT_EQ(PckInstallTexts::GetPckAmountCaption(c.Progress), c.Caption);
        EXPECT_EQ(PckInstallTexts::GetPckInstallPhase(c.Progress.Phase), c.Stage);
        EXPECT_EQ(PckInstallTexts::IsPckProgressIndeterminate(c.Progress), c.Indeterminate);
    }
}

TEST(PckProgressAdapters, SaveProgressIsSpreadOverTheWriteSpanWithRatesFromTheInjectedClock) {
    ManualClock clock;
    Recorder recorder;
    // Without a receiver the adapter is an empty function, so callers can test it before use.
    EXPECT_FALSE(PckProgressAdapters::CreatePckSaveProgressAdapter(nullptr, 65, 35, clock));
    // Writing starts at 65 percent and covers the remaining 35.
    const auto sink = PckProgressAdapters::CreatePckSaveProgressAdapter(&recorder, 65, 35, clock);

    // The staging counts are megabytes: 3072 of them appear below as 3.0 GB.
    sink({"Staging", "models.pck", 0, 3072, 0});
    clock.Advance(10s);
    sink({"Staging", "models.pck", 1536, 3072, 50});
    sink({"Writing", "a", 0, 200, 0});
    clock.Advance(4s);
    sink({"Writing", "b", 100, 200, 50});
    clock.Advance(6s);
    sink({"Writing", "c", 200, 200, 100});

    ASSERT_EQ(recorder.Reports.size(), 5u);
    const PckContainerProgress& staged = recorder.Reports[1];
    EXPECT_EQ(staged.Phase, "Staging");
    // Staging leaves the overall percent at 0; its own progress is in StagePercent.
    EXPECT_EQ(staged.Percent, 0);
    EXPECT_EQ(staged.AmountText, "1.5 / 3.0 GB");
    // 1536 MB in 10 s is 153.6 MB/s, shown as 154. The other 1536 MB at that rate take 10 s more.
    EXPECT_EQ(staged.Speed, "154 MB/s");
    EXPECT_EQ(staged.WriteSpeed, staged.Speed);
    EXPECT_EQ(staged.EtaText, "~10s");
    EXPECT_EQ(staged.StagePercent, 50);
    EXPECT_EQ(staged.BytesTransferred, -1);

    // The first Writing report has 0 of 200 files done, so it sits at the very start of the write
    // span.
    EXPECT_EQ(recorder.Reports[2].Percent, 65);
    EXPECT_FALSE(recorder.Reports[2].Speed);
    // The write stopwatch starts with the first written file: nothing for 0 s, no time left before 5 s.
    const PckContainerProgress& half = recorder.Reports[3];
    // Just the share of the span is rounded: 17.5 becomes 18, and 65 + 18 is 83. Rounding the sum
    // 82.5 the same way would give 82.
    EXPECT_EQ(half.Percent, 83);  // 65 + 17.5 rounded half to even
    EXPECT_EQ(half.Done, 100);
    EXPECT_EQ(half.Total, 200);
    EXPECT_FALSE(half.Speed);
    EXPECT_FALSE(half.AmountText);
    const PckContainerProgress& done = recorder.Reports[4];
    EXPECT_EQ(done.Percent, 100);
    // 200 files over 6 s. The stopwatch began with the report of 100 files, so the 4 s before it
    // do not count.
    EXPECT_EQ(done.Speed, "33.3 files/s");
    EXPECT_FALSE(done.EtaText);  // nothing remains
}

TEST(PckProgressAdapters, RisingPercentClampsAndNeverFallsAndPhaseIsStamped) {
    Recorder recorder;
    RisingPercentProgress rising(recorder);
    // Covers values below 0, above 100 and falling back: 10 after 65 stays at 65, and 99 after 140
    // stays at 100. Such reports are still passed on with the adjusted percent, so seven go in and
    // seven come out.
    for (const std::int32_t percent : {-5, 40, 65, 10, 70, 140, 99}) {
        PckContainerProgress report = Report("Writing");
        report.Percent = percent;
        rising.Report(report);
    }
    std::vector<std::int32_t> seen;
    for (const auto& report : recorder.Reports) {
        seen.push_back(report.Percent);
    }
    EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 40, 65, 65, 70, 100, 100}));

    // A null receiver stays null, so no wrapper is built around nothing.
    EXPECT_EQ(PckProgressAdapters::WithPhase(nullptr, DualProgress::PhaseVerifying), nullptr);
    std::vector<DualProgress> dual;
    ProgressCallback<DualProgress> callback([&](const DualProgress& value) { dual.push_back(value); });
    // The wrapper is given a pointer to callback, so callback has to outlive it.
    const auto verifying = PckProgressAdapters::WithPhase(&callback, DualProgress::PhaseVerifying);
    DualProgress report;
    report.Message = "checking";
    report.OverallPercent = 12;
    verifying->Report(report);
    ASSERT_EQ(dual.size(), 1u);
    // The report left Phase unset; the wrapper fills it in and passes message and percent through
    // unchanged.
    EXPECT_EQ(dual[0].Phase, DualProgress::PhaseVerifying);
    EXPECT_EQ(dual[0].Message, "checking");
    EXPECT_EQ(dual[0].OverallPercent, 12);
}

TEST(PckProgressAdapters, FullArchiveDownloadCountsEarlierPartsAndMeasuresTheRate) {
    ManualClock clock;
    Recorder recorder;
    FullArchiveDownloadProgress progress(&recorder, 4096, clock);
    progress.Report({"x", 0, 1024, 0});
    clock.Advance(2s);
    // The 1024 bytes of the part already finished are added to what the next part reports: 1024 +
    // 1024 gives 2048 of 4096, or 50 percent. The part's own total of 3072 is not the base.
    progress.SetOffset(1024);
    progress.Report({"y", 1024, 3072, 0});
    // More bytes than the part holds: 1024 + 9999 would pass the archive's total.
    progress.Report({"y", 9999, 3072, 0});
    ASSERT_EQ(recorder.Reports.size(), 3u);
    EXPECT_EQ(recorder.Reports[0].Detail, "0 B / 4.0 KB");
    // No time has passed at the first report, so there is neither a rate nor a remaining time.
    EXPECT_FALSE(recorder.Reports[0].Speed);
    EXPECT_FALSE(recorder.Reports[0].EtaText);
    const PckContainerProgress& half = recorder.Reports[1];
    EXPECT_EQ(half.Phase, "DownloadingArchive");
    EXPECT_EQ(half.Detail, "2.0 KB / 4.0 KB");
    EXPECT_EQ(half.Percent, 50);
    EXPECT_EQ(half.StagePercent, 50);
    // 2048 bytes in 2 s, counting the earlier part; the 2048 bytes left take another 2 s at that
    // rate.
    EXPECT_EQ(half.Speed, "1.0 KB/s");
    EXPECT_EQ(half.SpeedBytesPerSecond, 1024);
    EXPECT_EQ(half.EtaText, "~2s");
    EXPECT_EQ(half.BytesRemaining, 2048);
    EXPECT_EQ(half.BytesTransferred, 2048);
    EXPECT_EQ(half.TotalBytes, 4096);
    EXPECT_EQ(recorder.Reports[2].BytesTransferred, 4096);  // clamped to the total
    EXPECT_EQ(recorder.Reports[2].Percent, 100);
}

}  // namespace
}  // namespace QuendaLauncher
