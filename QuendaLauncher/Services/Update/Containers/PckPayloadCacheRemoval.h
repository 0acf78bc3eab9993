#pragma once
// Removes a container's payload cache once the container is installed; never fails. Operations
// that install containers one after another remove them in a batch: an installed container's
// cache is moved aside at once and removed on the payload fetch pool while the next container
// installs, and the batch's end waits for those removals.

#include <functional>
#include <future>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

class PckPayloadCache;
class ThreadPool;

class PckPayloadCacheRemoval {
public:
    PckPayloadCacheRemoval(const PckPayloadCache& cache, ThreadPool& pool) : cache_(cache), pool_(pool) {}

    // Removes the cache and waits for it.
    void Remove(std::string_view containerPath) const;

    // Used from one thread, the one that installs the containers; it holds no lock.
    class Batch {
    public:
        explicit Batch(const PckPayloadCacheRemoval& removal) : removal_(removal) {}
        // Waits for the removals started.
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Moves the cache aside and removes it on the pool.
        void Remove(std::string_view containerPath);
        // Remove, as the payload cache removal of container installs; the batch outlives them.
        std::function<void(std::string_view containerPath)> Remover();

    private:
        const PckPayloadCacheRemoval& removal_;
        std::vector<std::future<void>> removals_;
    };

private:
    const PckPayloadCache& cache_;
    ThreadPool& pool_;
};

}  // namespace QuendaLauncher
