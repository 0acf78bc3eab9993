#pragma once
// Splits the percent budget of the stages before the container stage between a bulk install
// step (baselines or packages) and the regular files still to fetch, by their bytes, so that
// overall progress grows evenly across the steps.

#include <cstdint>

#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

struct InstallArchiveEntry;

class InstallBaselineProgress {
public:
    // regularBytes: what the regular-file stage still fetches (negative as 0); maxPercent: the
    // budget, clamped to 0..100.
    InstallBaselineProgress(std::int64_t regularBytes, std::int32_t maxPercent);

    // Starts a step of the given bytes: its share of the budget follows its share of the bytes.
    void BeginStep(std::int64_t stepBytes);
    // Overall percent with received bytes of the current archive.
    std::int32_t GetPercent(std::int64_t received) const;
    std::int64_t GetTransferred(std::int64_t received) const;
    std::int64_t GetRemaining(std::int64_t received) const;
    // Counts a finished archive of the step.
    void CompleteArchive(const InstallArchiveEntry& archive);

    std::int64_t RegularBytes() const { return regularBytes_; }
    std::int64_t StepBytes() const { return stepBytes_; }
    std::int64_t CompletedBytes() const { return completedBytes_; }
    std::int32_t StepPercent() const { return stepPercent_; }

private:
    std::int64_t regularBytes_;
    std::int64_t stepBytes_ = 0;
    std::int64_t completedBytes_ = 0;
    std::int32_t maxPercent_;
    std::int32_t stepPercent_ = 0;
};

// The check of what a step restored reports inside the step's share of the budget, from the
// percent its archives reached to the end of the share: its own 0..100 would carry the overall
// progress past the stages still to come.
class InstallRecheckProgress final : public IProgress<DualProgress> {
public:
    InstallRecheckProgress(IProgress<DualProgress>* inner, const InstallBaselineProgress& splitter);

    // This sink, or none when there is nothing to report to.
    IProgress<DualProgress>* Sink() { return inner_ == nullptr ? nullptr : this; }
    void Report(const DualProgress& value) override;

private:
    IProgress<DualProgress>* inner_;
    std::int32_t from_;
    std::int32_t to_;
};

}  // namespace QuendaLauncher
