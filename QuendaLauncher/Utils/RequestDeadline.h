#pragma once
// A stop token for one request, or one part of it: it stops when the caller's token does or
// when the time limit runs out on the given timers (so on their clock), and tells the two
// apart. A negative limit never runs out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "QuendaLauncher/Utils/LinkedStopSource.h"

namespace QuendaLauncher {

class TimerQueue;

class RequestDeadline {
public:
    RequestDeadline(TimerQueue& timers, const std::stop_token& caller, std::chrono::milliseconds limit);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    std::stop_token Token() const { return linked_->Token(); }
    // Stopped by the time limit while the caller's token was not.
    bool Expired() const { return linked_->StopRequested() && !caller_.stop_requested(); }

private:
    TimerQueue& timers_;
    std::stop_token caller_;
    // The timer may fire while the deadline ends; it holds its own share of the link.
    std::shared_ptr<LinkedStopSource> linked_;
    std::uint64_t timer_ = 0;
};

}  // namespace QuendaLauncher
