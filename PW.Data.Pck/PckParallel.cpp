/*
 * Spreads numbered work items over the calling thread and helper threads that draw indices from
 * one shared counter, then rethrows the first recorded exception.
 */
#include "PckParallel.h"

namespace PW::Data::Pck {

unsigned ResolveThreads(unsigned requested) {
    return requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
}

void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto run = [&] {
        // After a failure no further item starts, but items already running on other threads
        // finish.
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) {
                    error = std::current_exception();
                }
                failed = true;
            }
        }
    };
    std::vector<std::jthread> helpers;
    const auto extra = static_cast<std::size_t>(threads > 1 ? threads - 1 : 0);
    // The caller works too: 3 items on 8 threads start min(7, 2) = 2 helpers. The zero check keeps
    // count - 1 from wrapping.
    for (std::size_t t = 0; t < std::min(extra, count > 0 ? count - 1 : 0); ++t) {
        helpers.emplace_back(run);
    }
    run();
    // Joins the helpers, so error can be read without the lock.
    helpers.clear();
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace PW::Data::Pck
