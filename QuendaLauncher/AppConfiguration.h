#pragma once
// The service configuration of this process: the active server profile, the launcher's version,
// the current game update servers and the service endpoints that server discovery may replace.
// Read from every thread; each member is read and replaced under one lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ServerProfile.h"

namespace QuendaLauncher {

class AppConfiguration {
public:
    // Build switches: error reports, analytics and remote logs run only while telemetry is on;
    // the extra services (device registration) are off in this build.
    static constexpr bool TelemetryEnabled = true;
    static constexpr bool ExtraServicesEnabled = false;
    static constexpr std::string_view UpdateServersUnavailable =
        "Update servers unavailable. Check your internet connection.";

    // The first built-in profile until start-up stores the resolved one.
    static ServerProfile ActiveProfile();
    static void SetActiveProfile(ServerProfile profile);
    static std::string ActiveProfileId();

    static std::string GameUpdateServer();
    static std::vector<std::string> GameUpdateServers();
    static std::optional<std::string> GameUpdateServersStatus();
    // Trailing "/" removed from each URL, order and duplicates kept; an empty list sets the
    // status message (the given one, else UpdateServersUnavailable).
    static void SetGameUpdateServers(const std::vector<std::string>& urls,
                                     std::optional<std::string> statusMessage = std::nullopt);

    static std::string LauncherVersion();
    // The build's version text, cut before its first "+".
    static std::string GetLauncherVersion();

    static std::optional<std::string> MinimumLauncherVersion();
    static std::string WebsiteUrl();
    static std::string RegisterUrl();
    static std::string NewsUrl();
    static std::vector<std::string> DhtBootstrapNodes();
    // Each value given replaces its member; absent ones leave it.
    static void ApplyDiscoveredEndpoints(std::optional<std::string> minimumVersion,
                                         std::optional<std::string> websiteUrl,
                                         std::optional<std::string> newsUrl,
                                         std::optional<std::vector<std::string>> dhtNodes,
                                         std::optional<std::string> registerUrl);

    // <data folder>/.cache/servers-<active profile id>.json: the discovery cache.
    static std::filesystem::path GetServerListCachePath();
    // The error-report endpoint, empty while telemetry is off.
    static std::string ErrorReportUrl();
};

}  // namespace QuendaLauncher
