#pragma once
// Work on independent entries spread over a few threads, with results taken in entry order so
// that the output is exactly what a serial run writes.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Quenda::Data::Pck {

unsigned ResolveThreads(unsigned requested);

// Runs work(i, worker) for every i below count, on `threads` threads (the caller's included);
// `worker` numbers the thread that runs it, below `threads`.
void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t, unsigned)>& work);

// Prepares items ahead of a consumer that takes them in order. Workers run ahead of the consumer
// by at most `budget` units of weight (an item's weight is what holding it prepared costs), and
// always by at least one item.
template <class Item>
class OrderedPipeline {
public:
    OrderedPipeline(std::size_t count, unsigned threads, std::uint64_t budget,
                    std::function<std::uint64_t(std::size_t)> weight,
                    std::function<Item(std::size_t)> prepare)
        : prepare_(std::move(prepare)), weight_(std::move(weight)), slots_(count), budget_(budget) {
        const unsigned workers = threads > 1 && count > 1 ? threads : 0;
        for (unsigned t = 0; t < workers; ++t) {
            workers_.emplace_back([this] { Work(); });
        }
    }
    ~OrderedPipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
    }
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    Item Take(std::size_t index) {
        if (workers_.empty()) {
            return prepare_(index);
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slots_[index].ready; });
        Slot slot = std::move(slots_[index]);
        taken_ = index + 1;
        ahead_ -= slot.weight;
        lock.unlock();
        changed_.notify_all();
        if (slot.error) {
            std::rethrow_exception(slot.error);
        }
        return std::move(*slot.item);
    }

private:
    struct Slot {
        std::optional<Item> item;
        std::exception_ptr error;
        std::uint64_t weight = 0;
        bool ready = false;
    };

    void Work() {
        while (true) {
            std::size_t index;
            Slot slot;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stopping_ || next_ >= slots_.size() || next_ == taken_ ||
                           ahead_ + weight_(next_) <= budget_;
                });
                if (stopping_ || next_ >= slots_.size()) {
                    return;
                }
                index = next_++;
                slot.weight = weight_(index);
                ahead_ += slot.weight;
            }
            try {
                slot.item.emplace(prepare_(index));
            } catch (...) {
                slot.error = std::current_exception();
            }
            slot.ready = true;
            {
                std::lock_guard lock(mutex_);
                slots_[index] = std::move(slot);
            }
            changed_.notify_all();
        }
    }

    std::function<Item(std::size_t)> prepare_;
    std::function<std::uint64_t(std::size_t)> weight_;
    std::vector<Slot> slots_;
    std::uint64_t budget_;
    std::uint64_t ahead_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace Quenda::Data::Pck
