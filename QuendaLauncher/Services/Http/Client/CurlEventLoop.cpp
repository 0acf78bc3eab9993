/*
 * Drives libcurl's multi-socket interface with epoll on one thread. Libcurl says through OnSocket
 * and OnTimer what to wait for, and Run reports ready sockets and due time-outs back through Act.
 * Act marks the handle as touched, and SettleTouched then lets its owner collect the results.
 * Other threads come in through Post, which queues a command under the mutex and writes to an
 * eventfd to end the wait. The socket map and the handle lists have no lock, so Attach and Detach
 * have to run as posted commands.
 */
#include "QuendaLauncher/Services/Http/Client/CurlEventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

namespace {

// The longest wait without a time-out due: a safety net, every change wakes the loop anyway.
constexpr int IdleWaitMs = 1000;

// Sets the events of a socket whether or not epoll knows it. Modifying comes first and ENOENT
// leads to adding, which also covers a number reused after a close, since epoll drops closed
// descriptors by itself.
void Watch(int epoll, curl_socket_t socket, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = socket;
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event);
    }
}

}  // namespace

CurlEventLoop::Multi::Multi() : handle_(curl_multi_init()) {
    if (handle_ == nullptr) {
        throw IoError("The HTTP stack could not make a multi handle.");
    }
}

CurlEventLoop::Multi::~Multi() {
    curl_multi_cleanup(handle_);
}

CurlEventLoop::CurlEventLoop() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        // Saved before the close calls below, which may overwrite errno.
        const int error = errno;
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
        throw IoError("The HTTP stack could not start an event loop.", nullptr, error);
    }
    Watch(epoll_, wake_, EPOLLIN);
    // Started last, because Run uses both descriptors at once.
    thread_ = std::thread([this] { Run(); });
}

CurlEventLoop::~CurlEventLoop() {
    {
        std::lock_guard lock(mutex_);
        // From here on Post refuses commands, so the queue can only shrink and Run comes to its
        // end.
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    // The descriptors are closed after the join, as Run waits on them until it returns.
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
}

bool CurlEventLoop::Post(std::function<void()> command) {
    {
        std::lock_guard lock(mutex_);
        // A refused command is dropped without running, so the caller has to act on false.
        if (stopped_) {
            return false;
        }
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    // The result can be ignored: a write that fails because the counter is full leaves the eventfd
    // readable, and the loop wakes anyway.
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    return true;
}

void CurlEventLoop::Attach(Multi& multi) {
    // Set before the callbacks are installed, because OnSocket finds its loop through it.
    multi.loop_ = this;
    curl_multi_setopt(multi.handle_, CURLMOPT_SOCKETFUNCTION, &CurlEventLoop::OnSocket);
    curl_multi_setopt(multi.handle_, CURLMOPT_SOCKETDATA, &multi);
    curl_multi_setopt(multi.handle_, CURLMOPT_TIMERFUNCTION, &CurlEventLoop::OnTimer);
    curl_multi_setopt(multi.handle_, CURLMOPT_TIMERDATA, &multi);
    multis_.push_back(&multi);
}

void CurlEventLoop::Detach(Multi& multi) {
    // Its connections close with the handle, later and elsewhere: nothing of it is watched from
    // here on, and libcurl calls back into no loop.
    curl_multi_setopt(multi.handle_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi.handle_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto at = sockets_.begin(); at != sockets_.end();) {
        if (at->second == &multi) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, at->first, nullptr);
            // erase returns the next entry, which keeps the walk valid while entries go.
            at = sockets_.erase(at);
        } else {
            ++at;
        }
    }
    // Both lists hold plain pointers, and the owner may destroy the handle once it is detached.
    std::erase(multis_, &multi);
    std::erase(touched_, &multi);
    multi.loop_ = nullptr;
    multi.due_.reset();
    multi.touched_ = false;
}

int CurlEventLoop::OnSocket(CURL*, curl_socket_t socket, int what, void* multiPointer, void*) {
    auto& multi = *static_cast<Multi*>(multiPointer);
    CurlEventLoop* loop = multi.loop_;
    // A detached handle has no loop, and there is nothing to unwatch.
    if (loop == nullptr) {
        return 0;
    }
    if (what == CURL_POLL_REMOVE) {
        const auto found = loop->sockets_.find(socket);
        // The number may belong to another handle by now; without the owner test, this late
        // removal would stop the watch on that handle's socket.
        if (found != loop->sockets_.end() && found->second == &multi) {
            ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, socket, nullptr);
            loop->sockets_.erase(found);
        }
        return 0;
    }
    // CURL_POLL_INOUT has both bits set, so it turns into EPOLLIN and EPOLLOUT together.
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) {
        events |= EPOLLIN;
    }
    if ((what & CURL_POLL_OUT) != 0) {
        events |= EPOLLOUT;
    }
    // A number that another multi handle left behind (its socket closed without a word) is this
    // handle's socket now.
    loop->sockets_[socket] = &multi;
    Watch(loop->epoll_, socket, events);
    return 0;
}

// Only notes the time; ActOnDueTimers acts on it later. A negative time-out is libcurl's way to
// cancel the timer, and 0 means due at once.
int CurlEventLoop::OnTimer(CURLM*, long timeoutMs, void* multiPointer) {
    auto& multi = *static_cast<Multi*>(multiPointer);
    if (timeoutMs < 0) {
        multi.due_.reset();
    } else {
        // Kept as a point in time, so the remaining wait can be worked out afresh in each round.
        multi.due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
}

void CurlEventLoop::Act(Multi& multi, curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi.handle_, socket, events, &running);
    // The flag keeps a handle in the list once, however many of its sockets were ready.
    if (!multi.touched_) {
        multi.touched_ = true;
        touched_.push_back(&multi);
    }
}

void CurlEventLoop::ActOnDueTimers() {
    const auto now = std::chrono::steady_clock::now();
    // A time-out's action may set the next time-out of the same handle; it waits for the next
    // round. Only commands attach or detach handles, so the list stays as it is meanwhile.
    for (std::size_t i = 0; i < multis_.size(); ++i) {
        Multi& multi = *multis_[i];
        if (multi.due_ && *multi.due_ <= now) {
            // Cleared before the action, since libcurl may set a new time-out during it, and
            // clearing afterwards would lose that one.
            multi.due_.reset();
            Act(multi, CURL_SOCKET_TIMEOUT, 0);
        }
    }
}

void CurlEventLoop::SettleTouched() {
    std::vector<Multi*> touched;
    // The list is taken out first, so a handle touched during Settle lands in the fresh list and
    // does not disturb this walk.
    touched.swap(touched_);
    for (Multi* multi : touched) {
        multi->touched_ = false;
        multi->Settle();
    }
}

// The time until the earliest time-out, from 0 to IdleWaitMs: 250.3 ms left gives 251, an overdue
// one 0, and 3000 ms is cut to 1000.
int CurlEventLoop::WaitMilliseconds() const {
    const auto now = std::chrono::steady_clock::now();
    int wait = IdleWaitMs;
    for (const Multi* multi : multis_) {
        if (multi->due_) {
            // Rounded up: rounding 0.4 ms down to 0 would make the loop spin without waiting until
            // the time-out is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*multi->due_ - now).count();
            wait = std::min<int>(wait, static_cast<int>(std::max<std::int64_t>(left, 0)));
        }
    }
    return wait;
}

void CurlEventLoop::Run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
        std::vector<std::function<void()>> commands;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but run without it, so a command may itself call Post; what
            // it posts runs in the next round.
            commands.swap(commands_);
            // Stops only on an empty queue, so commands accepted before the stop still run.
            if (stopped_ && commands.empty()) {
                break;
            }
        }
        for (auto& command : commands) {
            command();
        }
        // Comes after the commands, so a time-out of 0 set by one of them is acted on before the
        // loop waits.
        ActOnDueTimers();
        SettleTouched();

        const int ready =
            ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), WaitMilliseconds());
        // A failed wait, such as one interrupted by a signal, returns -1 and skips this loop; the
        // next round waits again.
        for (int i = 0; i < ready; ++i) {
            const int socket = events[static_cast<std::size_t>(i)].data.fd;
            const std::uint32_t happened = events[static_cast<std::size_t>(i)].events;
            if (socket == wake_) {
                std::uint64_t count = 0;
                // Resets the counter, so several posts make one wake-up; left unread, it would
                // keep epoll_wait from blocking.
                [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
                continue;
            }
            // An earlier action of this round may have closed it.
            const auto found = sockets_.find(socket);
            if (found == sockets_.end()) {
                continue;
            }
            int action = 0;
            // A hang-up is passed on as readable, so that libcurl reads and meets the end of the
            // stream itself.
            if ((happened & (EPOLLIN | EPOLLHUP)) != 0) {
                action |= CURL_CSELECT_IN;
            }
            if ((happened & EPOLLOUT) != 0) {
                action |= CURL_CSELECT_OUT;
            }
            if ((happened & EPOLLERR) != 0) {
                action |= CURL_CSELECT_ERR;
            }
            Act(*found->second, socket, action);
        }
        // Runs after the whole batch, so a handle with three ready sockets is settled once, not
        // three times.
        SettleTouched();
    }
}

}  // namespace QuendaLauncher
