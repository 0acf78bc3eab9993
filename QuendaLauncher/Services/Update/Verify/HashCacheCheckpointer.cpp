/*
 * Puts a time limit between writes of a hash cache to one file. The lock covers the whole write,
 * so calls from several threads save one after another.
 */
#include "QuendaLauncher/Services/Update/Verify/HashCacheCheckpointer.h"

#include <exception>

#include <fmt/format.h>

#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

HashCacheCheckpointer::HashCacheCheckpointer(std::filesystem::path cacheFile, IClock& clock)
    : file_(std::move(cacheFile)), clock_(clock), last_(clock.SteadyNow()) {}

void HashCacheCheckpointer::Save(const LocalHashCache& cache, std::string_view reason, bool force) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.SteadyNow();
    // A call 9 s after the last save is dropped, one at exactly 10 s goes through.
    if (!force && now - last_ < MinimumInterval) {
        return;
    }
    try {
        cache.Save(file_);
        Logger::Debug(
            fmt::format("Hash cache checkpoint saved: reason={}, entries={}, elapsedSincePrevious={:.1f}s",
                        reason, cache.Count(), std::chrono::duration<double>(now - last_).count()));
        // Only a successful save restarts the interval, so after a failed one the next call tries
        // again.
        last_ = now;
    } catch (const std::exception& error) {
        Logger::Warning(fmt::format("Failed to save hash cache checkpoint ({}): {}", reason, error.what()));
    }
}

}  // namespace QuendaLauncher
