/*
 * Schedules a stop request on the linked source unless the limit is negative, and cancels that
 * timer on destruction; a limit of zero is still scheduled.
 */
#include "QuendaLauncher/Utils/RequestDeadline.h"

#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

RequestDeadline::RequestDeadline(TimerQueue& timers, const std::stop_token& caller,
                                 std::chrono::milliseconds limit)
    : timers_(timers), caller_(caller), linked_(std::make_shared<LinkedStopSource>(caller)) {
    if (limit >= std::chrono::milliseconds::zero()) {
        timer_ = timers_.Schedule(limit, [linked = linked_] { linked->RequestStop(); });
    }
}

RequestDeadline::~RequestDeadline() {
    // Zero means that no timer was scheduled.
    if (timer_ != 0) {
        timers_.Cancel(timer_);
    }
}

}  // namespace QuendaLauncher
