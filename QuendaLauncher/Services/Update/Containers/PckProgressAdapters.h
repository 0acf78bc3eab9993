#pragma once
// The progress adapters of a container install: archive-library save progress and prebuilt
// archive downloads turned into container progress, a percent that never falls within one
// install, and the display stage stamped on verification progress.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Quenda.Data.Pck/PckMutableArchive.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerRecords.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

// Passes each report on with its percent clamped to 0..100 and raised to the highest passed on
// so far. Reports arrive from fetch tasks and the writer at once; they are passed on one at a time.
class RisingPercentProgress final : public IProgress<PckContainerProgress> {
public:
    explicit RisingPercentProgress(IProgress<PckContainerProgress>& inner) : inner_(inner) {}
    void Report(const PckContainerProgress& value) override;

private:
    IProgress<PckContainerProgress>& inner_;
    std::mutex mutex_;
    std::int32_t highest_ = -1;
};

// Reports of a prebuilt archive download: bytes of the current part plus the parts before it
// (SetOffset), against the archive's total, with a rate measured from construction.
class FullArchiveDownloadProgress final : public IProgress<DownloadProgress> {
public:
    FullArchiveDownloadProgress(IProgress<PckContainerProgress>* sink, std::int64_t totalBytes,
                                IClock& clock);
    void SetOffset(std::int64_t bytes) { offset_ = bytes; }
    void Report(const DownloadProgress& value) override;

private:
    IProgress<PckContainerProgress>* sink_;
    std::int64_t total_;
    IClock& clock_;
    std::chrono::steady_clock::time_point started_;
    std::int64_t offset_ = 0;
};

// Reports the verification's progress under one display stage.
class PhaseProgress final : public IProgress<DualProgress> {
public:
    PhaseProgress(IProgress<DualProgress>& inner, std::int32_t phase) : inner_(inner), phase_(phase) {}
    void Report(const DualProgress& value) override;

private:
    IProgress<DualProgress>& inner_;
    std::int32_t phase_;
};

class PckProgressAdapters {
public:
    // Save progress of one archive write as container progress: the library's 0..100 spread over
    // start..start+span, rates from the first written file, staging amounts in GB. An empty sink
    // when there is no sink.
    static Quenda::Data::Pck::PckSaveProgressSink CreatePckSaveProgressAdapter(
        IProgress<PckContainerProgress>* sink, std::int32_t startPercent, std::int32_t percentSpan,
        IClock& clock);
    // Null when there is no sink.
    static std::unique_ptr<IProgress<DualProgress>> WithPhase(IProgress<DualProgress>* sink,
                                                              std::int32_t phase);
};

}  // namespace QuendaLauncher
