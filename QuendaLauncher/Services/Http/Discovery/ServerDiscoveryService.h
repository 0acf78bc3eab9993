#pragma once
// Decides which game update servers the launcher uses: the settings' developer override, the
// active profile's own patch servers, the service's discovery document, or the per-profile
// disk cache of its last answer, in that order, each passed through the profile's allow-list.
// Reading the discovery document also hands its endpoint settings to the service configuration.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ServerDiscoveryDocument.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

namespace QuendaLauncher {

class ISettingsService;
class OriginState;
class TimerQueue;

class IServerDiscoveryService {
public:
    static constexpr std::string_view UpdateServersUnavailable =
        "Update servers unavailable. Check your internet connection.";

    virtual ~IServerDiscoveryService() = default;
    // The game update servers, never empty; InvalidOperationError
    // "Update servers unavailable. Check your internet connection." when no source has one.
    virtual std::vector<std::string> DiscoverServers(std::stop_token token) = 0;
};

// Whether an address may serve as a game update server of the profile.
using AllowedServerCheck = std::function<bool(const ServerProfile& profile, const std::string& address)>;

// The endpoint settings a discovery document carries, as the service configuration takes them.
using DiscoveredEndpointsSink =
    std::function<void(std::optional<std::string> minimumVersion, std::optional<std::string> websiteUrl,
                       std::optional<std::string> newsUrl, std::optional<std::vector<std::string>> dhtNodes,
                       std::optional<std::string> registerUrl)>;

// What the service is handed by the composition root; Origin, ActiveProfile, CachePath and
// ApplyEndpoints are required.
struct ServerDiscoveryOptions {
    // The connection handler under the origin handler; a new libcurl handler with Http (over its
    // event loops) when empty.
    std::shared_ptr<IHttpHandler> Connection;
    CurlHandlerOptions Http;
    // The process's origin state.
    OriginState* Origin = nullptr;
    // The discovery document; the service's web site + "/api/launcher-config.json" when empty.
    std::string DiscoveryUrl;
    // The whole request, body included.
    std::chrono::milliseconds Timeout{5000};
    // The profile whose servers and allow-list apply, read on every discovery.
    std::function<ServerProfile()> ActiveProfile;
    // The discovery cache of the active profile.
    std::filesystem::path CachePath;
    // Takes the endpoint settings of every discovery document read.
    DiscoveredEndpointsSink ApplyEndpoints;
};

class ServerDiscoveryService final : public IServerDiscoveryService {
public:
    static constexpr const char* UserAgent = "TarneskLauncher/1.0";
    static constexpr std::int32_t DefaultTtlSeconds = ServerDiscoveryDocument::DefaultTtlSeconds;
    // The most text a discovery document may hold.
    static constexpr std::size_t MaxDocumentBytes = 1024 * 1024;

    // Cache lifetimes are stamped and checked with the clock's UTC time; the request's deadline
    // runs on timers (on the same clock), which outlive the service.
    ServerDiscoveryService(std::shared_ptr<ISettingsService> settings, AllowedServerCheck isAllowed,
                           IClock& clock, TimerQueue& timers, ServerDiscoveryOptions options);

    std::vector<std::string> DiscoverServers(std::stop_token token) override;

    // Applies the document's endpoint settings and returns its raw server list (blank entries
    // dropped); InvalidDataError for a document of the wrong shape.
    std::vector<std::string> ParseConfig(std::string_view document);
    // The cache lifetime in seconds: "ttl" when it is a positive 32-bit integer, else 3600;
    // InvalidDataError when "ttl" is present and not a number, or the document is of the wrong shape.
    static std::int32_t ParseTtl(std::string_view document);
    std::vector<std::string> FilterAllowedServers(const std::vector<std::string>& entries,
                                                  std::string_view sourceName);
    void TrySaveCache(std::string_view document, const std::vector<std::string>& servers);
    std::optional<std::vector<std::string>> TryReadCache();

    // Whether a link from the discovery document may be handed to the player's browser: an
    // absolute http or https URL.
    static bool IsWebLink(std::string_view text);

    const std::filesystem::path& CachePath() const { return cachePath_; }

private:
    ServerProfile Profile() const;
    std::string FetchDocument(std::stop_token token);

    std::shared_ptr<ISettingsService> settings_;
    AllowedServerCheck isAllowed_;
    ServerDiscoveryOptions options_;
    IClock& clock_;
    TimerQueue& timers_;
    std::shared_ptr<HttpClient> client_;
    std::filesystem::path cachePath_;
};

}  // namespace QuendaLauncher
