/*
 * Takes queued jobs in order of arrival on a fixed number of workers, which Enqueue starts on
 * first use; mutex_ guards the queue, the worker list and the stop flag.
 */
#include "QuendaLauncher/Utils/ThreadPool.h"

#include <algorithm>

namespace QuendaLauncher {

ThreadPool::ThreadPool(unsigned threads)
    : size_(threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        workers.swap(workers_);
    }
    available_.notify_all();
    // Joined outside the lock, since the workers need mutex_ to take the remaining jobs.
    for (auto& worker : workers) {
        worker.join();
    }
}

void ThreadPool::Enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (workers_.empty()) {
            workers_.reserve(size_);
            for (unsigned i = 0; i < size_; ++i) {
                workers_.emplace_back([this] { WorkerLoop(); });
            }
        }
        queue_.push_back(std::move(job));
    }
    available_.notify_one();
}

void ThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue here means that stopping_ is set; jobs still queued at shutdown are
            // run first.
            if (queue_.empty()) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace QuendaLauncher
