/*
 * Carries bytes between processes of one machine over Unix stream sockets that are found by a file
 * path. The sockets do not block: reading, writing and accepting try the call first and, when it
 * would block, wait in one shared poll loop before trying again. A client connects, retrying until
 * its time-out, writes everything and shuts its sending side, which the reader sees as a read of 0
 * bytes; it can then wait until the data has been taken. Deadlines are judged by the clock passed
 * in, not by poll, which is why timed waits are cut into short slices.
 */
#include "QuendaLauncher/Platform/LocalPipe.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/NamedMutex.h"
#include "QuendaLauncher/Platform/PrivateDirectory.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kBacklog = 8;
// Pause between attempts while no server listens yet.
constexpr auto kConnectRetryPause = 20ms;
// Longest real wait on a socket before the clock is asked again whether the deadline has passed:
// the clock decides, and an injected one moves without the socket knowing.
constexpr auto kPollSlice = 20ms;

enum class WaitResult { Ready, Stopped, TimedOut };

// An event descriptor that a stop request signals; closed only after the stop callback that
// writes to it is gone.
class WakeEvent {
public:
    WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) {
            ThrowSystemError(errno, "Could not create a wake-up event");
        }
    }
    ~WakeEvent() { ::close(fd_); }
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    int Fd() const { return fd_; }
    void Signal() const {
        const std::uint64_t one = 1;
        // The result can be ignored: the write is refused only when the counter is nearly full,
        // and then the descriptor is readable already, which is all the waiting poll needs.
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

// Waits until fd has the events, the deadline (on the clock) passes or stop is requested.
WaitResult WaitFor(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::stop_token& stop, IClock& clock) {
    const WakeEvent wake;
    // When stop was requested before this line, the constructor runs the callback at once, so the
    // first poll below returns without waiting.
    const std::stop_callback onStop(stop, [&wake] { wake.Signal(); });
    for (;;) {
        // Without a deadline poll may block for good (-1), since the descriptor or the stop event
        // will end it and there is no clock to ask.
        const int timeoutMs =
            deadline ? static_cast<int>(NextWaitSlice(clock, *deadline, kPollSlice).count()) : -1;
        pollfd fds[2] = {{fd, events, 0}, {wake.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowSystemError(errno, "Could not wait on a local pipe");
        }
        // Tested before the other descriptor, so a stop wins when both are signalled in the same
        // poll.
        if (fds[1].revents != 0) {
            return WaitResult::Stopped;
        }
        // Poll also reports a hang-up or an error without being asked. That counts as ready too,
        // and the caller's repeated call then gets the real result.
        if (ready > 0) {
            return WaitResult::Ready;
        }
        if (deadline && clock.SteadyNow() >= *deadline) {
            return WaitResult::TimedOut;
        }
    }
}

sockaddr_un AddressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit as well: the field has 108 bytes on Linux, so a path of 107
    // bytes passes and one of 108 is refused instead of being cut short.
    if (text.size() >= sizeof address.sun_path) {
        throw IoError("The pipe path '" + text + "' is too long", nullptr, ENAMETOOLONG, path);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int NewSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ThrowSystemError(errno, "Could not create a local socket");
    }
    return fd;
}

}  // namespace

fs::path LocalPipePath(std::string_view name) {
    if (!IsValidSessionObjectName(name)) {
        throw ArgumentError("'" + BoundForMessage(name) + "' cannot name a pipe.", "name");
    }
    return SessionObjectsDirectory() / std::string(name);
}

LocalPipeConnection::~LocalPipeConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The value -1 marks a connection that has given its descriptor away, so its destructor closes
// nothing and the descriptor has one owner.
LocalPipeConnection::LocalPipeConnection(LocalPipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LocalPipeConnection& LocalPipeConnection::operator=(LocalPipeConnection&& other) noexcept {
    // Without this test a move onto itself would close the very descriptor it then keeps.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PeerCredentials LocalPipeConnection::Peer() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel answers from what it recorded when the peer connected or began to listen, not
    // from anything the peer sends.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ThrowSystemError(errno, "Could not learn who is connected to a local pipe");
    }
    return {credentials.pid, credentials.uid, credentials.gid};
}

// Returns as soon as anything has arrived, so fewer bytes than asked for are normal and the caller
// has to loop; 0 for a non-empty buffer means the other end has finished sending. Data already
// waiting is returned even after the deadline or a stop request, because both are looked at only
// when the socket is empty.
std::size_t LocalPipeConnection::Read(char* buffer, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                      IClock& clock) {
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ThrowSystemError(errno, "Could not read from a local pipe");
        }
        switch (WaitFor(fd_, POLLIN, deadline, stop, clock)) {
            case WaitResult::Stopped:
                throw CancelledError();
            case WaitResult::TimedOut:
                throw TimeoutError("The other end of a local pipe sent nothing in time");
            case WaitResult::Ready:
                break;
        }
    }
}

LocalPipeListener::LocalPipeListener(std::string_view name) : path_(LocalPipePath(name)) {
    // Worked out before the socket is made, so a path that is too long throws while there is no
    // descriptor to close.
    const sockaddr_un address = AddressOf(path_);
    fd_ = NewSocket();
    // A socket file stays behind when its server died; this process holds the name now.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        // Saved first because close may change errno. The descriptor is closed by hand, as a
        // constructor that throws gets no destructor call.
        const int error = errno;
        ::close(fd_);
        ThrowSystemError(error, "Could not replace the pipe '" + path_.string() + "'", path_);
    }
    // The order matters: bind creates the file, and connections are refused until listen, so the
    // owner-only mode is in place before the first client can get in.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd_, kBacklog) != 0) {
        const int error = errno;
        ::close(fd_);
        ThrowSystemError(error, "Could not serve the pipe '" + path_.string() + "'", path_);
    }
    struct stat status {};
    if (::stat(path_.c_str(), &status) == 0) {
        // Device and inode identify this server's own file, so the destructor can tell it from one
        // a later server put under the same path. When stat fails nothing is recorded and the
        // destructor leaves the file alone.
        socketFile_ = {status.st_dev, status.st_ino};
    }
}

LocalPipeListener::~LocalPipeListener() {
    ::close(fd_);
    // The name is left free, unless a later server already holds it.
    struct stat status {};
    if (socketFile_ && ::stat(path_.c_str(), &status) == 0 && status.st_dev == socketFile_->first &&
        status.st_ino == socketFile_->second) {
        ::unlink(path_.c_str());
    }
}

// Returns nothing only on a stop request. Clients already queued are handed out first, since stop
// is looked at only when no client is waiting.
std::optional<LocalPipeConnection> LocalPipeListener::Accept(std::stop_token stop) {
    for (;;) {
        // A new socket does not inherit these flags from the listener. Write sends without a flag
        // of its own against blocking, so its deadline depends on the one set here.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
            return LocalPipeConnection(client);
        }
        // A client that gave up before it was taken is not the server's failure.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ThrowSystemError(errno, "Could not accept a client of the pipe '" + path_.string() + "'", path_);
        }
        if (WaitFor(fd_, POLLIN, std::nullopt, stop, IClock::System()) == WaitResult::Stopped) {
            return std::nullopt;
        }
    }
}

// Usable once per connection, because the sending side is shut at the end; empty bytes just signal
// the end. The deadline covers the whole text, but is consulted only while the socket is full.
void LocalPipeConnection::Write(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                                IClock& clock) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A peer that has gone gives an error here instead of a SIGPIPE that would end the
        // process. Part of the bytes may be taken: if 4 of 10 go, the next round sends 6 from
        // offset 4.
        const ssize_t put = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put >= 0) {
            sent += static_cast<std::size_t>(put);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitFor(fd_, POLLOUT, deadline, {}, clock) == WaitResult::TimedOut) {
                throw TimeoutError("The other end of a local pipe took nothing in time");
            }
        } else if (errno != EINTR) {
            ThrowSystemError(errno, "Could not write to a local pipe");
        }
    }
    ::shutdown(fd_, SHUT_WR);
}

// Meant to follow Write. True means that everything was read or that the other end is gone, so it
// does not prove delivery; false means the deadline passed, and a stop raises CancelledError.
bool LocalPipeConnection::WaitUntilRead(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                        IClock& clock) {
    const WakeEvent wake;
    const std::stop_callback onStop(stop, [&wake] { wake.Signal(); });
    for (;;) {
        // What the other end has not read yet stays accounted to this socket.
        int unread = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) {
            ThrowSystemError(errno, "Could not query a local pipe");
        }
        if (unread == 0) {
            return true;
        }
        // No event tells when the queue empties: it is looked at again after each slice, unless
        // the other end closes first.
        pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake.Fd(), POLLIN, 0}};
        const int ready =
            ::poll(fds, 2, static_cast<int>(NextWaitSlice(clock, deadline, kPollSlice).count()));
        // After an interrupting signal both revents are still 0, so control falls through to the
        // deadline test and the queue is looked at again.
        if (ready < 0 && errno != EINTR) {
            ThrowSystemError(errno, "Could not wait on a local pipe");
        }
        if (fds[1].revents != 0) {
            throw CancelledError();
        }
        if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return true;
        }
        if (clock.SteadyNow() >= deadline) {
            return false;
        }
    }
}

LocalPipeConnection ConnectToLocalPipe(std::string_view name, std::chrono::milliseconds timeout,
                                       IClock& clock) {
    const fs::path path = LocalPipePath(name);
    const sockaddr_un address = AddressOf(path);
    const auto deadline = clock.SteadyNow() + timeout;
    for (;;) {
        // Each attempt gets a fresh socket, and the connection object closes it when the attempt
        // fails.
        LocalPipeConnection connection(NewSocket());
        if (::connect(connection.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return connection;
        }
        // No server yet (missing or stale socket) or its queue is full: try again until the time-out.
        const int error = errno;
        if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR) {
            ThrowSystemError(error, "Could not connect to the pipe '" + path.string() + "'", path);
        }
        const auto left = deadline - clock.SteadyNow();
        // Tested after an attempt, so even a time-out of 0 tries once.
        if (left <= std::chrono::steady_clock::duration::zero()) {
            throw TimeoutError("No server answered on the pipe '" + path.string() + "' within " +
                               std::to_string(timeout.count()) + " ms");
        }
        // The pause never runs past the deadline: with 5 ms left it lasts 5 ms, not 20.
        clock.WaitFor(std::min<std::chrono::steady_clock::duration>(left, kConnectRetryPause), {});
    }
}

// Connects, writes and closes in one statement, without waiting for the server to read. With a
// time-out of 500 ms the call can take about 1000 ms, as the second deadline is counted from the
// moment the connection stands.
void WriteToLocalPipe(std::string_view name, std::string_view bytes, std::chrono::milliseconds timeout,
                      IClock& clock) {
    // The write gets the whole time-out again: a server that took the connection is there.
    ConnectToLocalPipe(name, timeout, clock).Write(bytes, clock.SteadyNow() + timeout, clock);
}

}  // namespace QuendaLauncher::Platform
