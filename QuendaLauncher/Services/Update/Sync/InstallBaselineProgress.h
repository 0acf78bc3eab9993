#pragma once
// Splits the percent budget of the stages before the container stage between a bulk install
// step (baselines or packages) and the regular files still to fetch, by their bytes, so that
// overall progress grows evenly across the steps.

#include <cstdint>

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

}  // namespace QuendaLauncher
