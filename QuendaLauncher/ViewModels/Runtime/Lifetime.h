#pragma once
// What ties work to a view model: its lifetime ends with it (work that comes back later finds it
// over and does nothing), and cancellation sources linked to it stop then too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace QuendaLauncher {

class ViewModelLifetime {
public:
    ViewModelLifetime() = default;
    ViewModelLifetime(const ViewModelLifetime&) = delete;
    ViewModelLifetime& operator=(const ViewModelLifetime&) = delete;

    bool IsAlive() const { return alive_.load(); }
    // Stops when the view model goes.
    std::stop_token Token() const { return stop_.get_token(); }
    // Called once, by the view model as it goes.
    void End() {
        {
            std::lock_guard lock(mutex_);
            alive_ = false;
        }
        stop_.request_stop();
    }

    // Work on the pool that may use the view model: Enter answers false once the view model is
    // going (the work is then skipped); each true Enter is followed by one Leave.
    bool Enter() const {
        std::lock_guard lock(mutex_);
        if (!alive_) {
            return false;
        }
        ++running_;
        return true;
    }
    void Leave() const {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) {
            idle_.notify_all();
        }
    }
    // After End: waits until no such work runs any more, at most limit (work that ignores its
    // stop token is then left to finish on its own). True when none runs.
    bool WaitForWork(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
    }

private:
    std::atomic<bool> alive_{true};
    std::stop_source stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    mutable int running_ = 0;
};

// One operation's stop source: stops when Cancel is called, when the parent token stops (the
// view model's lifetime), or when the source goes, whichever comes first: work whose operation
// was abandoned is not left waiting.
class CancellationSource {
public:
    explicit CancellationSource(std::stop_token parent = {}) {
        if (parent.stop_possible()) {
            link_.emplace(std::move(parent), [this] { source_.request_stop(); });
        }
    }
    ~CancellationSource() { source_.request_stop(); }
    CancellationSource(const CancellationSource&) = delete;
    CancellationSource& operator=(const CancellationSource&) = delete;

    void Cancel() { source_.request_stop(); }
    bool IsCancelled() const { return source_.stop_requested(); }
    std::stop_token Token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace QuendaLauncher
