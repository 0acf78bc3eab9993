#include "QuendaLauncher/AppConfiguration.h"

#include <mutex>

#include "QuendaLauncher/ServiceSite.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaLauncher {

namespace {

struct State {
    std::mutex mutex;
    ServerProfile activeProfile = ServerProfile::BuiltIn().front();
    std::vector<std::string> gameUpdateServers;
    std::optional<std::string> gameUpdateServersStatus;
    std::optional<std::string> minimumLauncherVersion;
    std::string websiteUrl{ServiceSiteBaseUrl};
    std::string registerUrl{ServiceSiteBaseUrl};
    std::string newsUrl = std::string(ServiceSiteBaseUrl) + "/api/news.json";
    std::vector<std::string> dhtBootstrapNodes;
};

State& Shared() {
    static State state;
    return state;
}

template <class F>
auto Locked(F&& read) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    return read(state);
}

}  // namespace

ServerProfile AppConfiguration::ActiveProfile() {
    return Locked([](State& s) { return s.activeProfile; });
}

void AppConfiguration::SetActiveProfile(ServerProfile profile) {
    Locked([&](State& s) { s.activeProfile = std::move(profile); });
}

std::string AppConfiguration::ActiveProfileId() {
    return Locked([](State& s) { return s.activeProfile.Id; });
}

std::string AppConfiguration::GameUpdateServer() {
    return Locked(
        [](State& s) { return s.gameUpdateServers.empty() ? std::string() : s.gameUpdateServers[0]; });
}

std::vector<std::string> AppConfiguration::GameUpdateServers() {
    return Locked([](State& s) { return s.gameUpdateServers; });
}

std::optional<std::string> AppConfiguration::GameUpdateServersStatus() {
    return Locked([](State& s) { return s.gameUpdateServersStatus; });
}

void AppConfiguration::SetGameUpdateServers(const std::vector<std::string>& urls,
                                            std::optional<std::string> statusMessage) {
    std::vector<std::string> servers;
    servers.reserve(urls.size());
    for (const std::string& url : urls) {
        const std::size_t end = url.find_last_not_of('/');
        servers.push_back(end == std::string::npos ? std::string() : url.substr(0, end + 1));
    }
    Locked([&](State& s) {
        s.gameUpdateServersStatus =
            !servers.empty()
                ? std::nullopt
                : std::optional<std::string>(statusMessage.value_or(std::string(UpdateServersUnavailable)));
        s.gameUpdateServers = std::move(servers);
    });
}

std::string AppConfiguration::GetLauncherVersion() {
    const std::string_view informational = TARNESK_LAUNCHER_VERSION;
    const std::string_view version = informational.substr(0, informational.find('+'));
    return version.empty() ? std::string("0") : std::string(version);
}

std::string AppConfiguration::LauncherVersion() {
    static const std::string version = GetLauncherVersion();
    return version;
}

std::optional<std::string> AppConfiguration::MinimumLauncherVersion() {
    return Locked([](State& s) { return s.minimumLauncherVersion; });
}

std::string AppConfiguration::WebsiteUrl() {
    return Locked([](State& s) { return s.websiteUrl; });
}

std::string AppConfiguration::RegisterUrl() {
    return Locked([](State& s) { return s.registerUrl; });
}

std::string AppConfiguration::NewsUrl() {
    return Locked([](State& s) { return s.newsUrl; });
}

std::vector<std::string> AppConfiguration::DhtBootstrapNodes() {
    return Locked([](State& s) { return s.dhtBootstrapNodes; });
}

void AppConfiguration::ApplyDiscoveredEndpoints(std::optional<std::string> minimumVersion,
                                                std::optional<std::string> websiteUrl,
                                                std::optional<std::string> newsUrl,
                                                std::optional<std::vector<std::string>> dhtNodes,
                                                std::optional<std::string> registerUrl) {
    Locked([&](State& s) {
        if (minimumVersion) {
            s.minimumLauncherVersion = std::move(minimumVersion);
        }
        if (websiteUrl) {
            s.websiteUrl = std::move(*websiteUrl);
        }
        if (newsUrl) {
            s.newsUrl = std::move(*newsUrl);
        }
        if (dhtNodes) {
            s.dhtBootstrapNodes = std::move(*dhtNodes);
        }
        if (registerUrl) {
            s.registerUrl = std::move(*registerUrl);
        }
    });
}

std::filesystem::path AppConfiguration::GetServerListCachePath() {
    return LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory()) / ".cache" /
           ("servers-" + ActiveProfileId() + ".json");
}

std::string AppConfiguration::ErrorReportUrl() {
    return TelemetryEnabled ? std::string(ServiceSiteBaseUrl) + "/api/error-report.php" : std::string();
}

}  // namespace QuendaLauncher
