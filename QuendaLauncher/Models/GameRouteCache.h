#pragma once
// The route cache file ("game-route.json" in the data folder's ".cache"): a game server address
// for launches, with its class and when it was received. The launcher only reads it.

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct GameRouteCache {
    Json::String address;     // "port:host"
    Json::String class_;      // "trusted", anything else counts as new
    Json::String receivedAt;  // ISO 8601 text; without a zone it is local time

    friend bool operator==(const GameRouteCache&, const GameRouteCache&) = default;
};
TARNESK_JSON_RECORD(GameRouteCache);

}  // namespace QuendaLauncher
