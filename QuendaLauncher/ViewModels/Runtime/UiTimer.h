#pragma once
// A timer of a view model: ticks on the UI thread, timed by the timer queue's clock (so a test
// clock drives throttles, heartbeats and stall checks without sleeping). A repeating timer counts
// its next interval from the tick it delivered. Stopping it, or its going, drops a tick that is
// already on its way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"

namespace QuendaLauncher {

class UiTimer {
public:
    UiTimer(TimerQueue& timers, const Dispatcher& ui, std::function<void()> onTick);
    ~UiTimer();
    UiTimer(const UiTimer&) = delete;
    UiTimer& operator=(const UiTimer&) = delete;

    // (Re)starts the timer; runs on the UI thread.
    void Start(std::chrono::steady_clock::duration interval, bool repeating);
    void Stop();
    bool IsActive() const;

private:
    struct State;
    static void Arm(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace QuendaLauncher
