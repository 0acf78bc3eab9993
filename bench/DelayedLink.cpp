/*
 * Relays TCP connections between a loopback port of its own and a target port, holding data back
 * on the way. An acceptor thread pairs an accepted client with a new socket to the target, and two
 * independent directions then serve the pair. In each, a reader stamps and queues what it reads,
 * and a writer sleeps until a piece is due and sends it. Credits that fall due by the clock pace
 * the reader, whatever the writer has managed to send. Teardown shuts sockets down first to wake
 * blocked calls, then joins the threads, then closes the descriptors.
 */
#include "DelayedLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace Bench {

namespace {

using Clock = std::chrono::steady_clock;

// Ten segments of loopback size, where a new TCP connection over loopback starts.
constexpr std::size_t kInitialWindow = 10 * 65483;

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One direction of a connection: a reader that takes bytes in while the window allows, and a
// writer that hands each piece on once its delay has passed.
class Direction {
public:
    Direction(int from, int to, std::chrono::milliseconds delay, std::size_t window)
        : from_(from),
          to_(to),
          delay_(delay),
          largestWindow_(window),
          window_(std::min(window, kInitialWindow)) {
        // Started in the body, not the initializer list, because both threads use the mutex,
        // queues and flags declared below at once.
        reader_ = std::thread([this] { Read(); });
        writer_ = std::thread([this] { Write(); });
    }
    ~Direction() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // The flag and the notify reach only threads waiting on changed_. A thread blocked in read
        // or send needs its socket shut down first, which ~Connection does before destroying a
        // direction.
        reader_.join();
        writer_.join();
    }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

private:
    struct Piece {
        Clock::time_point Arrived;
        std::vector<char> Bytes;
    };

    void Read() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            std::size_t room = 0;
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    const auto now = Clock::now();
                    // Credits are queued in time order, so looking at the front is enough. When a
                    // full first window of 654,830 bytes has been credited, the window stands at
                    // 1,309,660, or at largestWindow_ if that is lower.
                    while (!credits_.empty() && credits_.front().first <= now) {
                        unacknowledged_ -= credits_.front().second;
                        // Slow start: every acknowledged byte widens the window by one.
                        window_ = std::min(largestWindow_, window_ + credits_.front().second);
                        credits_.pop_front();
                    }
                    if (stopping_ || unacknowledged_ < window_) {
                        break;
                    }
                    // unacknowledged_ is the sum of the queued credits, so a full window above
                    // zero means that there is a front credit to wait for.
                    changed_.wait_until(lock, credits_.front().first);
                }
                if (stopping_) {
                    break;
                }
                // The loop above ended with unacknowledged_ below window_, so the subtraction
                // cannot wrap and room is at least 1. A read of 0 therefore means end of stream.
                room = std::min(buffer.size(), window_ - unacknowledged_);
            }
            const ssize_t got = ::read(from_, buffer.data(), room);
            if (got <= 0) {
                break;
            }
            const auto now = Clock::now();
            {
                std::lock_guard lock(mutex_);
                line_.push_back({now, std::vector<char>(buffer.begin(), buffer.begin() + got)});
                // With a delay of 25 ms, a piece read at 0 ms is due for sending at 25 ms and its
                // credit returns at 50 ms.
                credits_.emplace_back(now + 2 * delay_, static_cast<std::size_t>(got));
                unacknowledged_ += static_cast<std::size_t>(got);
            }
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    void Write() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || ended_ || !line_.empty(); });
                // An empty queue here means that the reader has ended and its last piece has been
                // handed on; only then is the end of stream passed to the far side. Stopping drops
                // whatever is still queued.
                if (stopping_ || line_.empty()) {
                    break;
                }
                const auto due = line_.front().Arrived + delay_;
                // Newly queued pieces also notify changed_, but the predicate looks at stopping_
                // alone, so they cannot cut the delay short.
                if (changed_.wait_until(lock, due, [&] { return stopping_; })) {
                    break;
                }
                piece = std::move(line_.front());
                line_.pop_front();
            }
            std::size_t sent = 0;
            while (sent < piece.Bytes.size()) {
                const ssize_t n =
                    ::send(to_, piece.Bytes.data() + sent, piece.Bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    // The far side is gone: so is this connection.
                    ::shutdown(from_, SHUT_RDWR);
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        ::shutdown(to_, SHUT_WR);
    }

    int from_;
    int to_;
    std::chrono::milliseconds delay_;
    std::size_t largestWindow_;
    std::size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> line_;
    std::deque<std::pair<Clock::time_point, std::size_t>> credits_;
    std::size_t unacknowledged_ = 0;
    bool ended_ = false;
    bool stopping_ = false;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace

// Owns both sockets. Each is the source of one direction and the destination of the other, so they
// are closed only after both directions are gone.
struct DelayedLink::Connection {
    Connection(int client, int server, std::chrono::milliseconds delay, std::size_t window)
        : Client(client),
          Server(server),
          Up(std::make_unique<Direction>(client, server, delay, window)),
          Down(std::make_unique<Direction>(server, client, delay, window)) {}
    ~Connection() {
        // Wakes readers blocked on either socket before the directions are joined.
        ::shutdown(Client, SHUT_RDWR);
        ::shutdown(Server, SHUT_RDWR);
        Up.reset();
        Down.reset();
        ::close(Client);
        ::close(Server);
    }
    int Client;
    int Server;
    std::unique_ptr<Direction> Up;
    std::unique_ptr<Direction> Down;
};

DelayedLink::DelayedLink(int targetPort, std::chrono::milliseconds delay, std::size_t window)
    : targetPort_(targetPort), delay_(delay), window_(window) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the delayed link could not listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and port_ are set.
    acceptor_ = std::thread([this] { Accept(); });
}

DelayedLink::~DelayedLink() {
    {
        std::lock_guard lock(mutex_);
        // Set before the shutdown below, so that the accept it interrupts is taken as the end and
        // not retried.
        stopping_ = true;
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // The acceptor has been joined, so nothing can add a connection now and no lock is needed.
    connections_.clear();
}

void DelayedLink::Accept() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = Loopback(targetPort_);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        // Without this, Nagle's algorithm could hold small pieces back and add waiting of its own
        // to the set delay.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::lock_guard lock(mutex_);
        connections_.push_back(std::make_unique<Connection>(client, server, delay_, window_));
    }
}

}  // namespace Bench
