/*
 * Spreads indexed work over the calling thread and helpers, which draw indices from one shared
 * counter. After a failure no further item starts, and the first exception caught is rethrown to
 * the caller.
 */
#include "PckParallel.h"

namespace Quenda::Data::Pck {

unsigned ResolveThreads(unsigned requested) {
    // hardware_concurrency may return 0 when the count is unknown.
    return requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
}

void ParallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t, unsigned)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto run = [&](unsigned worker) {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                work(i, worker);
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
    // The caller works too: 4 threads and 3 items start 2 helpers, numbered 1 and 2.
    for (std::size_t t = 0; t < std::min(extra, count > 0 ? count - 1 : 0); ++t) {
        helpers.emplace_back(run, static_cast<unsigned>(t + 1));
    }
    run(0);
    // Destroying a jthread joins it, so error is read without the lock.
    helpers.clear();
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace Quenda::Data::Pck
