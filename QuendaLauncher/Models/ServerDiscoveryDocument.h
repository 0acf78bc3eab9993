#pragma once
// The service's discovery document ("/api/launcher-config.json"): the game update servers, the
// endpoint settings that discovery hands to the service configuration, and the lifetime of the
// cached answer. Read only; the launcher never writes one.

#include <cstdint>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct ServerDiscoveryDocument {
    static constexpr std::int32_t DefaultTtlSeconds = 3600;

    // A list of strings that a document may leave out but not set to null; its items may be null.
    struct StringList {
        bool Present = false;
        std::vector<Json::String> Items;
        // The items that are neither null nor blank, in order.
        std::vector<std::string> Texts() const;
        friend bool operator==(const StringList&, const StringList&) = default;
    };

    // The cache lifetime in seconds: a whole number written without fraction or exponent, from
    // 1 to the largest 32-bit integer; any other number gives the default. Not a number: refused.
    struct Lifetime {
        std::int32_t Seconds = DefaultTtlSeconds;
        friend bool operator==(const Lifetime&, const Lifetime&) = default;
    };

    Json::String min_version;
    Json::String web_url;
    Json::String news_url;
    Json::String register_url;
    StringList dht_nodes;
    StringList servers;

    friend bool operator==(const ServerDiscoveryDocument&, const ServerDiscoveryDocument&) = default;
};
TARNESK_JSON_RECORD(ServerDiscoveryDocument);

// The same document read for its cache lifetime alone: a broken "ttl" leaves the servers usable
// (only the cache goes unwritten), and nothing else in the document matters to it.
struct ServerDiscoveryLifetime {
    ServerDiscoveryDocument::Lifetime ttl;
    friend bool operator==(const ServerDiscoveryLifetime&, const ServerDiscoveryLifetime&) = default;
};
TARNESK_JSON_RECORD(ServerDiscoveryLifetime);

namespace Json {
template <>
struct Traits<ServerDiscoveryDocument::StringList> {
    static const ValueOps& Ops();
};
template <>
struct Traits<ServerDiscoveryDocument::Lifetime> {
    static const ValueOps& Ops();
};
}  // namespace Json

}  // namespace QuendaLauncher
