#include "QuendaLauncher/LauncherServices.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Chunks/CdnChunkSource.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Install/GameInstallationMigrationService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "QuendaLauncher/Services/Install/LegacyPckTransactionFileMigration.h"
#include "QuendaLauncher/Services/Install/LegacyVersionToManifestMigration.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Servers/GameRouteService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/HttpErrorReportTransport.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/LauncherInstallId.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// The service in slot, built by make on the first request.
template <class T, class Make>
std::shared_ptr<T> Once(std::recursive_mutex& mutex, std::shared_ptr<T>& slot, Make&& make) {
    std::lock_guard lock(mutex);
    if (!slot) {
        slot = make();
    }
    return slot;
}

}  // namespace

LauncherServices::Options LauncherServices::ProductionOptions() {
    Options options;
    options.Origin.StateFile = OriginState::GetStateFilePath();
    options.IsAllowedServer = [](const ServerProfile& profile, const std::string& address) {
        return ClientIdentityGuard::IsAllowedGameUpdateServer(profile, address);
    };
    options.InstallLocation.NormalizePath = [](const std::string& path) {
        return InstallationFolder::NormalizePath(path);
    };
    options.InstallLocation.Get = [] { return InstallationPathRegistry::GetGameInstallLocation(); };
    options.InstallLocation.Set = [](const std::string& path) {
        InstallationPathRegistry::SetGameInstallLocation(path);
    };
    options.CreateGameShortcuts = [](const std::string& launcherExecutable, const std::string& profileName) {
        LauncherInstallationWorkflow::CreateGameShortcuts(launcherExecutable, profileName);
    };
    return options;
}

LauncherServices::LauncherServices(IClock& clock, Options options)
    : options_(std::move(options)),
      clock_(clock),
      timers_(clock_),
      origin_(clock_, timers_, options_.Origin) {
    options_.Http.EventLoops = std::make_shared<CurlEventLoops>();
}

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
    return Once(mutex_, settings_, [this] {
        return std::make_shared<SettingsService>(
            DataRoot(), SettingsMigrationService::CreateDefault(), options_.InstallLocation,
            [this] { return configuration_.ActiveProfile(); }, clock_);
    });
}

std::shared_ptr<DownloadService> LauncherServices::Downloads() {
    return Once(mutex_, downloads_, [this] {
        DownloadServiceOptions options;
        options.Http = options_.Http;
        options.Origin = &origin_;
        return std::make_shared<DownloadService>(clock_, timers_, std::move(options));
    });
}

std::shared_ptr<IServerDiscoveryService> LauncherServices::ServerDiscovery() {
    return Once(mutex_, serverDiscovery_, [this] {
        if (!options_.IsAllowedServer) {
            throw InvalidOperationError("Server discovery needs the allow-list of game update servers.");
        }
        ServerDiscoveryOptions options;
        options.Http = options_.Http;
        options.Origin = &origin_;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.CachePath = configuration_.GetServerListCachePath(DataRoot());
        options.ApplyEndpoints = [this](auto minimumVersion, auto websiteUrl, auto newsUrl, auto dhtNodes,
                                        auto registerUrl) {
            configuration_.ApplyDiscoveredEndpoints(std::move(minimumVersion), std::move(websiteUrl),
                                                    std::move(newsUrl), std::move(dhtNodes),
                                                    std::move(registerUrl));
        };
        return std::make_shared<ServerDiscoveryService>(Settings(), options_.IsAllowedServer, clock_, timers_,
                                                        std::move(options));
    });
}

std::shared_ptr<IServerStatusService> LauncherServices::ServerStatus() {
    return Once(mutex_, serverStatus_,
                [this] { return std::make_shared<ServerStatusService>(clock_, nameLookups_); });
}

std::shared_ptr<IErrorReportTransport> LauncherServices::ErrorReportTransport() {
    return Once(mutex_, errorReportTransport_, [this] {
        return std::make_shared<HttpErrorReportTransport>(origin_, AppConfiguration::LauncherVersion(),
                                                          std::make_shared<CurlHttpHandler>(options_.Http),
                                                          timers_);
    });
}

std::shared_ptr<ErrorReportingService> LauncherServices::ErrorReporting() {
    return Once(mutex_, errorReporting_, [this] {
        ErrorReportingService::Options options;
        options.Endpoint = AppConfiguration::ErrorReportUrl();
        options.LauncherVersion = AppConfiguration::LauncherVersion();
        options.LimitsFile = DataRoot() / ".cache" / ErrorReportingService::LimitsFileName;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        return std::make_shared<ErrorReportingService>(ErrorReportTransport(), clock_, pool_,
                                                       std::move(options));
    });
}

std::shared_ptr<PckContentKeyStore> LauncherServices::ContentKeys() {
    return Once(mutex_, contentKeys_, [this] {
        return std::make_shared<PckContentKeyStore>(PckContentKeyStore::PathIn(DataRoot()));
    });
}

std::shared_ptr<Quenda::Data::Pck::PckArchiveService> LauncherServices::PckArchives() {
    return Once(mutex_, pckArchives_, [this] {
        // The write log reports the digests of every archive written: taken while it is committed.
        Quenda::Data::Pck::PckStreamSaveOptions writer;
        writer.DigestWrittenFiles = true;
        return std::make_shared<Quenda::Data::Pck::PckArchiveService>(
            PckContentKeyStore::ProviderOf(ContentKeys()), writer);
    });
}

std::shared_ptr<IPckPatchService> LauncherServices::PckPatches() {
    return Once(mutex_, pckPatches_, [this] {
        return std::make_shared<PckPatchService>(PckArchives(), clock_,
                                                 PckContentKeyStore::ProviderOf(ContentKeys()),
                                                 AppConfiguration::LauncherVersion());
    });
}

std::shared_ptr<OncePerInterval> LauncherServices::OncePerIntervalMarks() {
    return Once(mutex_, oncePerInterval_, [this] {
        return std::make_shared<OncePerInterval>(DataRoot() / ".cache" / OncePerInterval::FileName, clock_);
    });
}

std::shared_ptr<IGameInstallationStateService> LauncherServices::GameInstallationStates() {
    return Once(mutex_, gameInstallationStates_, [this] {
        auto migrations = std::make_shared<GameInstallationMigrationService>(
            std::vector<std::shared_ptr<IGameInstallationMigration>>{
                std::make_shared<LegacyPckTransactionFileMigration>(),
                std::make_shared<LegacyVersionToManifestMigration>()});
        return std::make_shared<GameInstallationStateService>(
            Settings(), std::move(migrations), std::make_shared<GameClientDefaultPresetsService>(),
            [this] { return configuration_.ActiveProfile(); }, clock_);
    });
}

std::shared_ptr<IHashService> LauncherServices::Hashes() {
    return Once(mutex_, hashes_, [] { return std::make_shared<HashService>(); });
}

std::shared_ptr<GameUpdateService> LauncherServices::GameUpdates() {
    return Once(mutex_, gameUpdates_, [this] {
        GameUpdateServiceOptions options;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.LauncherVersion = AppConfiguration::LauncherVersion();
        options.Stats = &stats_;
        payloadFetchPool_ = std::make_unique<ThreadPool>(GameUpdateService::PayloadFetchParallelism);
        return std::make_shared<GameUpdateService>(Downloads(), Hashes(), PckPatches(),
                                                   PckContentKeyStore::ProviderOf(ContentKeys()), Settings(),
                                                   clock_, *payloadFetchPool_, std::move(options));
    });
}

std::shared_ptr<IGameInstallationWorkflowService> LauncherServices::GameInstallationWorkflow() {
    return Once(mutex_, gameInstallationWorkflow_, [this] {
        GameInstallationWorkflowOptions options;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.ServerSelection = ServerSelection();
        options.CreateGameShortcuts = options_.CreateGameShortcuts;
        return std::make_shared<GameInstallationWorkflowService>(
            GameUpdates(), GameUpdates(), GameInstallationStates(), Settings(), clock_, std::move(options));
    });
}

std::shared_ptr<IGameIntegrityService> LauncherServices::GameIntegrity() {
    return GameUpdates();
}

std::shared_ptr<IAccountService> LauncherServices::Accounts() {
    return Once(mutex_, accounts_, [this] {
        return std::make_shared<AccountService>(DataRoot(), std::make_shared<UserSecretProtector>(), clock_);
    });
}

std::shared_ptr<SavedAccountVault> LauncherServices::SavedAccounts() {
    return Once(mutex_, savedAccounts_, [this] {
        return std::make_shared<SavedAccountVault>(
            DataRoot(), std::make_shared<UserSecretProtector>(std::string(SavedAccountVault::Entropy)),
            clock_);
    });
}

std::shared_ptr<DeviceFingerprintService> LauncherServices::DeviceFingerprint() {
    return Once(mutex_, deviceFingerprint_, [this] {
        return std::make_shared<DeviceFingerprintService>(DeviceFingerprintService::CachePath(DataRoot()));
    });
}

std::shared_ptr<GameRouteService> LauncherServices::GameRoutes() {
    return Once(mutex_, gameRoutes_, [this] {
        return std::make_shared<GameRouteService>(GameRouteService::CachePath(DataRoot()),
                                                  DeviceFingerprint(), clock_);
    });
}

std::shared_ptr<ServerSelectionService> LauncherServices::ServerSelection() {
    return Once(mutex_, serverSelection_, [this] {
        return std::make_shared<ServerSelectionService>(clock_, [this] { return origin_.IsMirrorActive(); });
    });
}

std::shared_ptr<GameLaunchBootstrapService> LauncherServices::GameLaunchBootstrap() {
    return Once(mutex_, gameLaunchBootstrap_, [this] {
        GameLaunchBootstrapService::Options options;
        options.Devices = DeviceFingerprint();
        options.InstallationId = [root = DataRoot()] {
            try {
                return LauncherInstallId::ReadOrCreate(root);
            } catch (const std::exception& failure) {
                Logger::Debug(std::string("Launcher install id unavailable: ") + failure.what());
                return std::string();
            }
        };
        options.LauncherExecutable = Platform::CurrentExecutablePath();
        options.LauncherVersion = AppConfiguration::LauncherVersion();
        return std::make_shared<GameLaunchBootstrapService>(clock_, timers_, std::move(options));
    });
}

std::shared_ptr<LauncherVersionDiscovery> LauncherServices::LauncherVersions() {
    return Once(mutex_, launcherVersions_, [this] {
        LauncherVersionDiscoveryOptions options;
        options.DevChannelBase = std::string(ServiceSiteBaseUrl);
        options.ReleaseBase = std::string(ServiceSiteBaseUrl);
        options.ExecutablePath = Platform::CurrentExecutablePath();
        if (options.ExecutablePath.empty()) {
            options.ExecutablePath = LauncherUserDataPaths::LauncherDirectory() / "tarnesk.exe";
        }
        options.Identity =
            LauncherIdentity::Read(TARNESK_LAUNCHER_VERSION, options.ExecutablePath.parent_path());
        options.ManifestRootFile = DataRoot() / ".cache" / "launcher-manifest-root.txt";
        return std::make_shared<LauncherVersionDiscovery>(*Downloads(), *Settings(), clock_,
                                                          std::move(options));
    });
}

std::shared_ptr<LauncherUpdateInstaller> LauncherServices::LauncherUpdates() {
    return Once(mutex_, launcherUpdates_, [this] {
        const std::string site(ServiceSiteBaseUrl);
        auto discovery = LauncherVersions();
        const auto cache = DataRoot() / ".cache";
        auto coordinator =
            std::make_shared<ChunkDownloadCoordinator>(4, 262144, cache / "data", stats_, clock_);
        CdnChunkSourceOptions cdn;
        cdn.Http = options_.Http;
        cdn.Origin = &origin_;
        LauncherVersionDiscovery* versions = discovery.get();
        coordinator->AddSource(std::make_shared<CdnChunkSource>(
            "LauncherCDN", [site] { return site + "/launcher"; },
            [site, versions] {
                return site + "/launcher/" +
                       (versions->UpdateChannel() == "dev" ? "version-dev.txt" : "version.txt");
            },
            30, 3, clock_, timers_, cdn));

        CurlHandlerOptions http = options_.Http;
        http.AutomaticDecompression = false;  // chunks are hashed as stored
        auto originClient = CreateOriginHttpClient(origin_, std::make_shared<CurlHttpHandler>(http), timers_);
        originClient->Timeout = HttpClient::InfiniteTimeout;  // each request runs under its own deadline
        return std::make_shared<LauncherUpdateInstaller>(
            std::move(discovery), std::move(coordinator), std::move(originClient),
            std::make_shared<Platform::ProcessStarter>(), site, cache / "data", clock_);
    });
}

std::shared_ptr<ILauncherAnalyticsService> LauncherServices::Analytics() {
    return Once(mutex_, analytics_, [this] {
        LauncherAnalyticsServiceOptions options;
        options.InnerHandler = std::make_shared<CurlHttpHandler>(options_.Http);
        return std::make_shared<LauncherAnalyticsService>(
            DataRoot() / "analytics", AppConfiguration::LauncherVersion(), nullptr, origin_, clock_, pool_,
            timers_, std::move(options));
    });
}

}  // namespace QuendaLauncher
