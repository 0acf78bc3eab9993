#pragma once
// The asynchronous flows of the view models, as C++20 coroutines: a Task starts lazily, awaits
// other tasks, work on the thread pool (OnPool) and time on the project's clock (Delay), and
// always goes on on the UI thread. A started flow owns itself; when its view model has gone by
// the time it would go on, the whole flow is freed instead, so a late result does nothing.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/ViewModels/Runtime/Lifetime.h"

namespace QuendaLauncher {

template <class T = void>
class Task;

namespace Detail {

struct TaskPromiseBase {
    // The task that awaits this one; none for a started flow.
    std::coroutine_handle<> Continuation;
    // The started flow this task runs in: freeing it frees every task it awaits.
    std::coroutine_handle<> Root;
    std::exception_ptr Failure;
    // A started flow's report of its end.
    std::function<void(std::exception_ptr)> Done;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            TaskPromiseBase& promise = self.promise();
            if (promise.Continuation) {
                return promise.Continuation;
            }
            auto done = std::move(promise.Done);
            const auto failure = promise.Failure;
            self.destroy();
            if (done) {
                try {
                    done(failure);
                } catch (...) {
                    // The report has nowhere to go: a flow's end never ends the process.
                }
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };

    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { Failure = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> Value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& value) {
        Value.emplace(std::forward<U>(value));
    }
    T TakeResult() {
        if (Failure) {
            std::rethrow_exception(Failure);
        }
        return std::move(*Value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void TakeResult() {
        if (Failure) {
            std::rethrow_exception(Failure);
        }
    }
};

// A suspended flow on its way back to the UI thread. Dropped without being resumed (its view
// model went, or the dispatcher went with the work still posted) it frees the whole flow.
class PendingResume {
public:
    PendingResume(std::coroutine_handle<> root, std::coroutine_handle<> waiting)
        : root_(root), waiting_(waiting) {}
    ~PendingResume() {
        if (root_) {
            root_.destroy();
        }
    }
    PendingResume(const PendingResume&) = delete;
    PendingResume& operator=(const PendingResume&) = delete;

    void Resume() {
        root_ = {};
        waiting_.resume();
    }

private:
    std::coroutine_handle<> root_;
    std::coroutine_handle<> waiting_;
};

// Posts the flow's resumption to the UI thread, where it goes on only while its view model lives.
inline void ResumeOnUi(const Dispatcher::Handle& ui, std::shared_ptr<const ViewModelLifetime> lifetime,
                       std::shared_ptr<PendingResume> pending) {
    ui.Post([lifetime = std::move(lifetime), pending = std::move(pending)] {
        if (lifetime->IsAlive()) {
            pending->Resume();
        }
    });
}

}  // namespace Detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = Detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&&) = delete;
    Task(const Task&) = delete;
    ~Task() {
        if (handle_) {
            handle_.destroy();
        }
    }

    // Awaited from another task: runs this one, then goes on with its result or its failure.
    struct Awaiter {
        Handle Child;
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> parent) noexcept {
            Child.promise().Continuation = parent;
            Child.promise().Root = parent.promise().Root;
            return Child;
        }
        T await_resume() { return Child.promise().TakeResult(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // Runs the flow up to its first wait. The flow then owns itself and reports its end (its
    // failure, or none) through done, once; a flow freed because its view model went reports
    // nothing. The result of a non-void task is dropped.
    void Start(std::function<void(std::exception_ptr)> done) && {
        Handle handle = std::exchange(handle_, {});
        handle.promise().Root = handle;
        handle.promise().Done = std::move(done);
        handle.resume();
    }

private:
    friend struct Detail::TaskPromise<T>;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Handle handle_;
};

namespace Detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace Detail

// co_await OnPool(...): runs work on the pool and goes on on the UI thread with its result; a
// failure of the work is thrown there.
template <class T>
class PoolWork {
public:
    PoolWork(ThreadPool& pool, const Dispatcher& ui, std::shared_ptr<const ViewModelLifetime> lifetime,
             std::function<T()> work)
        : pool_(pool), ui_(ui.GetHandle()), lifetime_(std::move(lifetime)), work_(std::move(work)) {}

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        auto pending = std::make_shared<Detail::PendingResume>(waiting.promise().Root, waiting);
        // The awaiter lives in the suspended frame, which nothing frees before the pending
        // resumption below is run or dropped.
        (void)pool_.Submit([this, pending]() mutable {
            // Work of a view model that is going is not begun: nothing would take its result.
            if (!lifetime_->Enter()) {
                return;
            }
            try {
                if constexpr (std::is_void_v<T>) {
                    work_();
                } else {
                    result_.emplace(work_());
                }
            } catch (...) {
                failure_ = std::current_exception();
            }
            lifetime_->Leave();
            Detail::ResumeOnUi(ui_, lifetime_, std::move(pending));
        });
    }
    T await_resume() {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*result_);
        }
    }

private:
    struct Nothing {};
    ThreadPool& pool_;
    Dispatcher::Handle ui_;
    std::shared_ptr<const ViewModelLifetime> lifetime_;
    std::function<T()> work_;
    std::conditional_t<std::is_void_v<T>, std::optional<Nothing>, std::optional<T>> result_;
    std::exception_ptr failure_;
};

// co_await Delay(...): goes on on the UI thread once the duration has passed on the timer
// queue's clock (a test clock moves it without sleeping).
class Delay {
public:
    Delay(TimerQueue& timers, const Dispatcher& ui, std::shared_ptr<const ViewModelLifetime> lifetime,
          std::chrono::steady_clock::duration duration)
        : timers_(timers), ui_(ui.GetHandle()), lifetime_(std::move(lifetime)), duration_(duration) {}

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        auto pending = std::make_shared<Detail::PendingResume>(waiting.promise().Root, waiting);
        timers_.Schedule(duration_, [ui = ui_, lifetime = lifetime_, pending]() mutable {
            Detail::ResumeOnUi(ui, std::move(lifetime), std::move(pending));
        });
    }
    void await_resume() const noexcept {}

private:
    TimerQueue& timers_;
    Dispatcher::Handle ui_;
    std::shared_ptr<const ViewModelLifetime> lifetime_;
    std::chrono::steady_clock::duration duration_;
};

}  // namespace QuendaLauncher
