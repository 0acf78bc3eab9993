#include "QuendaLauncher/Services/Pck/ThrottledPckSaveProgress.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ThrottledPckSaveProgress::ThrottledPckSaveProgress(Pck::PckSaveProgressSink inner,
                                                   const fs::path& archivePath, Milliseconds elapsed)
    : inner_(std::move(inner)), archiveName_(archivePath.filename().string()), elapsed_(std::move(elapsed)) {
    if (!elapsed_) {
        elapsed_ = [started = Clock::now()] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        };
    }
}

void ThrottledPckSaveProgress::Report(const Pck::PckSaveProgress& value) {
    std::lock_guard lock(mutex_);
    const std::int64_t t = elapsed_();
    const bool final = value.Percent >= 100 || EqualsIgnoringAsciiCase(value.Phase, "done");
    const bool forward = value.Phase != lastPhase_ || final ||
                         (value.Percent != lastPercent_ && t - lastForward_ >= 100) ||
                         (value.CurrentFile != lastFile_ && t - lastForward_ >= 250);
    if (forward) {
        lastPhase_ = value.Phase;
        lastFile_ = value.CurrentFile;
        lastPercent_ = value.Percent;
        lastForward_ = t;
        if (inner_) {
            inner_(value);
        }
    }
    if (t - lastLog_ > 29'999) {
        const double seconds = static_cast<double>(t) / 1000.0;
        Logger::Info(
            fmt::format("PCK save throughput: archive={}, phase={}, processed={}/{}, percent={}, "
                        "speed={:.0f} files/s, current={}",
                        archiveName_, value.Phase, value.Processed, value.Total, value.Percent,
                        seconds > 0 ? value.Processed / seconds : 0.0, value.CurrentFile));
        lastLog_ = t;
    }
}

Pck::PckSaveProgressSink ThrottledPckSaveProgress::Sink() {
    return [this](const Pck::PckSaveProgress& value) { Report(value); };
}

}  // namespace QuendaLauncher
