#pragma once
// Work on independent entries spread over a few threads, with results taken in entry order so
// that the output is exactly what a serial run writes.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Items handed in one at a time by one thread and prepared on worker threads, then taken back by
// that thread in the order handed in. The handing thread keeps its own work (reading, writing)
// in order and decides how far ahead it runs: the pipeline weighs what it holds (handed in, not
// yet taken), an item's weight being first what the thread says and, once prepared, what the
// result says. Without workers an item is prepared when it is taken, on the taking thread.
template <class Input, class Output>
class OrderedHandOff {
public:
    OrderedHandOff(unsigned workers, std::function<Output(Input)> prepare,
                   std::function<std::uint64_t(const Output&)> weigh)
        : prepare_(std::move(prepare)), weigh_(std::move(weigh)) {
        for (unsigned t = 0; t < workers; ++t) {
            workers_.emplace_back([this] { Work(); });
        }
    }
    // Items not taken are dropped; a worker finishes the item it holds first.
    ~OrderedHandOff() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
    }
    OrderedHandOff(const OrderedHandOff&) = delete;
    OrderedHandOff& operator=(const OrderedHandOff&) = delete;

    // Returns the weight held, this item's included.
    std::uint64_t Put(Input input, std::uint64_t weight) {
        bool wake = false;
        std::uint64_t held = 0;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_.emplace_back();
            slot.input.emplace(std::move(input));
            slot.weight = weight;
            held_ += weight;
            held = held_;
            unclaimedWeight_ += weight;
            // Small items wait for company: a worker woken per item would cost the handing
            // thread more than the item's work. Take wakes one for whatever is left.
            wake = idle_ > 0 && (Unclaimed() >= kBatch || unclaimedWeight_ >= kBatchWeight);
        }
        if (wake) {
            queued_.notify_one();
        }
        return held;
    }

    // The oldest item not taken (there must be one), prepared; its preparation's failure is
    // thrown here.
    Output Take() {
        std::unique_lock lock(mutex_);
        if (workers_.empty()) {
            Slot slot = PopFront();
            lock.unlock();
            return prepare_(std::move(*slot.input));
        }
        if (!slots_.front().ready && Unclaimed() > 0 && idle_ > 0) {
            queued_.notify_all();
        }
        prepared_.wait(lock, [&] { return slots_.front().ready; });
        Slot slot = PopFront();
        lock.unlock();
        if (slot.error) {
            std::rethrow_exception(slot.error);
        }
        return std::move(*slot.output);
    }

    std::uint64_t Held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    struct Slot {
        std::optional<Input> input;
        std::optional<Output> output;
        std::exception_ptr error;
        std::uint64_t weight = 0;
        bool ready = false;
    };

    std::size_t Unclaimed() const { return first_ + slots_.size() - next_; }

    Slot PopFront() {
        Slot slot = std::move(slots_.front());
        slots_.pop_front();
        ++first_;
        held_ -= slot.weight;
        return slot;
    }

    void Work() {
        std::vector<Input> inputs;
        std::vector<std::optional<Output>> outputs;
        std::vector<std::exception_ptr> errors;
        while (true) {
            std::size_t first;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                queued_.wait(lock, [&] { return stopping_ || Unclaimed() > 0; });
                --idle_;
                if (stopping_) {
                    return;
                }
                // Small items go several at a time, so that the workers do not queue on the lock
                // more than they work.
                first = next_;
                std::uint64_t weight = 0;
                while (inputs.size() < kBatch && Unclaimed() > 0 &&
                       (inputs.empty() || weight < kBatchWeight)) {
                    Slot& slot = slots_[next_ - first_];
                    weight += slot.weight;
                    unclaimedWeight_ -= slot.weight;
                    inputs.push_back(std::move(*slot.input));
                    slot.input.reset();
                    ++next_;
                }
            }
            for (Input& input : inputs) {
                std::exception_ptr error;
                try {
                    outputs.emplace_back(prepare_(std::move(input)));
                } catch (...) {
                    outputs.emplace_back();
                    error = std::current_exception();
                }
                errors.push_back(error);
            }
            inputs.clear();
            {
                std::lock_guard lock(mutex_);
                for (std::size_t k = 0; k < outputs.size(); ++k) {
                    Slot& slot = slots_[first + k - first_];
                    held_ -= slot.weight;
                    slot.weight = outputs[k] ? weigh_(*outputs[k]) : 0;
                    held_ += slot.weight;
                    slot.output = std::move(outputs[k]);
                    slot.error = errors[k];
                    slot.ready = true;
                }
            }
            outputs.clear();
            errors.clear();
            prepared_.notify_one();
        }
    }

    static constexpr std::size_t kBatch = 64;
    static constexpr std::uint64_t kBatchWeight = 256 * 1024;

    std::function<Output(Input)> prepare_;
    std::function<std::uint64_t(const Output&)> weigh_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable prepared_;
    std::deque<Slot> slots_;
    std::size_t first_ = 0;  // the number of items taken: the index of the front slot
    std::size_t next_ = 0;   // the next item a worker prepares
    std::uint64_t held_ = 0;
    std::uint64_t unclaimedWeight_ = 0;  // of the items no worker has taken yet
    unsigned idle_ = 0;                  // workers waiting for items
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace Quenda::Data::Pck
