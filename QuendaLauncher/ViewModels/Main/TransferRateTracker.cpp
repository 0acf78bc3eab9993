/*
 * Turns progress reports into a smoothed speed and a time left. Update picks the source: byte
 * counts when the report has them, else the average of reported rates; both go through Smooth.
 * TimeLeftText then divides the remaining bytes by that speed or falls back to the report's own
 * estimate. Call Update first for each report and pass its result on, since TimeLeftText relies on
 * the speed it left behind.
 */
#include "QuendaLauncher/ViewModels/Main/TransferRateTracker.h"

#include <algorithm>
#include <cmath>

#include "QuendaLauncher/ViewModels/Main/ProgressTexts.h"

namespace QuendaLauncher {

namespace {

template <class Samples>
void DropOld(Samples& samples, std::int64_t now) {
    // Samples are in time order, so only the front can be too old; one exactly 20,000 ms old
    // stays.
    while (!samples.empty() && now - samples.front().first > TransferRateTracker::WindowMilliseconds) {
        samples.pop_front();
    }
}

}  // namespace

bool TransferRateTracker::Update(const DualProgress& report, std::int64_t now) {
    if (report.TransferredBytes >= 0) {
        if (lastCount_ >= 0 && report.TransferredBytes < lastCount_) {
            // A restarted transfer: measure afresh rather than show a negative speed.
            byteSamples_.clear();
            smoothedSpeed_ = 0;
        }
        lastCount_ = report.TransferredBytes;
        byteSamples_.emplace_back(now, report.TransferredBytes);
        DropOld(byteSamples_, now);
        if (byteSamples_.size() < 2) {
            return false;
        }
        const auto& [firstTick, firstBytes] = byteSamples_.front();
        const auto& [lastTick, lastBytes] = byteSamples_.back();
        // Too short a span or no growth gives no new measurement, and the smoothed speed keeps its
        // last value.
        if (lastTick - firstTick < MinimumSpanMilliseconds || lastBytes <= firstBytes) {
            return false;
        }
        // Ticks are milliseconds, hence the 1000: 5,000,000 bytes in 2,500 ms make 2,000,000 bytes
        // per second.
        Smooth(static_cast<double>(lastBytes - firstBytes) * 1000.0 /
               static_cast<double>(lastTick - firstTick));
        return true;
    }
    if (report.BytesPerSecond > 0) {
        rateSamples_.emplace_back(now, report.BytesPerSecond);
        DropOld(rateSamples_, now);
        double sum = 0;
        for (const auto& sample : rateSamples_) {
            sum += sample.second;
        }
        Smooth(sum / static_cast<double>(rateSamples_.size()));
        return true;
    }
    // With neither figure reported, old rates must not blend into a later average.
    rateSamples_.clear();
    return false;
}

void TransferRateTracker::Smooth(double raw) {
    if (raw <= 0) {
        return;
    }
    // The first measurement is taken whole, as there is nothing to blend with.
    if (smoothedSpeed_ <= 0) {
        smoothedSpeed_ = raw;
        return;
    }
    const double old = smoothedSpeed_;
    // From 1000, a raw 2000 gives 880 + 240 = 1120, while a raw 5000 gives 1480 and is held at
    // 1250.
    smoothedSpeed_ = std::clamp(0.88 * old + 0.12 * raw, 0.75 * old, 1.25 * old);
}

std::string TransferRateTracker::TimeLeftText(const DualProgress& report, bool measured) {
    if (measured && smoothedSpeed_ > 0) {
        std::int64_t remaining = report.RemainingBytes;
        // A negative RemainingBytes means not reported, so it is worked out from the total.
        if (remaining < 0 && report.TotalBytes > 0 && report.TransferredBytes >= 0) {
            remaining = std::max<std::int64_t>(0, report.TotalBytes - report.TransferredBytes);
        }
        if (remaining > 0) {
            return FormatTimeLeft(static_cast<double>(remaining) / smoothedSpeed_);
        }
    }
    const std::string eta = report.EtaText.value_or(std::string());
    if (eta.empty()) {
        // Forgets the smoothed time, so the next estimate starts afresh.
        smoothedTimeLeft_ = -1;
        return {};
    }
    const auto seconds = ProgressTexts::ParseTimeText(eta);
    // An estimate that cannot be parsed is shown as it came.
    return seconds ? FormatTimeLeft(*seconds) : eta;
}

std::string TransferRateTracker::FormatTimeLeft(double seconds) {
    if (seconds <= 0) {
        return {};
    }
    // From 100 s the limit is 75 s: a new 180 restarts at 180, while 120 blends to 86 + 16.8 =
    // 102.8. The 30 s floor keeps short times from restarting on small changes.
    if (smoothedTimeLeft_ < 0 ||
        std::abs(seconds - smoothedTimeLeft_) > std::max(30.0, 0.75 * smoothedTimeLeft_)) {
        smoothedTimeLeft_ = seconds;
    } else {
        smoothedTimeLeft_ = 0.86 * smoothedTimeLeft_ + 0.14 * seconds;
    }
    return ProgressTexts::FormatTimeLeft(smoothedTimeLeft_);
}

void TransferRateTracker::Reset() {
    byteSamples_.clear();
    rateSamples_.clear();
    lastCount_ = -1;
    smoothedSpeed_ = 0;
    smoothedTimeLeft_ = -1;
}

}  // namespace QuendaLauncher
