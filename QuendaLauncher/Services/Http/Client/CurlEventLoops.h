#pragma once
// The event threads that drive libcurl transfers, shared by every handler made over them. The
// composition root owns one set and hands it to the services in the HTTP options, so the
// process's HTTP threads do not grow with the number of handlers and services.
//
// Handlers share threads, never connections: each handler keeps multi handles of its own (the
// multi handle holds the connection cache), and one thread drives the multi handles of any
// number of handlers through libcurl's socket interface, waiting on all their sockets and
// time-outs at once. See CurlHttpHandler for how a handler places its multi handles.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace QuendaLauncher {

class CurlEventLoop;

class CurlEventLoops {
public:
    static constexpr int MaxThreads = 4;

    // threads == 0: DefaultThreads(). No thread starts before a handler's first transfer.
    explicit CurlEventLoops(int threads = 0);
    ~CurlEventLoops();
    CurlEventLoops(const CurlEventLoops&) = delete;
    CurlEventLoops& operator=(const CurlEventLoops&) = delete;

    // One for every two processors, at least 1 and at most MaxThreads.
    static int DefaultThreads();

    int Size() const { return static_cast<int>(loops_.size()); }
    // The thread at index (taken modulo Size), started when it is first asked for. Its handlers
    // keep it running as long as they hold it.
    std::shared_ptr<CurlEventLoop> At(std::size_t index);
    // Where a new handler places its first multi handle: one further on for every handler, so
    // that handlers made one after another (a download's segments) start on different threads.
    std::size_t NextPlace();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<CurlEventLoop>> loops_;
    std::size_t nextPlace_ = 0;
};

}  // namespace QuendaLauncher
