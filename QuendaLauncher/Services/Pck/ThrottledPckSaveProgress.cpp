/*
 * Passes on a save's progress reports to an inner sink at a limited rate and logs the average
 * speed now and then. Report decides under the lock what to do, then calls the sink and the logger
 * after releasing it. A report that is held back is dropped, not queued.
 */
#include "QuendaLauncher/Services/Pck/ThrottledPckSaveProgress.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

ThrottledPckSaveProgress::ThrottledPckSaveProgress(Pck::PckSaveProgressSink inner,
                                                   const fs::path& archivePath, const IClock& clock)
    : inner_(std::move(inner)),
      archiveName_(archivePath.filename().string()),
      clock_(clock),
      started_(clock.SteadyNow()) {}

void ThrottledPckSaveProgress::Report(const Pck::PckSaveProgress& value) {
    bool forward = false;
    std::optional<double> throughputSeconds;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t t =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - started_).count();
        // Final reports skip the time limits, even when repeated.
        const bool final = value.Percent >= 100 || EqualsIgnoringAsciiCase(value.Phase, "done");
        // Both limits count from the last forwarded report of any kind. If 41 percent went out at
        // 1000 ms, 42 is dropped at 1050 ms but passes at 1100 ms.
        forward = value.Phase != lastPhase_ || final ||
                  (value.Percent != lastPercent_ && t - lastForward_ >= 100) ||
                  (value.CurrentFile != lastFile_ && t - lastForward_ >= 250);
        if (forward) {
            lastPhase_ = value.Phase;
            lastFile_ = value.CurrentFile;
            lastPercent_ = value.Percent;
            lastForward_ = t;
        }
        if (t - lastLog_ > 29'999) {
            // Time since creation, not since the last line: 6000 files processed after 30 s log as
            // 200 files/s.
            throughputSeconds = static_cast<double>(t) / 1000.0;
            lastLog_ = t;
        }
    }
    if (forward && inner_) {
        inner_(value);
    }
    if (throughputSeconds) {
        const double seconds = *throughputSeconds;
        Logger::Info(
            fmt::format("PCK save throughput: archive={}, phase={}, processed={}/{}, percent={}, "
                        "speed={:.0f} files/s, current={}",
                        archiveName_, value.Phase, value.Processed, value.Total, value.Percent,
                        seconds > 0 ? value.Processed / seconds : 0.0, value.CurrentFile));
    }
}

Pck::PckSaveProgressSink ThrottledPckSaveProgress::Sink() {
    return [this](const Pck::PckSaveProgress& value) { Report(value); };
}

}  // namespace QuendaLauncher
