#pragma once
// One thread of CurlEventLoops: waits with epoll on the sockets of every multi handle attached
// to it and on the earliest of their time-outs, lets libcurl act on what is ready, and runs the
// commands posted to it between rounds. A multi handle is only ever touched on its loop's
// thread while it is attached.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace QuendaLauncher {

class CurlEventLoop {
public:
    // A multi handle that a loop drives. Its owner attaches and detaches it on the loop's thread
    // (by a posted command) and destroys it only once it is detached.
    class Multi {
    public:
        Multi();
        virtual ~Multi();
        Multi(const Multi&) = delete;
        Multi& operator=(const Multi&) = delete;

        CURLM* Handle() const { return handle_; }

        // After a round in which libcurl acted on the handle, on the loop's thread: the owner
        // takes the finished transfers and wakes the readers of arrived bytes.
        virtual void Settle() = 0;

    private:
        friend class CurlEventLoop;

        CURLM* handle_ = nullptr;
        CurlEventLoop* loop_ = nullptr;
        std::optional<std::chrono::steady_clock::time_point> due_;
        bool touched_ = false;
    };

    CurlEventLoop();
    // Runs the commands still posted, then stops the thread; no multi handle may be attached.
    ~CurlEventLoop();
    CurlEventLoop(const CurlEventLoop&) = delete;
    CurlEventLoop& operator=(const CurlEventLoop&) = delete;

    // Runs command on the loop's thread, after those posted before it; false once the loop has
    // stopped.
    bool Post(std::function<void()> command);
    bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // On the loop's thread only.
    void Attach(Multi& multi);
    void Detach(Multi& multi);

private:
    void Run();
    void Act(Multi& multi, curl_socket_t socket, int events);
    void ActOnDueTimers();
    void SettleTouched();
    int WaitMilliseconds() const;
    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* multi, void* socketData);
    static int OnTimer(CURLM* handle, long timeoutMs, void* multi);

    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::vector<std::function<void()>> commands_;
    bool stopped_ = false;

    // Only the loop's thread reads or writes these.
    std::map<curl_socket_t, Multi*> sockets_;
    std::vector<Multi*> multis_;
    std::vector<Multi*> touched_;

    std::thread thread_;
};

}  // namespace QuendaLauncher
