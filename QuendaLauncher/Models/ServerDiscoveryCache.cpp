/*
 * Maps the cached server list to JSON and decides whether it may still be used for a profile at a
 * given time.
 */
#include "QuendaLauncher/Models/ServerDiscoveryCache.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(ServerDiscoveryCache, JsonField(ServerDiscoveryCache, profileId),
                      JsonField(ServerDiscoveryCache, servers), JsonField(ServerDiscoveryCache, expiresAt))

bool ServerDiscoveryCache::IsValidFor(std::string_view activeProfileId,
                                      std::chrono::system_clock::time_point now) const {
    // A cache without a profile id matches no profile, not even an empty one. The moment of expiry
    // itself still counts as valid.
    return profileId.has_value() && *profileId == activeProfileId &&
           expiresAt.UtcTicks() >= DateTime::FromUtc(now).Ticks;
}

}  // namespace QuendaLauncher
