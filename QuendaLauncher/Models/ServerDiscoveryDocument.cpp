/*
 * Turns the discovery document into records and back, with two hand-written value handlers and the
 * field tables of the two records. The string-list handler borrows the handler of a plain vector
 * of strings and adds only a note that the list was there, which tells a missing key from an empty
 * list. The lifetime handler brings every number to a usable count of seconds, so only a value of
 * another type is refused.
 */
#include "QuendaLauncher/Models/ServerDiscoveryDocument.h"

#include <limits>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

std::vector<std::string> ServerDiscoveryDocument::StringList::Texts() const {
    std::vector<std::string> texts;
    for (const auto& item : Items) {
        // The null test comes first because the blank test reads the string itself; ["a", null]
        // gives just "a".
        if (item && !IsBlank(*item)) {
            texts.push_back(*item);
        }
    }
    return texts;
}

const Json::ValueOps& Json::Traits<ServerDiscoveryDocument::StringList>::Ops() {
    using Items = std::vector<Json::String>;
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
    static const ValueOps ops = [] {
        const ValueOps& items = Traits<Items>::Ops();
        ValueOps made;
        made.expected = items.expected;
        made.write = [](Writer& writer, const void* value) {
            Traits<Items>::Ops().write(
                writer, &static_cast<const ServerDiscoveryDocument::StringList*>(value)->Items);
        };
        // Null included: a list that is there must be a list.
        made.scalar = [](void*, Scalar&) { return false; };
        made.list = items.list;
        // Present is set as the list opens, so an empty list counts as present too. The borrowed
        // handler gets Items and not the outer struct, whose layout it does not know.
        made.beginArray = [](void* value) -> void* {
            auto* list = static_cast<ServerDiscoveryDocument::StringList*>(value);
            list->Present = true;
            return Traits<Items>::Ops().beginArray(&list->Items);
        };
        return made;
    }();
    return ops;
}

const Json::ValueOps& Json::Traits<ServerDiscoveryDocument::Lifetime>::Ops() {
    static const ValueOps ops = [] {
        ValueOps made;
        made.expected = "a number";
        made.write = [](Writer& writer, const void* value) {
            writer.Integer(static_cast<const ServerDiscoveryDocument::Lifetime*>(value)->Seconds);
        };
        made.scalar = [](void* value, Scalar& event) {
            auto& seconds = static_cast<ServerDiscoveryDocument::Lifetime*>(value)->Seconds;
            switch (event.kind) {
                // 600 stays 600, while 0 and 2147483648 both become 3600. The upper bound is
                // tested before the cast, so the narrowing cannot change the value.
                case Scalar::Kind::Unsigned:
                    // Non-negative whole numbers come as unsigned; negative ones, fractions,
                    // exponents and numbers too large for 64 bits as the other kinds.
                    seconds = event.unsignedValue > 0 &&
                                      event.unsignedValue <=
                                          static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                  ? static_cast<std::int32_t>(event.unsignedValue)
                                  : ServerDiscoveryDocument::DefaultTtlSeconds;
                    return true;
                // Even a fitting amount lands here when written as a fraction: 600.0 gives 3600,
                // not 600.
                case Scalar::Kind::Integer:
                case Scalar::Kind::Float:
                    seconds = ServerDiscoveryDocument::DefaultTtlSeconds;
                    return true;
                default:
                    return false;
            }
        };
        return made;
    }();
    return ops;
}

TARNESK_JSON_CONTRACT(ServerDiscoveryDocument, JsonField(ServerDiscoveryDocument, min_version),
                      JsonField(ServerDiscoveryDocument, web_url),
                      JsonField(ServerDiscoveryDocument, news_url),
                      JsonField(ServerDiscoveryDocument, register_url),
                      JsonField(ServerDiscoveryDocument, dht_nodes),
                      JsonField(ServerDiscoveryDocument, servers))

TARNESK_JSON_CONTRACT(ServerDiscoveryLifetime, JsonField(ServerDiscoveryLifetime, ttl))

}  // namespace QuendaLauncher
