#pragma once
// Saves the hash cache of a running verification now and then, so that a long run that dies keeps
// the files and archives it already found intact. At most one save per ten seconds unless forced.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaLauncher {

class LocalHashCache;

class HashCacheCheckpointer {
public:
    static constexpr std::chrono::seconds MinimumInterval{10};

    // The throttle's clock starts now.
    HashCacheCheckpointer(std::filesystem::path cacheFile, IClock& clock);

    // Writes the cache to its file when forced or when the interval has passed since the last
    // save. A failed save is logged and ignored: the previous file stays and still loads.
    void Save(const LocalHashCache& cache, std::string_view reason, bool force);

private:
    std::filesystem::path file_;
    IClock& clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace QuendaLauncher
