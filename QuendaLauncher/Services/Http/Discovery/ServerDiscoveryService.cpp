/*
 * Finds the game update servers for the active profile. DiscoverServers tries its sources in a
 * fixed order: the settings override, the profile's own list, the document from the discovery URL
 * and last the cache on disk. The first source that still has a server after FilterAllowedServers
 * wins. A fetched document also passes through ParseConfig, which hands further endpoints to the
 * ApplyEndpoints sink, and its accepted servers are what TrySaveCache writes. Cached entries go
 * through the filter again when they are read, so they are held to the allow-list and profile of
 * that moment.
 */
#include "QuendaLauncher/Services/Http/Discovery/ServerDiscoveryService.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ServerDiscoveryCache.h"
#include "QuendaLauncher/Models/ServerDiscoveryDocument.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {

namespace {

// A cache file is a short list of addresses.
constexpr std::uintmax_t MaxCacheBytes = 1024 * 1024;

// Turns an empty result into an exception, so that callers can use the record without a check. The
// same text is read through it twice, once for the configuration and once for the lifetime.
template <class Record>
Record ReadDocument(std::string_view text) {
    auto document = P2PJsonContext::Deserialize<Record>(text);
    if (!document) {
        throw InvalidDataError("The discovery document is not a JSON object.");
    }
    return std::move(*document);
}

// A link for the player's browser: anything else keeps the configuration's own value.
std::optional<std::string> WebLink(const Json::String& value, std::string_view key) {
    // An absent value passes through without a warning; only a value that is present and not a web
    // link is dropped. The sink then gets nothing for that key, while the rest of the document
    // still counts.
    if (value && !ServerDiscoveryService::IsWebLink(*value)) {
        Logger::Warning(
            fmt::format("[ServerDiscovery] Ignoring \"{}\" of the discovery document: not an absolute "
                        "http or https URL: '{}'",
                        key, BoundForMessage(*value, 200)));
        return std::nullopt;
    }
    return value;
}

std::string Joined(const std::vector<std::string>& entries) {
    return fmt::format("{}", fmt::join(entries, ", "));
}

// "2026-12-17 15:40:06Z"
std::string UniversalSortable(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}Z", fmt::gmtime(seconds));
}

}  // namespace

// Throws when the allow-list check, the active profile, the cache path or the endpoint sink is
// missing, so the other methods call them without testing. The checks read options_, because
// options has been moved from by then.
ServerDiscoveryService::ServerDiscoveryService(std::shared_ptr<ISettingsService> settings,
                                               AllowedServerCheck isAllowed, IClock& clock,
                                               TimerQueue& timers, ServerDiscoveryOptions options)
    : settings_(std::move(settings)),
      isAllowed_(std::move(isAllowed)),
      options_(std::move(options)),
      clock_(clock),
      timers_(timers) {
    if (!isAllowed_) {
        throw ArgumentError("Server discovery needs the allow-list of game update servers.", "isAllowed");
    }
    if (options_.DiscoveryUrl.empty()) {
        options_.DiscoveryUrl = std::string(ServiceSiteBaseUrl) + "/api/launcher-config.json";
    }
    OriginState& origin = RequiredOrigin(options_.Origin, "Server discovery needs the origin state.");
    if (!options_.ActiveProfile) {
        throw ArgumentError("Server discovery needs the active profile.", "options.ActiveProfile");
    }
    if (options_.CachePath.empty()) {
        throw ArgumentError("Server discovery needs the path of its cache.", "options.CachePath");
    }
    if (!options_.ApplyEndpoints) {
        throw ArgumentError("Server discovery needs the sink of discovered endpoints.",
                            "options.ApplyEndpoints");
    }
    cachePath_ = options_.CachePath;
    auto connection = options_.Connection;
    // A connection from the options is used as it is. Otherwise a handler is made from a copy of
    // the HTTP options, so that turning decompression off leaves options_.Http unchanged.
    if (!connection) {
        CurlHandlerOptions curl = options_.Http;
        curl.AutomaticDecompression = false;
        connection = std::make_shared<CurlHttpHandler>(curl);
    }
    client_ = std::make_shared<HttpClient>(CreateOriginHandler(origin, std::move(connection)), timers_);
    // The whole request, body included, runs under its own deadline.
    client_->Timeout = HttpClient::InfiniteTimeout;
}

ServerProfile ServerDiscoveryService::Profile() const {
    return options_.ActiveProfile();
}

// Looks for blanks and control characters first, since Uri::Parse itself turns away only space,
// tab, CR and LF. Comparing the scheme with lower-case names is enough, because Parse has lowered
// it.
bool ServerDiscoveryService::IsWebLink(std::string_view text) {
    for (const char c : text) {
        // Without the cast, a byte of a UTF-8 character could be negative where char is signed,
        // and would pass for a control character: 0xC3 would be -61 instead of 195.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    const auto uri = Uri::Parse(text);
    return uri && (uri->Scheme == "http" || uri->Scheme == "https") && !uri->Host.empty();
}

// A list from the override or the profile returns before anything is fetched, so such a call
// brings the endpoint sink nothing. A failure of the fetch, a stop by the caller included, leads
// to the cache instead of reaching the caller; the call throws only when the cache has nothing
// usable either.
std::vector<std::string> ServerDiscoveryService::DiscoverServers(std::stop_token token) {
    const ServerProfile profile = Profile();
    const auto settings = settings_->Settings();
    const auto overrides = Json::Items(settings->gameUpdateServerOverride);
    // An override whose entries are all rejected does not end the search; the profile's list is
    // next.
    if (!overrides.empty()) {
        auto servers = FilterAllowedServers({overrides.begin(), overrides.end()}, "settings override");
        if (!servers.empty()) {
            Logger::Info(fmt::format("[ServerDiscovery] Trusted dev override game update servers: {}",
                                     servers.size()));
            Logger::Debug("[ServerDiscovery] Dev override game update URLs: " + Joined(servers));
            return servers;
        }
    }
    if (auto servers = FilterAllowedServers(profile.PatchServers, "profile"); !servers.empty()) {
        return servers;
    }

    // Starts only here, when the network is needed. Its token goes to both the sending and the
    // reading of the body, so the two share one span of time.
    RequestDeadline deadline(timers_, token, options_.Timeout);
    try {
        const std::string document = FetchDocument(deadline.Token());
        // ParseConfig runs before the filter, so the endpoints of a readable document reach the
        // sink even when none of its servers is accepted.
        auto servers = FilterAllowedServers(ParseConfig(document), "discovery API");
        if (!servers.empty()) {
            Logger::Info(fmt::format("[ServerDiscovery] {} game update servers from API", servers.size()));
            Logger::Debug("[ServerDiscovery] API game update servers: " + Joined(servers));
            // The document goes along because the lifetime is read from it. A failed save is only
            // logged, and the servers are returned all the same.
            TrySaveCache(document, servers);
            return servers;
        }
        Logger::Warning(
            "[ServerDiscovery] API returned empty game update server list, falling back to cache");
    } catch (const std::exception& failure) {
        // A stop by the caller is a failure like any other; only the request's own deadline is a
        // time-out.
        if (dynamic_cast<const CancelledError*>(&failure) != nullptr && deadline.Expired()) {
            Logger::Warning("[ServerDiscovery] API timeout, falling back to cache");
        } else {
            Logger::Warning(std::string("[ServerDiscovery] API unavailable: ") + failure.what() +
                            ", falling back to cache");
        }
    }

    if (auto cached = TryReadCache()) {
        Logger::Info(fmt::format("[ServerDiscovery] {} game update servers from disk cache", cached->size()));
        return std::move(*cached);
    }
    Logger::Error("[ServerDiscovery] No game update servers available: API failed, cache empty");
    throw InvalidOperationError(std::string(UpdateServersUnavailable));
}

// The status is checked before the body is read, and the body may not exceed MaxDocumentBytes,
// which bounds the memory that an answer can take.
std::string ServerDiscoveryService::FetchDocument(std::stop_token token) {
    HttpRequest request;
    request.Url = options_.DiscoveryUrl;
    request.Headers.Set("User-Agent", UserAgent);
    const auto response = client_->Send(request, token);
    HttpDownloadRequest::EnsureSuccess(*response, "discovery", 1);
    return response->ReadBody(token, MaxDocumentBytes);
}

// Has a side effect besides its result: the sink is called on each successful read, before the
// servers are returned.
std::vector<std::string> ServerDiscoveryService::ParseConfig(std::string_view document) {
    const auto read = ReadDocument<ServerDiscoveryDocument>(document);
    // A document without the field gives nullopt and one with it gives a list, so the sink can
    // tell "not mentioned" from "mentioned".
    auto dhtNodes = read.dht_nodes.Present ? std::optional(read.dht_nodes.Texts()) : std::nullopt;
    options_.ApplyEndpoints(read.min_version, WebLink(read.web_url, "web_url"),
                            WebLink(read.news_url, "news_url"), std::move(dhtNodes),
                            WebLink(read.register_url, "register_url"));
    return read.servers.Texts();
}

// Called inside the try block of TrySaveCache, so a lifetime that cannot be read costs only the
// cache, not the servers already found.
std::int32_t ServerDiscoveryService::ParseTtl(std::string_view document) {
    return ReadDocument<ServerDiscoveryLifetime>(document).ttl.Seconds;
}

// Keeps the order of the entries and, among duplicates, the first spelling: if both are allowed,
// "Host//" and "host" leave just "Host". The check gets the entry as written; blanks and slashes
// are taken off afterwards. A rejected entry is logged and skipped, so the result may be empty,
// which callers treat as a source without servers.
std::vector<std::string> ServerDiscoveryService::FilterAllowedServers(const std::vector<std::string>& entries,
                                                                      std::string_view sourceName) {
    const ServerProfile profile = Profile();
    std::vector<std::string> allowed;
    for (const auto& entry : entries) {
        if (!isAllowed_(profile, entry)) {
            Logger::Warning(
                fmt::format("[ServerDiscovery] Rejected game update server from {}: '{}' for profile '{}'",
                            sourceName, BoundForMessage(entry, 200), profile.Id));
            continue;
        }
        std::string_view cleaned = Trim(entry);
        // Takes off every slash at the end, so that entries differing only there compare as equal
        // below.
        while (cleaned.ends_with('/')) {
            cleaned.remove_suffix(1);
        }
        const bool seen = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& kept) {
            return EqualsIgnoringAsciiCase(kept, cleaned);
        });
        if (!seen) {
            allowed.emplace_back(cleaned);
        }
    }
    return allowed;
}

// Saving is a convenience for later runs, so failures end here as a warning.
void ServerDiscoveryService::TrySaveCache(std::string_view document,
                                          const std::vector<std::string>& servers) {
    try {
        const std::int32_t ttl = ParseTtl(document);
        // The time is cut to whole seconds before the lifetime is added: 12:00:00.7 with a
        // lifetime of 60 expires at 12:01:00.
        const auto expiresAt =
            std::chrono::time_point_cast<std::chrono::seconds>(clock_.UtcNow()) + std::chrono::seconds(ttl);
        ServerDiscoveryCache cache;
        // Ties the file to the profile it was made for; TryReadCache ignores it under another one.
        cache.profileId = Profile().Id;
        cache.servers = servers;
        cache.expiresAt = DateTimeOffset::FromUtc(expiresAt);
        Platform::CreateDirectories(cachePath_.parent_path(), Platform::FileAccess::Private);
        // Replaced whole, so a crash never leaves half a list behind.
        WriteFileAtomically(cachePath_, P2PJsonContext::Serialize(cache), Platform::FileAccess::Private);
        Logger::Debug(fmt::format("[ServerDiscovery] Cache saved, TTL={}s, expires={}", ttl,
                                  UniversalSortable(expiresAt)));
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("[ServerDiscovery] Failed to save cache: ") + failure.what());
    }
}

// Gives nothing for whatever makes the cache unusable: no file, unreadable content, another
// profile, an expired list or no accepted server. DiscoverServers then needs just one test.
std::optional<std::vector<std::string>> ServerDiscoveryService::TryReadCache() {
    try {
        if (!Platform::FileSize(cachePath_)) {
            return std::nullopt;
        }
        // The size limit holds while reading, so an oversized file is not parsed as a cache.
        const auto cache =
            P2PJsonContext::Deserialize<ServerDiscoveryCache>(Platform::ReadFile(cachePath_, MaxCacheBytes));
        if (!cache) {
            return std::nullopt;
        }
        const std::string activeId = Profile().Id;
        const std::string cachedId(Json::Text(cache->profileId));
        if (cachedId != activeId) {
            Logger::Warning("[ServerDiscovery] Ignoring cache for profile '" +
                            BoundForMessage(cachedId, 200) + "' while active profile is '" + activeId + "'");
            return std::nullopt;
        }
        // Both sides are in UTC, so a change of the local time zone does not matter. The
        // comparison is strict: at the exact moment of expiry the list still counts.
        if (DateTime::FromUtc(clock_.UtcNow()).Ticks > cache->expiresAt.UtcTicks()) {
            Logger::Debug("[ServerDiscovery] Disk cache expired");
            return std::nullopt;
        }
        const auto items = Json::Items(cache->servers);
        auto servers = FilterAllowedServers({items.begin(), items.end()}, "disk cache");
        // An empty list must not count as a hit, or DiscoverServers would return no servers
        // instead of throwing.
        if (servers.empty()) {
            return std::nullopt;
        }
        return servers;
    } catch (const std::exception&) {
        // A damaged cache is treated like a missing one, without a log line; the next successful
        // fetch writes a new file.
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
