#include "QuendaLauncher/Utils/TimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "fixtures/ChildProcess.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueueTest, FiresInDeadlineOrderOnTheClockAndNotWhenCancelled) {
    ManualClock clock;
    TimerQueue timers(clock);
    std::mutex mutex;
    std::vector<std::string> fired;
    const auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            fired.push_back(name);
        };
    };
    const auto firedNow = [&] {
        std::lock_guard lock(mutex);
        return fired;
    };
    timers.Schedule(8s, record("late"));
    const auto cancelled = timers.Schedule(2s, record("cancelled"));
    timers.Schedule(1s, [&] {
        record("early")();
        // A callback may schedule another timer.
        timers.Schedule(0ms, record("chained"));
    });
    EXPECT_TRUE(timers.Cancel(cancelled));
    EXPECT_FALSE(timers.Cancel(cancelled));

    ASSERT_TRUE(WaitUntil([&] { return clock.Waiters() == 1; }));
    clock.Advance(3s);
    ASSERT_TRUE(WaitUntil([&] { return firedNow().size() == 2; }));
    EXPECT_EQ(firedNow(), (std::vector<std::string>{"early", "chained"}));

    ASSERT_TRUE(WaitUntil([&] { return clock.Waiters() == 1; }));
    clock.Advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return firedNow().size() == 3; }));
    EXPECT_EQ(firedNow().back(), "late");
}

TEST(TimerQueueTest, ATimerFiresWhenTheClockPassesItBeforeTheQueueWaits) {
    // No waiting for the queue's thread to be in place: however the move and the queue's wait
    // interleave, the deadline is the one the timer was scheduled for.
    for (int round = 0; round < 50; ++round) {
        ManualClock clock;
        TimerQueue timers(clock);
        std::atomic<bool> fired{false};
        timers.Schedule(30s, [&] { fired = true; });
        clock.Advance(30s);
        ASSERT_TRUE(WaitUntil([&] { return fired.load(); })) << round;
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
