/*
 * Gives waits and timestamps a real clock and a hand-driven one behind the same interface.
 * ManualClock derives both its UTC and steady readings from elapsed_, guarded by mutex_. Its waits
 * meet in WaitUntilElapsed, which sleeps on changed_ until Advance moves elapsed_ far enough or
 * the token asks to stop.
 */
#include "QuendaLauncher/Base/Clock.h"

#include <algorithm>

namespace QuendaLauncher {

IClock& IClock::System() {
    static SystemClock clock;
    return clock;
}

bool SystemClock::WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) {
    return WaitUntil(SteadyNow() + duration, std::move(token));
}

bool SystemClock::WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nobody notifies this variable and the predicate stays false, so only the deadline or a stop
    // request ends the wait; a spurious wakeup just resumes it.
    never.wait_until(lock, token, deadline, [] { return false; });
    return !token.stop_requested();
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : utc_(start) {}

std::chrono::system_clock::time_point ManualClock::UtcNow() const {
    std::lock_guard lock(mutex_);
    return utc_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::chrono::steady_clock::time_point ManualClock::SteadyNow() const {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
}

bool ManualClock::WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) {
    // Reading elapsed_ and starting the wait under one lock keeps an Advance from slipping in
    // between and pushing the deadline back.
    std::unique_lock lock(mutex_);
    return WaitUntilElapsed(lock, elapsed_ + duration, token);
}

bool ManualClock::WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
    std::unique_lock lock(mutex_);
    return WaitUntilElapsed(lock, deadline - std::chrono::steady_clock::time_point{}, token);
}

bool ManualClock::WaitUntilElapsed(std::unique_lock<std::mutex>& lock,
                                   std::chrono::steady_clock::duration deadline,
                                   const std::stop_token& token) {
    // Counted under the lock that the wait releases atomically, so an Advance made after Waiters()
    // shows this thread cannot be missed.
    ++waiters_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, token, [&] { return elapsed_ >= deadline; });
    --waiters_;
    return reached && !token.stop_requested();
}

void ManualClock::Advance(std::chrono::steady_clock::duration duration) {
    {
        std::lock_guard lock(mutex_);
        elapsed_ += duration;
    }
    changed_.notify_all();
}

int ManualClock::Waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

double SecondsSince(const IClock& clock, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(clock.SteadyNow() - start).count();
}

std::chrono::milliseconds NextWaitSlice(const IClock& clock, std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds slice) {
    // Rounding down would turn 300 microseconds left into zero, which callers read as expired;
    // ceil gives 1 ms. slice must not be negative, or std::clamp's bounds cross.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.SteadyNow());
    return std::clamp(left, std::chrono::milliseconds::zero(), slice);
}

}  // namespace QuendaLauncher
