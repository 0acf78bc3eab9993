/*
 * Keeps the service settings that several threads share and answers each getter with a copy made
 * under one mutex, so a caller's value stays whole when another thread replaces the member. The
 * constructor puts in the first built-in profile and default site addresses, and the setters later
 * replace them. Version and error-report address touch no member and take no lock. Two getter
 * calls are two separate locks, so a server list and its status read one after the other may come
 * from different updates.
 */
#include "QuendaLauncher/AppConfiguration.h"

#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaLauncher {

// BuiltIn() must hold at least one profile, because front() on an empty list is undefined.
AppConfiguration::AppConfiguration()
    : activeProfile_(ServerProfile::BuiltIn().front()),
      websiteUrl_(ServiceSiteBaseUrl),
      registerUrl_(ServiceSiteBaseUrl),
      newsUrl_(std::string(ServiceSiteBaseUrl) + "/api/news.json") {}

ServerProfile AppConfiguration::ActiveProfile() const {
    std::lock_guard lock(mutex_);
    return activeProfile_;
}

void AppConfiguration::SetActiveProfile(ServerProfile profile) {
    std::lock_guard lock(mutex_);
    activeProfile_ = std::move(profile);
}

std::string AppConfiguration::ActiveProfileId() const {
    std::lock_guard lock(mutex_);
    return activeProfile_.Id;
}

std::string AppConfiguration::GameUpdateServer() const {
    std::lock_guard lock(mutex_);
    return gameUpdateServers_.empty() ? std::string() : gameUpdateServers_[0];
}

std::vector<std::string> AppConfiguration::GameUpdateServers() const {
    std::lock_guard lock(mutex_);
    return gameUpdateServers_;
}

std::optional<std::string> AppConfiguration::GameUpdateServersStatus() const {
    std::lock_guard lock(mutex_);
    return gameUpdateServersStatus_;
}

void AppConfiguration::SetGameUpdateServers(const std::vector<std::string>& urls,
                                            std::optional<std::string> statusMessage) {
    std::vector<std::string> servers;
    servers.reserve(urls.size());
    for (const std::string& url : urls) {
        // For "host/files//" the last other character is at index 9, so substr(0, 10) gives
        // "host/files". A text of slashes alone becomes an empty entry and still counts towards a
        // non-empty list.
        const std::size_t end = url.find_last_not_of('/');
        servers.push_back(end == std::string::npos ? std::string() : url.substr(0, end + 1));
    }
    // Taken after the trimming, so readers don't wait for the string work; list and status then
    // change together.
    std::lock_guard lock(mutex_);
    // Must come before the move below, which empties the list this test reads. A non-empty list
    // clears an earlier status.
    gameUpdateServersStatus_ =
        !servers.empty()
            ? std::nullopt
            : std::optional<std::string>(statusMessage.value_or(std::string(UpdateServersUnavailable)));
    gameUpdateServers_ = std::move(servers);
}

std::string AppConfiguration::GetLauncherVersion() {
    const std::string_view informational = TARNESK_LAUNCHER_VERSION;
    // "1.4.2+ab" gives "1.4.2"; with no "+", find returns npos and the whole text stays. "+ab"
    // leaves nothing, which becomes "0".
    const std::string_view version = informational.substr(0, informational.find('+'));
    return version.empty() ? std::string("0") : std::string(version);
}

std::string AppConfiguration::LauncherVersion() {
    static const std::string version = GetLauncherVersion();
    return version;
}

std::optional<std::string> AppConfiguration::MinimumLauncherVersion() const {
    std::lock_guard lock(mutex_);
    return minimumLauncherVersion_;
}

std::string AppConfiguration::WebsiteUrl() const {
    std::lock_guard lock(mutex_);
    return websiteUrl_;
}

std::string AppConfiguration::RegisterUrl() const {
    std::lock_guard lock(mutex_);
    return registerUrl_;
}

std::string AppConfiguration::NewsUrl() const {
    std::lock_guard lock(mutex_);
    return newsUrl_;
}

std::vector<std::string> AppConfiguration::DhtBootstrapNodes() const {
    std::lock_guard lock(mutex_);
    return dhtBootstrapNodes_;
}

// A value that is present but empty still replaces its member.
void AppConfiguration::ApplyDiscoveredEndpoints(std::optional<std::string> minimumVersion,
                                                std::optional<std::string> websiteUrl,
                                                std::optional<std::string> newsUrl,
                                                std::optional<std::vector<std::string>> dhtNodes,
                                                std::optional<std::string> registerUrl) {
    std::lock_guard lock(mutex_);
    if (minimumVersion) {
        minimumLauncherVersion_ = std::move(minimumVersion);
    }
    if (websiteUrl) {
        websiteUrl_ = std::move(*websiteUrl);
    }
    if (newsUrl) {
        newsUrl_ = std::move(*newsUrl);
    }
    if (dhtNodes) {
        dhtBootstrapNodes_ = std::move(*dhtNodes);
    }
    if (registerUrl) {
        registerUrl_ = std::move(*registerUrl);
    }
}

std::filesystem::path AppConfiguration::GetServerListCachePath(std::filesystem::path dataRoot) const {
    if (dataRoot.empty()) {
        dataRoot = LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory());
    }
    // ActiveProfileId() takes the mutex itself, and std::mutex is not recursive, so this method
    // must not hold it here.
    return dataRoot / ".cache" / ("servers-" + ActiveProfileId() + ".json");
}

std::string AppConfiguration::ErrorReportUrl() {
    return TelemetryEnabled ? std::string(ServiceSiteBaseUrl) + "/api/error-report.php" : std::string();
}

}  // namespace QuendaLauncher
