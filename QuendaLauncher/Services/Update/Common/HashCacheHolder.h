#pragma once
// The hash cache that the engine's checks share: the one a check loaded or saved last stays in
// memory, so that checks one after another neither read nor free it again, and the payload
// fetches of an install can ask it which archive entries the last check found changed.

#include <filesystem>
#include <memory>
#include <mutex>

#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

class HashCacheHolder {
public:
    // The hash cache stored in the file: the one loaded last while the file still holds it;
    // else loaded anew.
    std::shared_ptr<LocalHashCache> Load(const std::filesystem::path& file);
    // The hash cache that a check loaded or saved last, as it is now; none before any check. Its
    // entries stay true of the files and entries they name while their stamps are unchanged.
    std::shared_ptr<const LocalHashCache> Held() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<LocalHashCache> cache_;
};

}  // namespace QuendaLauncher
