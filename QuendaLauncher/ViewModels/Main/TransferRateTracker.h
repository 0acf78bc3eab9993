#pragma once
// The download speed and time left that the main window shows, measured from an operation's
// progress reports over a 20 s window and smoothed so that the figures move calmly: the speed by
// at most a quarter per report, the time left with a blend that restarts on a large jump.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "QuendaLauncher/Models/DualProgress.h"

namespace QuendaLauncher {

class TransferRateTracker {
public:
    static constexpr std::int64_t WindowMilliseconds = 20'000;
    // Byte counts measure a speed only over at least this span.
    static constexpr std::int64_t MinimumSpanMilliseconds = 2'500;

    // Takes the report's figures at the tick; true when a measured speed is available.
    bool Update(const DualProgress& report, std::int64_t nowMilliseconds);
    // The time left to show for the report, given what Update returned for it.
    std::string TimeLeftText(const DualProgress& report, bool measured);
    void Reset();

    // Bytes per second; 0 when none.
    double SmoothedSpeed() const { return smoothedSpeed_; }
    // Seconds; -1 when none.
    double SmoothedTimeLeft() const { return smoothedTimeLeft_; }
    // The smoothed speed as a whole number, for the tracker heartbeat.
    std::int64_t PublishedSpeed() const { return static_cast<std::int64_t>(smoothedSpeed_); }

private:
    void Smooth(double raw);
    std::string FormatTimeLeft(double seconds);

    std::deque<std::pair<std::int64_t, std::int64_t>> byteSamples_;
    std::deque<std::pair<std::int64_t, double>> rateSamples_;
    std::int64_t lastCount_ = -1;
    double smoothedSpeed_ = 0;
    double smoothedTimeLeft_ = -1;
};

}  // namespace QuendaLauncher
