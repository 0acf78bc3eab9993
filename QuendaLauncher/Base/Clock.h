#pragma once
// The one clock for everything that waits, stamps or expires. Services take an IClock so
// that tests drive time with ManualClock instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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
};

// A clock that moves only when told to; waiters wake when Advance passes their deadline.
class ManualClock final : public IClock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                             std::chrono::hours(24 * 365 * 50)});

    std::chrono::system_clock::time_point UtcNow() const override;
    std::chrono::steady_clock::time_point SteadyNow() const override;
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override;

    void Advance(std::chrono::steady_clock::duration duration);
    // How many threads are waiting now; lets a test advance only once a waiter is in place.
    int Waiters() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::chrono::system_clock::time_point utc_;
    std::chrono::steady_clock::duration elapsed_{};
    int waiters_ = 0;
};

}  // namespace QuendaLauncher
