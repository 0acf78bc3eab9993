#pragma once
// A save's progress sink slowed to what a view can show, with throughput lines in the log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Quenda.Data.Pck/PckMutableArchive.h"
#include "QuendaLauncher/Base/Clock.h"

namespace QuendaLauncher {

// Wraps a save's progress sink: forwards a change of phase and the final report at once, percent
// changes at most every 100 ms and file-name changes at most every 250 ms, and logs a throughput
// line every 30 s, all measured on the clock from creation. The inner sink runs outside the
// adapter's lock, so it may take any lock of its own.
class ThrottledPckSaveProgress {
public:
    ThrottledPckSaveProgress(Quenda::Data::Pck::PckSaveProgressSink inner,
                             const std::filesystem::path& archivePath, const IClock& clock);

    void Report(const Quenda::Data::Pck::PckSaveProgress& value);
    // A sink that reports through this adapter, which must outlive it.
    Quenda::Data::Pck::PckSaveProgressSink Sink();

private:
    Quenda::Data::Pck::PckSaveProgressSink inner_;
    std::string archiveName_;
    const IClock& clock_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::string lastPhase_;
    std::optional<std::string> lastFile_;
    int lastPercent_ = -1;
    std::int64_t lastForward_ = 0;
    std::int64_t lastLog_ = 0;
};

}  // namespace QuendaLauncher
