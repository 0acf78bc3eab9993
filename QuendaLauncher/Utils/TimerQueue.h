#pragma once
// One-shot timers on an injectable clock, served by one thread per queue. Callbacks run on
// that thread outside the queue's lock, so a callback may schedule or cancel timers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaLauncher {

class TimerQueue {
public:
    using Id = std::uint64_t;

    explicit TimerQueue(IClock& clock);
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Runs callback once, due from now; returns the timer's id (never 0).
    Id Schedule(std::chrono::steady_clock::duration due, std::function<void()> callback);
    // Removes a timer that has not fired yet; returns whether it was still waiting.
    bool Cancel(Id id);

    IClock& Clock() const { return clock_; }

private:
    void Run(std::stop_token stop);

    IClock& clock_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    // Ordered by deadline, then by id so that equal deadlines fire in schedule order.
    std::map<std::pair<std::chrono::steady_clock::time_point, Id>, std::function<void()>> timers_;
    std::map<Id, std::chrono::steady_clock::time_point> deadlines_;
    Id nextId_ = 1;
    std::stop_source wake_;
    std::jthread thread_;
};

}  // namespace QuendaLauncher
