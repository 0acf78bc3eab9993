#pragma once
// The service configuration of this process: the active server profile, the launcher's version,
// the current game update servers and the service endpoints that server discovery may replace.
// The composition root owns the one instance and hands it (or the part a service needs) down.
// Read from every thread; each member is read and replaced under one lock.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerDiscoveryService.h"

namespace QuendaLauncher {

class AppConfiguration {
public:
    // Build switches: error reports, analytics and remote logs run only while telemetry is on;
    // the extra services (device registration) are off in this build.
    static constexpr bool TelemetryEnabled = true;
    static constexpr bool ExtraServicesEnabled = false;
    // The site features (the guild-icon atlas sync) are off in this build.
    static constexpr bool SiteFeaturesEnabled = false;
    static constexpr std::string_view UpdateServersUnavailable =
        IServerDiscoveryService::UpdateServersUnavailable;

    AppConfiguration();
    AppConfiguration(const AppConfiguration&) = delete;
    AppConfiguration& operator=(const AppConfiguration&) = delete;

    // The first built-in profile until start-up stores the resolved one.
    ServerProfile ActiveProfile() const;
    void SetActiveProfile(ServerProfile profile);
    std::string ActiveProfileId() const;

    std::string GameUpdateServer() const;
    std::vector<std::string> GameUpdateServers() const;
    std::optional<std::string> GameUpdateServersStatus() const;
    // Trailing "/" removed from each URL, order and duplicates kept; an empty list sets the
    // status message (the given one, else UpdateServersUnavailable).
    void SetGameUpdateServers(const std::vector<std::string>& urls,
                              std::optional<std::string> statusMessage = std::nullopt);

    // The build's version, fixed for the life of the process.
    static std::string LauncherVersion();
    // The build's version text, cut before its first "+".
    static std::string GetLauncherVersion();

    std::optional<std::string> MinimumLauncherVersion() const;
    std::string WebsiteUrl() const;
    std::string RegisterUrl() const;
    std::string NewsUrl() const;
    std::vector<std::string> DhtBootstrapNodes() const;
    // Each value given replaces its member; absent ones leave it.
    void ApplyDiscoveredEndpoints(std::optional<std::string> minimumVersion,
                                  std::optional<std::string> websiteUrl, std::optional<std::string> newsUrl,
                                  std::optional<std::vector<std::string>> dhtNodes,
                                  std::optional<std::string> registerUrl);

    // <data folder>/.cache/servers-<active profile id>.json: the discovery cache; the launcher's
    // own data folder when none is given.
    std::filesystem::path GetServerListCachePath(std::filesystem::path dataRoot = {}) const;
    // The error-report endpoint, empty while telemetry is off.
    static std::string ErrorReportUrl();

private:
    mutable std::mutex mutex_;
    ServerProfile activeProfile_;
    std::vector<std::string> gameUpdateServers_;
    std::optional<std::string> gameUpdateServersStatus_;
    std::optional<std::string> minimumLauncherVersion_;
    std::string websiteUrl_;
    std::string registerUrl_;
    std::string newsUrl_;
    std::vector<std::string> dhtBootstrapNodes_;
};

}  // namespace QuendaLauncher
