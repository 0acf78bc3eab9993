#pragma once
// A save's progress sink slowed to what a view can show, with throughput lines in the log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Quenda.Data.Pck/PckMutableArchive.h"

namespace QuendaLauncher {

// Wraps a save's progress sink: forwards a change of phase and the final report at once, percent
// changes at most every 100 ms and file-name changes at most every 250 ms, and logs a throughput
// line every 30 s.
class ThrottledPckSaveProgress {
public:
    using Milliseconds = std::function<std::int64_t()>;

    // elapsed gives milliseconds since creation; by default a steady clock started now.
    ThrottledPckSaveProgress(Quenda::Data::Pck::PckSaveProgressSink inner,
                             const std::filesystem::path& archivePath, Milliseconds elapsed = {});

    void Report(const Quenda::Data::Pck::PckSaveProgress& value);
    // A sink that reports through this adapter, which must outlive it.
    Quenda::Data::Pck::PckSaveProgressSink Sink();

private:
    Quenda::Data::Pck::PckSaveProgressSink inner_;
    std::string archiveName_;
    Milliseconds elapsed_;
    std::mutex mutex_;
    std::string lastPhase_;
    std::optional<std::string> lastFile_;
    int lastPercent_ = -1;
    std::int64_t lastForward_ = 0;
    std::int64_t lastLog_ = 0;
};

}  // namespace QuendaLauncher
