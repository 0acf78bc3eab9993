/*
 * Turns byte counts of an install step into an overall percent inside the step's share of the
 * budget. BeginStep fixes that share and resets the completed bytes, CompleteArchive adds finished
 * archives, and the Get methods count the current archive's bytes on top. An
 * InstallRecheckProgress copies its bounds from the splitter when constructed, so it has to be
 * made after the step's archives are counted.
 */
#include "QuendaLauncher/Services/Update/Sync/InstallBaselineProgress.h"

#include <algorithm>
#include <cmath>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"

namespace QuendaLauncher {

InstallBaselineProgress::InstallBaselineProgress(std::int64_t regularBytes, std::int32_t maxPercent)
    : regularBytes_(std::max<std::int64_t>(0, regularBytes)), maxPercent_(std::clamp(maxPercent, 0, 100)) {}

void InstallBaselineProgress::BeginStep(std::int64_t stepBytes) {
    stepBytes_ = std::max<std::int64_t>(0, stepBytes);
    completedBytes_ = 0;
    if (stepBytes <= 0) {
        stepPercent_ = 0;
        return;
    }
    // The clamp below has 1 as its lower bound, and std::clamp is undefined when the upper bound
    // is smaller.
    if (maxPercent_ < 1) {
        throw InvalidOperationError("An install step needs a percent budget of at least 1.");
    }
    const std::int64_t sum = stepBytes_ + regularBytes_;
    // With 300 step bytes, 100 regular bytes and a budget of 40, the share is 0.75 and the step
    // gets 30 percent.
    const double share = sum < 2 ? 1.0 : static_cast<double>(stepBytes_) / static_cast<double>(sum);
    const auto percent = static_cast<std::int32_t>(std::nearbyint(maxPercent_ * share));
    stepPercent_ = std::clamp(percent, 1, maxPercent_);
}

std::int32_t InstallBaselineProgress::GetPercent(std::int64_t received) const {
    if (stepBytes_ <= 0 || stepPercent_ <= 0) {
        return 0;
    }
    const std::int64_t done = std::min(std::max<std::int64_t>(received, 0), stepBytes_) + completedBytes_;
    const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(stepBytes_), 0.0, 1.0);
    return UpdateProgressTexts::MapProgressPercent(0, stepPercent_, fraction);
}

std::int64_t InstallBaselineProgress::GetTransferred(std::int64_t received) const {
    return std::min(completedBytes_ + std::max<std::int64_t>(received, 0), stepBytes_ + regularBytes_);
}

std::int64_t InstallBaselineProgress::GetRemaining(std::int64_t received) const {
    return std::max<std::int64_t>(0, stepBytes_ + regularBytes_ - GetTransferred(received));
}

void InstallBaselineProgress::CompleteArchive(const InstallArchiveEntry& archive) {
    completedBytes_ = std::min(completedBytes_ + std::max<std::int64_t>(0, archive.size), stepBytes_);
}

// The initializer of to_ reads from_, which works because from_ is declared first.
InstallRecheckProgress::InstallRecheckProgress(IProgress<DualProgress>* inner,
                                               const InstallBaselineProgress& splitter)
    : inner_(inner), from_(splitter.GetPercent(0)), to_(std::max(from_, splitter.StepPercent())) {}

// Needs a non-null inner sink, so callers pass on Sink() rather than the object's address.
void InstallRecheckProgress::Report(const DualProgress& value) {
    DualProgress mapped = value;
    mapped.OverallPercent = UpdateProgressTexts::MapProgressPercent(from_, to_, value.OverallPercent / 100.0);
    inner_->Report(mapped);
}

}  // namespace QuendaLauncher
