#pragma once
// Which game release the update sources serve now, for the settings' update channel.

#include <cstdint>
#include <stop_token>

namespace QuendaLauncher {

class IGameVersionService {
public:
    virtual ~IGameVersionService() = default;

    // The current release number; 0 when every source lacks the version file. Fails with the
    // last error when a source failed otherwise.
    virtual std::int32_t GetServerVersion(std::stop_token token) = 0;
};

}  // namespace QuendaLauncher
