/*
 * Brings timer-queue callbacks to the UI thread as ticks. Start and Stop change the shared State
 * there, and Arm schedules one callback that posts the tick to the dispatcher. Callbacks hold
 * State weakly and carry the generation they were armed with, so a tick outlived by its timer, or
 * overtaken by a Stop or a restart, does nothing.
 */
#include "QuendaLauncher/ViewModels/Runtime/UiTimer.h"

#include <mutex>

namespace QuendaLauncher {

struct UiTimer::State {
    State(TimerQueue& timers, const Dispatcher& ui, std::function<void()> onTick)
        : Timers(timers), Ui(ui.GetHandle()), OnTick(std::move(onTick)) {}

    TimerQueue& Timers;
    Dispatcher::Handle Ui;
    std::function<void()> OnTick;
    // The UI thread's own; the timer thread reads only what it was handed.
    std::uint64_t Generation = 0;
    bool Active = false;
    bool Repeating = false;
    std::chrono::steady_clock::duration Interval{};
    std::mutex IdMutex;
    TimerQueue::Id Pending = 0;
};

UiTimer::UiTimer(TimerQueue& timers, const Dispatcher& ui, std::function<void()> onTick)
    : state_(std::make_shared<State>(timers, ui, std::move(onTick))) {}

UiTimer::~UiTimer() {
    Stop();
}

void UiTimer::Arm(const std::shared_ptr<State>& state) {
    const std::uint64_t generation = state->Generation;
    std::weak_ptr<State> weak = state;
    Dispatcher::Handle ui = state->Ui;
    std::lock_guard lock(state->IdMutex);
    state->Pending = state->Timers.Schedule(state->Interval, [weak, ui, generation] {
        ui.Post([weak, generation] {
            const auto state = weak.lock();
            // Cancel cannot recall a tick already posted: armed at generation 1, it finds 2 after
            // a Stop and is dropped.
            if (!state || !state->Active || state->Generation != generation) {
                return;
            }
            if (state->Repeating) {
                // Re-armed before OnTick runs, so a Stop or Start inside the handler has the last
                // word.
                Arm(state);
            } else {
                state->Active = false;
            }
            state->OnTick();
        });
    });
}

void UiTimer::Start(std::chrono::steady_clock::duration interval, bool repeating) {
    // Drops the earlier schedule, so a restart never leaves two running.
    Stop();
    state_->Active = true;
    state_->Repeating = repeating;
    state_->Interval = interval;
    Arm(state_);
}

void UiTimer::Stop() {
    ++state_->Generation;
    state_->Active = false;
    std::lock_guard lock(state_->IdMutex);
    if (state_->Pending != 0) {
        state_->Timers.Cancel(state_->Pending);
        state_->Pending = 0;
    }
}

bool UiTimer::IsActive() const {
    return state_->Active;
}

}  // namespace QuendaLauncher
