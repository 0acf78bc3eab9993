/*
 * Checks waiting on the hand-moved ManualClock and on the real SystemClock, and how NextWaitSlice
 * cuts a wait into pieces. Waits run in a std::async thread and return true once the deadline is
 * reached and false after a stop request. For the manual clock, AwaitWaiters must come between
 * starting a WaitFor and calling Advance: if the clock moved first, the deadline would count from
 * the later time and the wait would not end when expected.
 */
#include "QuendaLauncher/Base/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

namespace QuendaLauncher {
namespace {
using namespace std::chrono_literals;

// Returns once the clock has this many waiters; the waiting thread is then registered and
// only Advance or a stop request can release it.
void AwaitWaiters(const ManualClock& clock, int count) {
    while (clock.Waiters() != count) {
        std::this_thread::yield();
    }
}

bool IsReady(const std::future<bool>& future) {
    // A wait of zero only looks at the state, so it never holds up the test.
    return future.wait_for(0s) == std::future_status::ready;
}

TEST(ManualClock, WaiterWakesOnlyOnceAdvancePassesItsDeadline) {
    ManualClock clock;
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] { return clock.WaitFor(10s, stop.get_token()); });
    AwaitWaiters(clock, 1);

    clock.Advance(4s);
    // 4 s and 5.999 s make 9.999 s, one millisecond short of the deadline, so the waiter must
    // still be registered. The next millisecond reaches 10 s exactly, and that is enough.
    clock.Advance(5999ms);
    EXPECT_EQ(clock.Waiters(), 1);
    EXPECT_FALSE(IsReady(waited));

    clock.Advance(1ms);
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ManualClock, WaitersWithDifferentDeadlinesWakeInTurn) {
    ManualClock clock;
    std::stop_source stop;
    auto shortWait = std::async(std::launch::async, [&] { return clock.WaitFor(1min, stop.get_token()); });
    auto longWait = std::async(std::launch::async, [&] { return clock.WaitFor(1h, stop.get_token()); });
    AwaitWaiters(clock, 2);

    clock.Advance(90s);
    // 90 s is past the one-minute deadline but not the one-hour one, so a single waiter is left.
    EXPECT_TRUE(shortWait.get());
    AwaitWaiters(clock, 1);
    EXPECT_FALSE(IsReady(longWait));

    // A deadline counts from when the wait began, not from the last Advance.
    clock.Advance(1h - 90s);
    EXPECT_TRUE(longWait.get());
}

TEST(ManualClock, StopRequestWakesAWaiterWithFalse) {
    ManualClock clock;
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] { return clock.WaitFor(24h, stop.get_token()); });
    AwaitWaiters(clock, 1);
    stop.request_stop();
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ManualClock, ReturnsAtOnceForStoppedTokenOrElapsedDeadline) {
    ManualClock clock;
    std::stop_source stop;
    EXPECT_TRUE(clock.WaitFor(0s, stop.get_token()));
    // A deadline that is already reached or past returns true without any Advance, so this thread
    // can call it directly.
    EXPECT_TRUE(clock.WaitFor(-1s, stop.get_token()));
    stop.request_stop();
    EXPECT_FALSE(clock.WaitFor(1h, stop.get_token()));
}

TEST(ManualClock, BothTimesMoveWithAdvance) {
    const auto start = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h;
    ManualClock clock(start);
    // The steady clock's starting value carries no meaning, so only the difference is compared.
    const auto steady = clock.SteadyNow();
    EXPECT_EQ(clock.UtcNow(), start);
    clock.Advance(90min);
    EXPECT_EQ(clock.UtcNow(), start + 90min);
    EXPECT_EQ(clock.SteadyNow() - steady, 90min);
}

TEST(ManualClock, WaitUntilKeepsItsDeadlineWhenTheClockMovedBeforeTheWait) {
    ManualClock clock;
    std::stop_source stop;
    const auto deadline = clock.SteadyNow() + 10s;
    // Moved between the look at the clock and the wait: the deadline has passed already.
    clock.Advance(10s);
    EXPECT_TRUE(clock.WaitUntil(deadline, stop.get_token()));

    auto waited =
        std::async(std::launch::async, [&] { return clock.WaitUntil(deadline + 1min, stop.get_token()); });
    // The clock stands at the old deadline, so the new one is a full minute away: 59 s is too
    // little and one more second completes it.
    AwaitWaiters(clock, 1);
    clock.Advance(59s);
    EXPECT_FALSE(IsReady(waited));
    clock.Advance(1s);
    EXPECT_TRUE(waited.get());

    stop.request_stop();
    EXPECT_FALSE(clock.WaitUntil(clock.SteadyNow() + 1h, stop.get_token()));
}

TEST(NextWaitSlice, IsTheTimeLeftRoundedUpAndCappedBySliceAndZeroOncePassed) {
    ManualClock clock;
    const auto now = clock.SteadyNow();
    // The third argument, 20 ms, is the longest slice: 100 ms left gives 20 ms. Half a millisecond
    // is rounded up to 1 ms, as rounding down would give a zero wait while time is still left. A
    // passed deadline gives 0, never a negative wait.
    const std::pair<std::chrono::steady_clock::duration, std::chrono::milliseconds> cases[] = {
        {5ms, 5ms}, {100ms, 20ms}, {20ms, 20ms}, {500us, 1ms}, {0ms, 0ms}, {-3s, 0ms},
    };
    for (const auto& [left, slice] : cases) {
        EXPECT_EQ(NextWaitSlice(clock, now + left, 20ms), slice) << left.count();
    }
}

TEST(SystemClock, StopRequestEndsTheWaitWithFalse) {
    SystemClock clock;
    std::stop_source stop;
    // Whether the stop comes before or during the wait, the wait ends with false.
    auto waited = std::async(std::launch::async, [&] { return clock.WaitFor(24h, stop.get_token()); });
    stop.request_stop();
    EXPECT_FALSE(waited.get());
    EXPECT_TRUE(clock.WaitFor(0s, std::stop_token()));
    EXPECT_TRUE(clock.WaitUntil(clock.SteadyNow(), std::stop_token()));
    // The source is already stopped here, so the 24-hour wait must end without waiting.
    auto until = std::async(std::launch::async,
                            [&] { return clock.WaitUntil(clock.SteadyNow() + 24h, stop.get_token()); });
    EXPECT_FALSE(until.get());
}

}  // namespace
}  // namespace QuendaLauncher
