#pragma once
// The one clock for everything that waits, stamps or expires. Services take an IClock so
// that tests drive time with ManualClock instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace QuendaLauncher {

class IClock {
public:
    virtual ~IClock() = default;

    // Wall-clock time (UTC) for stamps and expiry dates.
    virtual std::chrono::system_clock::time_point UtcNow() const = 0;
    // Monotonic time for intervals and deadlines.
    virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
    // Waits for the duration; returns false when the token asked to stop first.
    virtual bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) = 0;
    // Waits until SteadyNow reaches the deadline; returns false when the token asked to stop
    // first. Unlike a duration taken from SteadyNow beforehand, the deadline holds even when the
    // clock moves on between the look and the wait.
    virtual bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
        return WaitFor(deadline - SteadyNow(), std::move(token));
    }

    // The process's real clock.
    static IClock& System();
};

class SystemClock final : public IClock {
public:
    std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point SteadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override;
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) override;
};

// A clock that moves only when told to; waiters wake when Advance passes their deadline.
class ManualClock final : public IClock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                             std::chrono::hours(24 * 365 * 50)});

    std::chrono::system_clock::time_point UtcNow() const override;
    std::chrono::steady_clock::time_point SteadyNow() const override;
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override;
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) override;

    void Advance(std::chrono::steady_clock::duration duration);
    // How many threads are waiting now; lets a test advance only once a waiter is in place.
    int Waiters() const;

private:
    // Waits, under lock, until the time elapsed since the start reaches deadline.
    bool WaitUntilElapsed(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration deadline,
                          const std::stop_token& token);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::chrono::system_clock::time_point utc_;
    std::chrono::steady_clock::duration elapsed_{};
    int waiters_ = 0;
};

// Seconds from start to the clock's now.
double SecondsSince(const IClock& clock, std::chrono::steady_clock::time_point start);

// How long one real wait (a poll, a condition wait) may last before the caller asks the clock
// again whether the deadline has passed: the time left, rounded up, at most slice, never
// negative. A real wait cannot see an injected clock move, so it is cut into slices; zero
// means the deadline has passed.
std::chrono::milliseconds NextWaitSlice(const IClock& clock, std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds slice);

}  // namespace QuendaLauncher
