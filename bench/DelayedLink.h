#pragma once
// A user-space stand-in for a link with latency, for kernels without netem: a TCP relay on
// loopback that delivers every byte one `delay` after it arrived, in each direction, and lets a
// connection have at most `window` bytes unacknowledged (the credit comes back one more `delay`
// after delivery, as an acknowledgement would). The window starts small and grows by what is
// acknowledged, as TCP's slow start does, so that one stream is bounded as over a real link with
// that latency (losses are not modelled).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Bench {

class DelayedLink {
public:
    DelayedLink(int targetPort, std::chrono::milliseconds delay, std::size_t window);
    ~DelayedLink();
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;

    // The loopback port that leads to the target through the link.
    int Port() const { return port_; }

private:
    struct Connection;
    void Accept();

    int targetPort_;
    std::chrono::milliseconds delay_;
    std::size_t window_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};

}  // namespace Bench
