#pragma once
// The per-profile disk cache of the last game update server list that discovery found.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct ServerDiscoveryCache {
    Json::String profileId = std::string();
    Json::List<std::string> servers = std::vector<std::string>();
    DateTimeOffset expiresAt;  // the save time in UTC plus the discovery document's time-to-live

    // Usable for the active profile (its id equal exactly) until expiresAt has passed.
    bool IsValidFor(std::string_view activeProfileId, std::chrono::system_clock::time_point now) const;

    friend bool operator==(const ServerDiscoveryCache&, const ServerDiscoveryCache&) = default;
};
TARNESK_JSON_RECORD(ServerDiscoveryCache);

}  // namespace QuendaLauncher
