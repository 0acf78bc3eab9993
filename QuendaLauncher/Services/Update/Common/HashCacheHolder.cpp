/*
 * Keeps one shared cache under a mutex that stays locked while loading, so a second caller waits
 * and can reuse the first one's result.
 */
#include "QuendaLauncher/Services/Update/Common/HashCacheHolder.h"

namespace QuendaLauncher {

std::shared_ptr<LocalHashCache> HashCacheHolder::Load(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    if (!cache_ || !cache_->IsSavedIn(file)) {
        cache_ = LocalHashCache::Load(file);
    }
    return cache_;
}

std::shared_ptr<const LocalHashCache> HashCacheHolder::Held() const {
    std::lock_guard lock(mutex_);
    return cache_;
}

}  // namespace QuendaLauncher
