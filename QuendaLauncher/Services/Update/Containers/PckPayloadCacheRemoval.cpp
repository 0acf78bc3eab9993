/*
 * Deletes an installed container's cache directly or, in a batch, renames it on the calling thread
 * and leaves the slow delete to a pool. The batch keeps a future for each delete it submitted.
 */
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCacheRemoval.h"

#include <exception>

#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"
#include "QuendaLauncher/Utils/ThreadPool.h"

namespace QuendaLauncher {

void PckPayloadCacheRemoval::Remove(std::string_view containerPath) const {
    cache_.DeleteDirectory(containerPath);
}

PckPayloadCacheRemoval::Batch::~Batch() {
    for (std::future<void>& removal : removals_) {
        // wait, unlike get, does not rethrow a task's failure, which must not leave a destructor.
        removal.wait();
    }
}

void PckPayloadCacheRemoval::Batch::Remove(std::string_view containerPath) {
    if (const auto aside = removal_.cache_.MoveDirectoryAside(containerPath)) {
        try {
            removals_.push_back(
                removal_.pool_.Submit([aside = *aside] { PckPayloadCache::RemoveMovedAside(aside); }));
        } catch (const std::exception&) {
            // Without a pool task the folder is removed here, and the caller waits.
            PckPayloadCache::RemoveMovedAside(*aside);
        }
    }
}

std::function<void(std::string_view containerPath)> PckPayloadCacheRemoval::Batch::Remover() {
    return [this](std::string_view containerPath) { Remove(containerPath); };
}

}  // namespace QuendaLauncher
