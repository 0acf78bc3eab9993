/*
 * Bounds a request in time: a timer from one process-wide queue stops a source built from the
 * caller's token, unless destruction cancels the timer first.
 */
#include "QuendaLauncher/Services/Http/RequestDeadline.h"

#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

namespace {

TimerQueue& DeadlineTimers() {
    static TimerQueue timers(IClock::System());
    return timers;
}

}  // namespace

RequestDeadline::RequestDeadline(const std::stop_token& caller, std::chrono::milliseconds limit)
    : caller_(caller), linked_(std::make_shared<LinkedStopSource>(caller)) {
    // The callback shares ownership of the source instead of pointing at this object.
    timer_ = DeadlineTimers().Schedule(limit, [linked = linked_] { linked->RequestStop(); });
}

RequestDeadline::~RequestDeadline() {
    DeadlineTimers().Cancel(timer_);
}

}  // namespace QuendaLauncher
