#include "QuendaLauncher/LauncherServices.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/DownloadService.h"
#include "QuendaLauncher/Services/Http/ServerStatusService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/HttpErrorReportTransport.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaLauncher {

namespace {

OriginState::Settings WithClock(OriginState::Settings settings, IClock& clock) {
    if (settings.Clock == nullptr) {
        settings.Clock = &clock;
    }
    return settings;
}

}  // namespace

LauncherServices::Options LauncherServices::ProductionOptions() {
    Options options;
    options.Origin.StateFile = OriginState::GetStateFilePath();
    return options;
}

LauncherServices::LauncherServices() : LauncherServices(Options{}) {}

LauncherServices::LauncherServices(Options options)
    : options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : IClock::System()),
      origin_(WithClock(options_.Origin, clock_)) {}

LauncherServices::~LauncherServices() = default;

const std::filesystem::path& LauncherServices::DataRoot() {
    std::lock_guard lock(mutex_);
    if (dataRoot_.empty()) {
        dataRoot_ = !options_.DataRoot.empty()
                        ? options_.DataRoot
                        : LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory());
    }
    return dataRoot_;
}

std::shared_ptr<ISettingsService> LauncherServices::Settings() {
    std::lock_guard lock(mutex_);
    if (!settings_) {
        settings_ = std::make_shared<SettingsService>(
            DataRoot(), SettingsMigrationService::CreateDefault(), GameInstallLocation{},
            [this] { return configuration_.ActiveProfile(); }, clock_);
    }
    return settings_;
}

std::shared_ptr<DownloadService> LauncherServices::Downloads() {
    std::lock_guard lock(mutex_);
    if (!downloads_) {
        DownloadServiceOptions options;
        options.Http = options_.Http;
        options.Origin = &origin_;
        options.Clock = &clock_;
        downloads_ = std::make_shared<DownloadService>(std::move(options));
    }
    return downloads_;
}

std::shared_ptr<IServerDiscoveryService> LauncherServices::ServerDiscovery() {
    std::lock_guard lock(mutex_);
    if (!serverDiscovery_) {
        if (!options_.IsAllowedServer) {
            throw InvalidOperationError("Server discovery needs the allow-list of game update servers.");
        }
        ServerDiscoveryOptions options;
        options.Http = options_.Http;
        options.Origin = &origin_;
        options.Clock = &clock_;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.CachePath = DataRoot() / ".cache" / ("servers-" + configuration_.ActiveProfileId() + ".json");
        options.ApplyEndpoints = [this](auto minimumVersion, auto websiteUrl, auto newsUrl, auto dhtNodes,
                                        auto registerUrl) {
            configuration_.ApplyDiscoveredEndpoints(std::move(minimumVersion), std::move(websiteUrl),
                                                    std::move(newsUrl), std::move(dhtNodes),
                                                    std::move(registerUrl));
        };
        serverDiscovery_ = std::make_shared<ServerDiscoveryService>(Settings(), options_.IsAllowedServer,
                                                                    std::move(options));
    }
    return serverDiscovery_;
}

std::shared_ptr<IServerStatusService> LauncherServices::ServerStatus() {
    std::lock_guard lock(mutex_);
    if (!serverStatus_) {
        ServerStatusOptions options;
        options.Clock = &clock_;
        serverStatus_ = std::make_shared<ServerStatusService>(std::move(options));
    }
    return serverStatus_;
}

std::shared_ptr<IErrorReportTransport> LauncherServices::ErrorReportTransport() {
    std::lock_guard lock(mutex_);
    if (!errorReportTransport_) {
        errorReportTransport_ = std::make_shared<HttpErrorReportTransport>(
            origin_, AppConfiguration::LauncherVersion(), std::make_shared<CurlHttpHandler>(options_.Http));
    }
    return errorReportTransport_;
}

std::shared_ptr<ErrorReportingService> LauncherServices::ErrorReporting() {
    std::lock_guard lock(mutex_);
    if (!errorReporting_) {
        ErrorReportingService::Options options;
        options.Endpoint = AppConfiguration::ErrorReportUrl();
        options.LauncherVersion = AppConfiguration::LauncherVersion();
        options.LimitsFile = DataRoot() / ".cache" / ErrorReportingService::LimitsFileName;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.Clock = &clock_;
        errorReporting_ = std::make_shared<ErrorReportingService>(ErrorReportTransport(), std::move(options));
    }
    return errorReporting_;
}

}  // namespace QuendaLauncher
