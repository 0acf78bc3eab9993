#pragma once
// The prebuilt archives of the release that the engine synchronises to, by container key: a
// synchronisation that rebuilds whole containers reads them from the release's full-archive index,
// and every container install after it takes a whole container from there first.

#include <mutex>
#include <optional>

#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

namespace QuendaLauncher {

class ReleaseFullArchives {
public:
    // None when the release has none, or before any synchronisation read them.
    std::optional<FullArchiveMap> Get() const {
        std::lock_guard lock(mutex_);
        return archives_;
    }
    void Set(std::optional<FullArchiveMap> archives) {
        std::lock_guard lock(mutex_);
        archives_ = std::move(archives);
    }

private:
    mutable std::mutex mutex_;
    std::optional<FullArchiveMap> archives_;
};

}  // namespace QuendaLauncher
