/*
 * Builds the launcher's object graph: LauncherServices holds long-lived state such as the timers,
 * the origin and the configuration, and a registry of factories creates the services over it on
 * demand. The constructor only registers; the first request of a service runs its factory, which
 * calls the accessors further down and so pulls in its dependencies first. Many factories capture
 * this or pass references to members, so the services must not outlive the LauncherServices
 * object. Two factories that needed each other could never finish, so the dependencies have to
 * stay free of cycles.
 */
#include "QuendaLauncher/LauncherServices.h"

#include <cstdlib>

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
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Install/GameInstallationMigrationService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/Services/Install/GameUninstaller.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "QuendaLauncher/Services/Install/LegacyPckTransactionFileMigration.h"
#include "QuendaLauncher/Services/Install/LegacyVersionToManifestMigration.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Launch/GameClientStart.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Servers/GameRouteService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Settings/StartupService.h"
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

LauncherServices::Options LauncherServices::ProductionOptions() {
    Options options;
    options.Origin.StateFile = OriginState::GetStateFilePath();
    // The one place the process environment's CA bundle is read; every handler gets it from here.
    options.Http.CaBundle = CaBundleFromEnvironment([](const char* name) { return std::getenv(name); });
    // The server discovery factory throws when this hook is missing, so options put together by
    // hand need it too if discovery is used.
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

// The returned function asks for the channel on each call, so a channel change shows in the next
// URL. Only the exact text "dev" selects the development file: site S gives
// S/launcher/version-dev.txt, and any other channel gives S/launcher/version.txt. The function
// owns its copy of site but holds versions by reference, so versions must outlive it.
std::function<std::string()> LauncherServices::LauncherVersionFileUrl(
    std::string site, const LauncherVersionDiscovery& versions) {
    return [site = std::move(site), &versions] {
        return site + "/launcher/" + (versions.UpdateChannel() == "dev" ? "version-dev.txt" : "version.txt");
    };
}

// timers_ is built over clock_, and origin_ over both and options_.Origin, so the members must be
// declared in this order: C++ initialises them by declaration, not by this list.
LauncherServices::LauncherServices(IClock& clock, Options options)
    : options_(std::move(options)),
      clock_(clock),
      timers_(clock_),
      origin_(clock_, timers_, options_.Origin) {
    // Set before any factory can copy options_.Http, so that everything built from those options
    // shares one set of event loops. A value passed in by the caller is replaced.
    options_.Http.EventLoops = std::make_shared<CurlEventLoops>();
    // No service is created yet; a missing option or an unavailable data folder shows up at the
    // first request that needs it.
    RegisterServices();
}

// A destructor's body runs before any member is destroyed, so Dispose releases the services while
// the timers, the origin and the payload fetch pool still exist.
LauncherServices::~LauncherServices() {
    // The services go before the state and the threads they were built over.
    registry_.Dispose();
}

// Settles the data folder on the first call and keeps it. The lock covers both the check and the
// assignment, so two threads cannot write the path at once. The returned reference stays usable
// after the lock is released because a non-empty dataRoot_ is not assigned again. When GetRoot
// throws, the path stays empty and the next call tries again.
const std::filesystem::path& LauncherServices::DataRoot() {
    std::lock_guard lock(dataRootMutex_);
    if (dataRoot_.empty()) {
        dataRoot_ = !options_.DataRoot.empty()
                        ? options_.DataRoot
                        : LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory());
    }
    return dataRoot_;
}

// Each factory runs on the first request of its service and asks for the services it is built
// over; a registration that is answered by another's instance says so.
void LauncherServices::RegisterServices() {
    ServiceRegistry& r = registry_;

    // Telemetry: error reports, marks of once-per-interval actions, analytics.
    r.AddSingle<IErrorReportTransport, HttpErrorReportTransport>([this](ServiceRegistry&) {
        // Error reports and analytics each get a CurlHttpHandler of their own, but both copy
        // options_.Http and with it the same event loops and CA bundle.
        return std::make_shared<HttpErrorReportTransport>(origin_, AppConfiguration::LauncherVersion(),
                                                          std::make_shared<CurlHttpHandler>(options_.Http),
                                                          timers_);
    });
    // Registered under its concrete type so that ErrorReporting() can return the class itself; the
    // alias below answers the interface with the same instance. The later pairs of registration
    // and alias work the same way.
    r.AddSingle<ErrorReportingService>([this](ServiceRegistry&) {
        ErrorReportingService::Options options;
        options.Endpoint = AppConfiguration::ErrorReportUrl();
        options.LauncherVersion = AppConfiguration::LauncherVersion();
        options.LimitsFile = DataRoot() / ".cache" / ErrorReportingService::LimitsFileName;
        // A function rather than a value, so the service gets the profile active at the time of
        // the call, not the one at creation. Other services that depend on the profile receive the
        // same callback.
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        return std::make_shared<ErrorReportingService>(ErrorReportTransport(), clock_, pool_,
                                                       std::move(options));
    });
    r.AddAlias<IErrorReportingService, ErrorReportingService>();
    r.AddSingle<OncePerInterval>([this](ServiceRegistry&) {
        return std::make_shared<OncePerInterval>(DataRoot() / ".cache" / OncePerInterval::FileName, clock_);
    });
    r.AddSingle<ILauncherAnalyticsService, LauncherAnalyticsService>([this](ServiceRegistry&) {
        LauncherAnalyticsServiceOptions options;
        options.InnerHandler = std::make_shared<CurlHttpHandler>(options_.Http);
        return std::make_shared<LauncherAnalyticsService>(
            DataRoot() / "analytics", AppConfiguration::LauncherVersion(), nullptr, origin_, clock_, pool_,
            timers_, std::move(options));
    });

    // Game archives.
    r.AddSingle<PckContentKeyStore>([this](ServiceRegistry&) {
        // This one store supplies the content keys for the archive service, the patch service and
        // the game update engine, each through a provider made from it.
        return std::make_shared<PckContentKeyStore>(PckContentKeyStore::PathIn(DataRoot()));
    });
    r.AddSingle<Quenda::Data::Pck::PckArchiveService>([this](ServiceRegistry&) {
        // The write log reports the digests of every archive written: taken while it is committed.
        Quenda::Data::Pck::PckStreamSaveOptions writer;
        writer.DigestWrittenFiles = true;
        return std::make_shared<Quenda::Data::Pck::PckArchiveService>(
            PckContentKeyStore::ProviderOf(ContentKeys()), writer);
    });
    r.AddSingle<IPckPatchService, PckPatchService>([this](ServiceRegistry&) {
        return std::make_shared<PckPatchService>(PckArchives(), clock_,
                                                 PckContentKeyStore::ProviderOf(ContentKeys()),
                                                 AppConfiguration::LauncherVersion());
    });

    // Settings and the start-on-boot switch.
    r.AddSingle<ISettingsService, SettingsService>([this](ServiceRegistry&) {
        return std::make_shared<SettingsService>(
            DataRoot(), SettingsMigrationService::CreateDefault(), options_.InstallLocation,
            [this] { return configuration_.ActiveProfile(); }, clock_);
    });
    r.AddSingle<IStartupService, StartupService>(
        [](ServiceRegistry&) { return std::make_shared<StartupService>(); });

    // The game installation: its migrations (archive journal names, then the legacy version file,
    // both handed over in this order), the client's default character presets, its state and the
    // first installation.
    r.AddSingle<IGameInstallationMigration, LegacyPckTransactionFileMigration>(
        [](ServiceRegistry&) { return std::make_shared<LegacyPckTransactionFileMigration>(); });
    r.AddSingle<IGameInstallationMigration, LegacyVersionToManifestMigration>(
        [](ServiceRegistry&) { return std::make_shared<LegacyVersionToManifestMigration>(); });
    r.AddSingle<IGameInstallationMigrationService, GameInstallationMigrationService>(
        [](ServiceRegistry& registry) {
            // Two registrations share this interface, so GetAll is needed to receive both. A
            // further migration is added by another AddSingle, placed where it belongs in the
            // order.
            return std::make_shared<GameInstallationMigrationService>(
                registry.GetAll<IGameInstallationMigration>());
        });
    r.AddSingle<IGameClientDefaultPresetsService, GameClientDefaultPresetsService>(
        [](ServiceRegistry&) { return std::make_shared<GameClientDefaultPresetsService>(); });
    r.AddSingle<IGameInstallationStateService, GameInstallationStateService>(
        [this](ServiceRegistry& registry) {
            return std::make_shared<GameInstallationStateService>(
                Settings(), registry.Get<IGameInstallationMigrationService>(),
                registry.Get<IGameClientDefaultPresetsService>(),
                [this] { return configuration_.ActiveProfile(); }, clock_);
        });
    r.AddSingle<IGameInstallationWorkflowService, GameInstallationWorkflowService>([this](ServiceRegistry&) {
        GameInstallationWorkflowOptions options;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.ServerSelection = ServerSelection();
        options.CreateGameShortcuts = options_.CreateGameShortcuts;
        // GameUpdates() is passed twice because the one engine fills two of the constructor's
        // parameters.
        return std::make_shared<GameInstallationWorkflowService>(
            GameUpdates(), GameUpdates(), GameInstallationStates(), Settings(), clock_, std::move(options));
    });
    r.AddSingle<GameUninstaller>([this](ServiceRegistry&) {
        // The lambda holds a share of the update engine, which therefore lives at least as long as
        // the uninstaller. It asks for the manifest of the installed version, not of the newest
        // one, and passes the caller's stop token on.
        return std::make_shared<GameUninstaller>(
            [updates = GameUpdates()](const GameManifest& installed, std::stop_token token) {
                return updates->GetManifest(installed.version, std::move(token));
            });
    });

    // HTTP: server discovery, downloads, the game server's status.
    r.AddSingle<IServerDiscoveryService, ServerDiscoveryService>([this](ServiceRegistry&) {
        // The factory runs only when discovery is first requested, so a missing allow-list is
        // reported then and not at start-up. Without the check the empty hook would reach the
        // service and fail only when called.
        if (!options_.IsAllowedServer) {
            throw InvalidOperationError("Server discovery needs the allow-list of game update servers.");
        }
        ServerDiscoveryOptions options;
        options.Http = options_.Http;
        options.Origin = &origin_;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.CachePath = configuration_.GetServerListCachePath(DataRoot());
        // Discovery hands back what it learned through this function instead of holding the
        // configuration itself. The arguments arrive by value and are moved on, as nothing here
        // needs them afterwards.
        options.ApplyEndpoints = [this](auto minimumVersion, auto websiteUrl, auto newsUrl, auto dhtNodes,
                                        auto registerUrl) {
            configuration_.ApplyDiscoveredEndpoints(std::move(minimumVersion), std::move(websiteUrl),
                                                    std::move(newsUrl), std::move(dhtNodes),
                                                    std::move(registerUrl));
        };
        return std::make_shared<ServerDiscoveryService>(Settings(), options_.IsAllowedServer, clock_, timers_,
                                                        std::move(options));
    });
    r.AddSingle<DownloadService>([this](ServiceRegistry&) {
        DownloadServiceOptions options;
        options.Http = options_.Http;
        options.Origin = &origin_;
        return std::make_shared<DownloadService>(clock_, timers_, std::move(options));
    });
    r.AddAlias<IDownloadService, DownloadService>();
    r.AddSingle<IServerStatusService, ServerStatusService>(
        [this](ServiceRegistry&) { return std::make_shared<ServerStatusService>(clock_, nameLookups_); });

    // The launcher's self-update.
    r.AddSingle<LauncherVersionDiscovery>([this](ServiceRegistry&) {
        LauncherVersionDiscoveryOptions options;
        options.DevChannelBase = std::string(ServiceSiteBaseUrl);
        options.ReleaseBase = std::string(ServiceSiteBaseUrl);
        options.ExecutablePath = Platform::CurrentExecutablePath();
        // The identity below is read from the executable's folder, and an empty path has no
        // folder; the fallback supplies one in the launcher's directory.
        if (options.ExecutablePath.empty()) {
            options.ExecutablePath = LauncherUserDataPaths::LauncherDirectory() / "tarnesk.exe";
        }
        options.Identity =
            LauncherIdentity::Read(TARNESK_LAUNCHER_VERSION, options.ExecutablePath.parent_path());
        options.ManifestRootFile = DataRoot() / ".cache" / "launcher-manifest-root.txt";
        return std::make_shared<LauncherVersionDiscovery>(*Downloads(), *Settings(), clock_,
                                                          std::move(options));
    });
    r.AddSingle<LauncherUpdateInstaller>([this](ServiceRegistry&) {
        const std::string site(ServiceSiteBaseUrl);
        // The version-file function below takes a reference to *discovery, so the pointer must not
        // be moved from before that. It goes into the installer at the end, together with the
        // coordinator whose source uses the function.
        auto discovery = LauncherVersions();
        const auto cache = DataRoot() / ".cache";
        auto coordinator =
            std::make_shared<ChunkDownloadCoordinator>(4, 262144, cache / "data", stats_, clock_);
        CdnChunkSourceOptions cdn;
        cdn.Http = options_.Http;
        cdn.Origin = &origin_;
        // Both functions build on the same site value: for site S the base is S/launcher, and the
        // version file lies directly in it.
        coordinator->AddSource(std::make_shared<CdnChunkSource>(
            "LauncherCDN", [site] { return site + "/launcher"; }, LauncherVersionFileUrl(site, *discovery),
            30, 3, clock_, timers_, cdn));

        // A copy, so that the changed setting stays with this one handler and options_.Http keeps
        // its value for the others.
        CurlHandlerOptions http = options_.Http;
        http.AutomaticDecompression = false;  // chunks are hashed as stored
        auto originClient = CreateOriginHttpClient(origin_, std::make_shared<CurlHttpHandler>(http), timers_);
        originClient->Timeout = HttpClient::InfiniteTimeout;  // each request runs under its own deadline
        return std::make_shared<LauncherUpdateInstaller>(
            std::move(discovery), std::move(coordinator), std::move(originClient),
            std::make_shared<Platform::ProcessStarter>(), site, cache / "data", clock_, options_.ExitProcess);
    });
    r.AddAlias<ILauncherUpdateService, LauncherUpdateInstaller>();

    // The game update engine, one object for the updates, the installed version and the
    // integrity checks.
    r.AddSingle<IHashService, HashService>([](ServiceRegistry&) { return std::make_shared<HashService>(); });
    r.AddSingle<GameUpdateService>([this](ServiceRegistry&) {
        GameUpdateServiceOptions options;
        options.ActiveProfile = [this] { return configuration_.ActiveProfile(); };
        options.LauncherVersion = AppConfiguration::LauncherVersion();
        options.Stats = &stats_;
        // The engine receives the pool by reference, so LauncherServices owns it and must keep it
        // until the engine is gone. Creating it here means that the pool exists only once the
        // engine is needed. Running this factory a second time would destroy the pool the first
        // engine still uses.
        payloadFetchPool_ = std::make_unique<ThreadPool>(GameUpdateService::PayloadFetchParallelism);
        return std::make_shared<GameUpdateService>(Downloads(), Hashes(), PckPatches(),
                                                   PckContentKeyStore::ProviderOf(ContentKeys()), Settings(),
                                                   clock_, *payloadFetchPool_, std::move(options));
    });
    // Whichever of the three interfaces is requested, the answer is the same GameUpdateService, so
    // updates, version queries and integrity checks share its state.
    r.AddAlias<IGameUpdateService, GameUpdateService>();
    r.AddAlias<IGameVersionService, GameUpdateService>();
    r.AddAlias<IGameIntegrityService, GameUpdateService>();
    // The guild-icon atlas of the client's surfaces archive, from the site, with its state in
    // the active profile's verify folder.
    r.AddSingle<IGuildIconService, GuildIconService>([this](ServiceRegistry&) {
        GuildIconServiceOptions options;
        options.SiteUrl = std::string(ServiceSiteBaseUrl);
        options.SiteFeaturesEnabled = AppConfiguration::SiteFeaturesEnabled;
        options.StateFolder = [this] { return configuration_.ActiveProfile().GetVerifyDirectory(); };
        return std::make_shared<GuildIconService>(Downloads(), PckPatches(), timers_, std::move(options));
    });

    // Accounts and the game's launch: the legacy account store and the saved-account vault (each
    // protecting its passwords with the user's data protection), the device id, the launch's game
    // server route, the client's server selection and the launch bootstrap.
    r.AddSingle<IAccountService, AccountService>([this](ServiceRegistry&) {
        return std::make_shared<AccountService>(DataRoot(), std::make_shared<UserSecretProtector>(), clock_);
    });
    r.AddSingle<SavedAccountVault>([this](ServiceRegistry&) {
        // The vault's protector is built with the vault's own entropy, the account service's
        // without one. Data protection opens a secret only with the entropy it was sealed with, so
        // the constant has to stay the same for stored passwords to remain readable.
        return std::make_shared<SavedAccountVault>(
            DataRoot(), std::make_shared<UserSecretProtector>(std::string(SavedAccountVault::Entropy)),
            clock_);
    });
    r.AddAlias<ISavedAccountVault, SavedAccountVault>();
    r.AddSingle<DeviceFingerprintService>([this](ServiceRegistry&) {
        return std::make_shared<DeviceFingerprintService>(DeviceFingerprintService::CachePath(DataRoot()));
    });
    r.AddAlias<IDeviceFingerprintService, DeviceFingerprintService>();
    r.AddSingle<GameRouteService>([this](ServiceRegistry&) {
        return std::make_shared<GameRouteService>(GameRouteService::CachePath(DataRoot()),
                                                  DeviceFingerprint(), clock_);
    });
    r.AddAlias<IGameRouteService, GameRouteService>();
    r.AddSingle<ServerSelectionService>([this](ServiceRegistry&) {
        // Asks origin_ at the time of the call, so the selection follows a change of the mirror
        // state after the service was created.
        return std::make_shared<ServerSelectionService>(clock_, [this] { return origin_.IsMirrorActive(); });
    });
    r.AddAlias<IServerSelectionService, ServerSelectionService>();
    r.AddSingle<GameLaunchBootstrapService>([this](ServiceRegistry&) {
        GameLaunchBootstrapService::Options options;
        options.Devices = DeviceFingerprint();
        // The lambda keeps its own copy of the data folder's path. A failure to read or create the
        // id is logged and becomes an empty string, so the caller gets no std::exception from it
        // and has to accept an empty id.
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
    r.AddAlias<IGameLaunchBootstrapService, GameLaunchBootstrapService>();
    r.AddSingle<GameClientStarter>([](ServiceRegistry&) {
        // getenv needs a null-terminated name, which a string_view does not promise, hence the
        // temporary string. It returns null for an unset variable, and a std::string must not be
        // built from null; unset and empty therefore both come out as "". The values are read
        // once, when the starter is created, so later changes to the environment are not seen.
        const auto variable = [](std::string_view name) {
            const char* value = std::getenv(std::string(name).c_str());
            return std::string(value ? value : "");
        };
        return std::make_shared<GameClientStarter>(std::make_shared<Platform::ProcessStarter>(),
                                                   variable(GameClientRunner::EnvironmentVariable),
                                                   variable("PATH"));
    });
}

// Like the accessors after it, this asks the registry on each call and stores nothing itself. The
// first call runs the factory, so it can throw whatever the factory or DataRoot() throws.
std::shared_ptr<ISettingsService> LauncherServices::Settings() {
    return registry_.Get<ISettingsService>();
}

std::shared_ptr<DownloadService> LauncherServices::Downloads() {
    return registry_.Get<DownloadService>();
}

std::shared_ptr<IServerDiscoveryService> LauncherServices::ServerDiscovery() {
    return registry_.Get<IServerDiscoveryService>();
}

std::shared_ptr<IServerStatusService> LauncherServices::ServerStatus() {
    return registry_.Get<IServerStatusService>();
}

std::shared_ptr<IErrorReportTransport> LauncherServices::ErrorReportTransport() {
    return registry_.Get<IErrorReportTransport>();
}

std::shared_ptr<ErrorReportingService> LauncherServices::ErrorReporting() {
    return registry_.Get<ErrorReportingService>();
}

std::shared_ptr<PckContentKeyStore> LauncherServices::ContentKeys() {
    return registry_.Get<PckContentKeyStore>();
}

std::shared_ptr<Quenda::Data::Pck::PckArchiveService> LauncherServices::PckArchives() {
    return registry_.Get<Quenda::Data::Pck::PckArchiveService>();
}

// The game update engine and the guild icons both take this service, so their archive patches go
// through one object.
std::shared_ptr<IPckPatchService> LauncherServices::PckPatches() {
    return registry_.Get<IPckPatchService>();
}

std::shared_ptr<OncePerInterval> LauncherServices::OncePerIntervalMarks() {
    return registry_.Get<OncePerInterval>();
}

std::shared_ptr<IGameInstallationStateService> LauncherServices::GameInstallationStates() {
    return registry_.Get<IGameInstallationStateService>();
}

std::shared_ptr<IHashService> LauncherServices::Hashes() {
    return registry_.Get<IHashService>();
}

// Returns the engine under its concrete type; the first call also creates the payload fetch pool.
std::shared_ptr<GameUpdateService> LauncherServices::GameUpdates() {
    return registry_.Get<GameUpdateService>();
}

// A first request can build a large part of the graph: server selection comes first, then the
// update engine, the installation states and the settings, with downloads, hashes, patches and
// content keys behind the engine.
std::shared_ptr<IGameInstallationWorkflowService> LauncherServices::GameInstallationWorkflow() {
    return registry_.Get<IGameInstallationWorkflowService>();
}

// Creating the uninstaller also creates the update engine, because the factory captures the engine
// at once and not at the first uninstall.
std::shared_ptr<GameUninstaller> LauncherServices::GameUninstalls() {
    return registry_.Get<GameUninstaller>();
}

std::shared_ptr<IGuildIconService> LauncherServices::GuildIcons() {
    return registry_.Get<IGuildIconService>();
}

std::shared_ptr<IGameIntegrityService> LauncherServices::GameIntegrity() {
    return registry_.Get<IGameIntegrityService>();
}

std::shared_ptr<IAccountService> LauncherServices::Accounts() {
    return registry_.Get<IAccountService>();
}

std::shared_ptr<SavedAccountVault> LauncherServices::SavedAccounts() {
    return registry_.Get<SavedAccountVault>();
}

// The route service and the launch bootstrap both receive this instance, so they work from the
// same device id.
std::shared_ptr<DeviceFingerprintService> LauncherServices::DeviceFingerprint() {
    return registry_.Get<DeviceFingerprintService>();
}

std::shared_ptr<GameRouteService> LauncherServices::GameRoutes() {
    return registry_.Get<GameRouteService>();
}

std::shared_ptr<ServerSelectionService> LauncherServices::ServerSelection() {
    return registry_.Get<ServerSelectionService>();
}

std::shared_ptr<GameLaunchBootstrapService> LauncherServices::GameLaunchBootstrap() {
    return registry_.Get<GameLaunchBootstrapService>();
}

std::shared_ptr<GameClientStarter> LauncherServices::GameClientStarts() {
    return registry_.Get<GameClientStarter>();
}

// The update installer's version-file function holds a plain reference to this object, so it must
// not be replaced while the installer lives.
std::shared_ptr<LauncherVersionDiscovery> LauncherServices::LauncherVersions() {
    return registry_.Get<LauncherVersionDiscovery>();
}

std::shared_ptr<LauncherUpdateInstaller> LauncherServices::LauncherUpdates() {
    return registry_.Get<LauncherUpdateInstaller>();
}

// Does not look at AppConfiguration::TelemetryEnabled; a caller that depends on the switch tests
// it first, as ComposeGameInstallServices does.
std::shared_ptr<ILauncherAnalyticsService> LauncherServices::Analytics() {
    return registry_.Get<ILauncherAnalyticsService>();
}

// The factory behind this uses neither DataRoot() nor another service, so it works even when the
// data folder is unavailable.
std::shared_ptr<IStartupService> LauncherServices::Startup() {
    return registry_.Get<IStartupService>();
}

}  // namespace QuendaLauncher
