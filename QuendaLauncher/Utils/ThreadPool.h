#pragma once
// The project's thread pool: long operations and background work run here, never on the UI thread.
// The composition root owns the process's pool and hands it to the services that need one.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace QuendaLauncher {

class ThreadPool {
public:
    // threads == 0 takes the number of processors (at least 2). The workers start with the
    // first work queued, so a pool that is handed down and never used costs no thread.
    explicit ThreadPool(unsigned threads = 0);
    // Runs what is queued, then joins the workers.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues work and returns its future; an exception of the work reaches the future.
    template <typename Work>
    auto Submit(Work&& work) -> std::future<std::invoke_result_t<std::decay_t<Work>>> {
        using Result = std::invoke_result_t<std::decay_t<Work>>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
        auto future = task->get_future();
        Enqueue([task] { (*task)(); });
        return future;
    }

    unsigned Size() const { return size_; }

private:
    void Enqueue(std::function<void()> job);
    void WorkerLoop();

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    const unsigned size_;
    std::vector<std::thread> workers_;  // empty until the first work is queued
};

}  // namespace QuendaLauncher
