/*
 * Turns progress from downloads, archive writes and verification into the report types the user
 * interface reads. Each adapter fills a fresh or copied report and passes it to the sink it was
 * given, so a caller can chain them, for instance a save adapter feeding the one that keeps the
 * percent from falling. Rates and time left come from the injected clock, measured from a start
 * point that each adapter keeps for itself. Without a sink, the factory functions return an empty
 * callable or a null pointer, and the download adapter drops its reports.
 */
#include "QuendaLauncher/Services/Update/Containers/PckProgressAdapters.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"

namespace QuendaLauncher {

namespace {

double SecondsSince(IClock& clock, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(clock.SteadyNow() - start).count();
}

// One write's two stopwatches: staging from its first report, writing from the first file done.
struct SaveAdapterState {
    // Guards both start times, since save reports may come from more than one thread. Both are set
    // once and never reset, so one adapter serves one archive write.
    std::mutex Mutex;
    std::optional<std::chrono::steady_clock::time_point> StagingStart;
    std::optional<std::chrono::steady_clock::time_point> WriteStart;
};

}  // namespace

void RisingPercentProgress::Report(const PckContainerProgress& value) {
    PckContainerProgress raised = value;
    // Held through the inner call as well, so raised percents arrive in order and one at a time.
    // The inner sink must not report back into this object, because the mutex is not recursive.
    std::lock_guard lock(mutex_);
    // Reports of 40, 35 and 120 go on as 40, 40 and 100. The initial -1 lies below the clamped
    // range, so the first report sets the mark even at 0.
    highest_ = std::max(highest_, std::clamp(value.Percent, 0, 100));
    raised.Percent = highest_;
    inner_.Report(raised);
}

FullArchiveDownloadProgress::FullArchiveDownloadProgress(IProgress<PckContainerProgress>* sink,
                                                         std::int64_t totalBytes, IClock& clock)
    : sink_(sink), total_(totalBytes), clock_(clock), started_(clock.SteadyNow()) {}

void FullArchiveDownloadProgress::Report(const DownloadProgress& value) {
    // A total of zero or less would break the division for the percent below.
    if (sink_ == nullptr || total_ <= 0) {
        return;
    }
    // The offset of finished parts plus the current part's bytes may pass the expected total; the
    // clamp keeps the percent within 0..100 and the remaining bytes from going negative.
    const std::int64_t done = std::clamp<std::int64_t>(offset_ + value.BytesDownloaded, 0, total_);
    const double elapsed = SecondsSince(clock_, started_);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    // Integer division rounds down, so 999 of 1000 bytes shows 99 and 100 appears only when every
    // byte is in.
    const auto percent = static_cast<std::int32_t>(done * 100 / total_);
    PckContainerProgress report;
    report.Phase = std::string(PckPhase::DownloadingArchive);
    report.Detail = ByteSizeFormatter::Format(done) + " / " + ByteSizeFormatter::Format(total_);
    report.Percent = percent;
    report.Speed = UpdateProgressTexts::FormatSpeed(rate);
    report.SpeedBytesPerSecond = rate;
    if (rate > 0) {
        // A very slow rate can give more nanoseconds than a signed 64-bit count holds (about
        // 9.22e18), and converting such a double is undefined. From 9.2e18 on, the longest
        // duration is used instead.
        const double nanoseconds = static_cast<double>(total_ - done) / rate * 1e9;
        report.EtaText = UpdateProgressTexts::FormatDuration(
            nanoseconds < 9.2e18 ? std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds))
                                 : std::chrono::nanoseconds::max());
    }
    report.BytesRemaining = total_ - done;
    report.BytesTransferred = done;
    report.TotalBytes = total_;
    report.StagePercent = percent;
    sink_->Report(report);
}

void PhaseProgress::Report(const DualProgress& value) {
    DualProgress staged = value;
    staged.Phase = phase_;
    inner_.Report(staged);
}

Quenda::Data::Pck::PckSaveProgressSink PckProgressAdapters::CreatePckSaveProgressAdapter(
    IProgress<PckContainerProgress>* sink, std::int32_t startPercent, std::int32_t percentSpan,
    IClock& clock) {
    if (sink == nullptr) {
        return {};
    }
    auto state = std::make_shared<SaveAdapterState>();
    // The sink and clock are captured without ownership and must outlive the callable. Copies of
    // the callable share one state, and so the same stopwatches.
    return [sink, startPercent, percentSpan, &clock, state](const Quenda::Data::Pck::PckSaveProgress& save) {
        PckContainerProgress report;
        report.Phase = save.Phase;
        report.Detail = save.CurrentFile;
        report.StagePercent = save.Percent;
        const double remaining = std::max(save.Total - save.Processed, 0);
        // Staging counts megabytes instead of files and leaves the overall percent unset; only the
        // stage percent moves.
        if (save.Phase == PckPhase::Staging) {
            double elapsed = 0;
            {
                std::lock_guard lock(state->Mutex);
                if (!state->StagingStart) {
                    state->StagingStart = clock.SteadyNow();
                }
                elapsed = SecondsSince(clock, *state->StagingStart);
            }
            report.Speed = UpdateProgressTexts::FormatRate(save.Processed, elapsed, "MB");
            report.WriteSpeed = report.Speed;
            report.EtaText = UpdateProgressTexts::FormatTimeLeft(save.Processed, remaining, elapsed);
            report.AmountText =
                fmt::format("{:.1f} / {:.1f} GB", save.Processed / 1024.0, save.Total / 1024.0);
            sink->Report(report);
            return;
        }
        double elapsed = 0;
        {
            std::lock_guard lock(state->Mutex);
            // The clock starts at the first finished file, so time spent before it does not lower
            // the rate; until then elapsed stays 0.
            if (save.Processed > 0 && !state->WriteStart) {
                state->WriteStart = clock.SteadyNow();
            }
            elapsed = state->WriteStart ? SecondsSince(clock, *state->WriteStart) : 0;
        }
        report.Done = save.Processed;
        report.Total = save.Total;
        // With start 20 and span 60, the bounds are 20 and 80, and a save percent of 50 is passed
        // as the fraction 0.5.
        report.Percent = UpdateProgressTexts::InterpolatePercent(startPercent, startPercent + percentSpan,
                                                                 save.Percent / 100.0);
        report.Speed = UpdateProgressTexts::FormatRate(save.Processed, elapsed, "files");
        report.WriteSpeed = report.Speed;
        // An estimate from too few files would jump about, so it waits for 5 seconds and 20 files,
        // or all files of a smaller archive: 500 files need 20 done, 8 need 8. The lower bound of
        // 1 covers a total of 0.
        if (elapsed >= 5 && save.Processed >= std::clamp(save.Total, 1, 20)) {
            report.EtaText = UpdateProgressTexts::FormatTimeLeft(save.Processed, remaining, elapsed);
        }
        sink->Report(report);
    };
}

std::unique_ptr<IProgress<DualProgress>> PckProgressAdapters::WithPhase(IProgress<DualProgress>* sink,
                                                                        std::int32_t phase) {
    if (sink == nullptr) {
        return nullptr;
    }
    return std::make_unique<PhaseProgress>(*sink, phase);
}

}  // namespace QuendaLauncher
