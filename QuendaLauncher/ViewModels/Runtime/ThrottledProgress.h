#pragma once
// A progress sink that services report to from any thread and that hands the newest value to a
// handler on the UI thread, at most once per interval (100 ms): the first report goes at once,
// values in between are dropped, the last one always arrives. After Dispose (or the sink's end)
// nothing more reaches the handler, also not a dispatch that is already on its way.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "QuendaLauncher/Utils/Progress.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"

namespace QuendaLauncher {

template <class T>
class ThrottledProgress final : public IProgress<T> {
public:
    static constexpr std::chrono::milliseconds Interval{100};

    // handler runs on the dispatcher's thread, never twice at once; the delay of a throttled
    // value runs on the timer queue's clock.
    ThrottledProgress(const Dispatcher& ui, TimerQueue& timers, std::function<void(T)> handler)
        : state_(std::make_shared<State>(ui.GetHandle(), timers, std::move(handler))) {}
    ~ThrottledProgress() override { Dispose(); }
    ThrottledProgress(const ThrottledProgress&) = delete;
    ThrottledProgress& operator=(const ThrottledProgress&) = delete;

    void Report(const T& value) override {
        std::chrono::steady_clock::duration delay{};
        {
            std::lock_guard lock(state_->Mutex);
            if (state_->Disposed) {
                return;
            }
            state_->Latest = value;
            if (state_->Pending) {
                return;
            }
            const auto sinceLast = state_->Timers.Clock().SteadyNow() - state_->LastDispatch;
            delay = std::max<std::chrono::steady_clock::duration>(Interval - sinceLast, {});
            state_->Pending = true;
        }
        std::weak_ptr<State> weak = state_;
        if (delay > std::chrono::steady_clock::duration::zero()) {
            state_->Timers.Schedule(delay, [weak, ui = state_->Ui] { ui.Post([weak] { Dispatch(weak); }); });
        } else {
            state_->Ui.Post([weak] { Dispatch(weak); });
        }
    }

    void Dispose() {
        std::lock_guard lock(state_->Mutex);
        state_->Disposed = true;
        state_->Latest.reset();
        state_->Pending = false;
    }

private:
    struct State {
        State(Dispatcher::Handle ui, TimerQueue& timers, std::function<void(T)> handler)
            : Ui(std::move(ui)),
              Timers(timers),
              Handler(std::move(handler)),
              LastDispatch(timers.Clock().SteadyNow() - Interval) {}

        Dispatcher::Handle Ui;
        TimerQueue& Timers;
        std::function<void(T)> Handler;
        std::mutex Mutex;
        std::optional<T> Latest;
        std::chrono::steady_clock::time_point LastDispatch;
        bool Pending = false;
        bool Disposed = false;
    };

    // On the UI thread.
    static void Dispatch(const std::weak_ptr<State>& weak) {
        const auto state = weak.lock();
        if (!state) {
            return;
        }
        std::optional<T> value;
        {
            std::lock_guard lock(state->Mutex);
            if (state->Disposed) {
                state->Latest.reset();
                state->Pending = false;
                return;
            }
            value = std::exchange(state->Latest, std::nullopt);
            state->Pending = false;
            state->LastDispatch = state->Timers.Clock().SteadyNow();
        }
        if (value) {
            state->Handler(std::move(*value));
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace QuendaLauncher
