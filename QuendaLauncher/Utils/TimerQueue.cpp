#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

TimerQueue::TimerQueue(IClock& clock) : clock_(clock) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TimerQueue::~TimerQueue() {
    thread_.request_stop();
    {
        std::lock_guard lock(mutex_);
        wake_.request_stop();
    }
    changed_.notify_all();
    thread_.join();
}

TimerQueue::Id TimerQueue::Schedule(std::chrono::steady_clock::duration due, std::function<void()> callback) {
    const auto deadline = clock_.SteadyNow() + (due < std::chrono::steady_clock::duration::zero()
                                                    ? std::chrono::steady_clock::duration::zero()
                                                    : due);
    std::lock_guard lock(mutex_);
    const Id id = nextId_++;
    const bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(deadline, id), std::move(callback));
    deadlines_.emplace(id, deadline);
    if (earliest) {
        // The thread may be waiting for a later deadline: wake it to wait again.
        wake_.request_stop();
        changed_.notify_all();
    }
    return id;
}

bool TimerQueue::Cancel(Id id) {
    std::lock_guard lock(mutex_);
    const auto found = deadlines_.find(id);
    if (found == deadlines_.end()) {
        return false;
    }
    const auto key = std::make_pair(found->second, id);
    const bool earliest = timers_.begin()->first == key;
    timers_.erase(key);
    deadlines_.erase(found);
    if (earliest) {
        // The thread waits on the clock for this deadline: let it wait for the next one, or
        // off the clock when none is left.
        wake_.request_stop();
    }
    return true;
}

void TimerQueue::Run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (timers_.empty()) {
            changed_.wait(lock, stop, [this] { return !timers_.empty(); });
            continue;
        }
        const auto now = clock_.SteadyNow();
        auto first = timers_.begin();
        if (first->first.first <= now) {
            auto callback = std::move(first->second);
            deadlines_.erase(first->first.second);
            timers_.erase(first);
            lock.unlock();
            callback();
            lock.lock();
            continue;
        }
        // Waits on the clock itself, until the deadline rather than for a span measured now:
        // a clock that a test moves between the look and the wait still fires the timer.
        const auto deadline = first->first.first;
        wake_ = std::stop_source();
        const auto token = wake_.get_token();
        lock.unlock();
        clock_.WaitUntil(deadline, token);
        lock.lock();
    }
}

}  // namespace QuendaLauncher
