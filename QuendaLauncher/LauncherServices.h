#pragma once
// The composition root: owns the process-wide state (the service configuration, the origin
// state, the session traffic counters and the HTTP options) and the process's threads (one
// thread pool, one timer queue and the HTTP event loops that every libcurl handler of the
// services posts its transfers to), and registers the launcher's services over them in its one
// service registry: each is built once, when first asked for, with the clock, that state and
// those threads handed through its constructor, and disposed, the latest built first, when the
// root goes. Building a service starts no thread of its own. Program and App hold the one
// instance of the process; tests make their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/LauncherActivity.h"
#include "QuendaLauncher/ServiceRegistry.h"
#include "QuendaLauncher/Services/Http/Client/CurlEventLoops.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerDiscoveryService.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

class DownloadService;
class GameUpdateService;
class IGameIntegrityService;
class IGuildIconService;
class ErrorReportingService;
class IPckPatchService;
class PckContentKeyStore;
class IHashService;
class IErrorReportTransport;
class IServerStatusService;
class ISettingsService;
class IGameInstallationStateService;
class OncePerInterval;
class IAccountService;
class SavedAccountVault;
class DeviceFingerprintService;
class GameRouteService;
class ServerSelectionService;
class GameClientStarter;
class GameLaunchBootstrapService;
class LauncherVersionDiscovery;
class LauncherUpdateInstaller;
class IGameInstallationWorkflowService;
class GameUninstaller;
class ILauncherAnalyticsService;
class IStartupService;
class IGuildIconService;

class LauncherServices {
public:
    struct Options {
        // The origin state's settings; no state file unless one is given.
        OriginState::Settings Origin;
        // What every libcurl handler the services make starts from; the root puts its own event
        // loops in.
        CurlHandlerOptions Http;
        // The per-installation data folder; the launcher's own when empty.
        std::filesystem::path DataRoot;
        // The allow-list of game update servers that server discovery applies.
        AllowedServerCheck IsAllowedServer;
        // How the settings normalise and record the game folder; unset parts do nothing.
        GameInstallLocation InstallLocation;
        // Makes the launcher's shortcuts once a game installation is recorded; none: no shortcuts.
        std::function<void(const std::string& launcherExecutable, const std::string& profileName)>
            CreateGameShortcuts;
        // Ends the launcher once the updater has been handed its files, from whatever thread the
        // hand-over ran on; std::exit when empty.
        std::function<void(int exitCode)> ExitProcess;
    };

    // The launcher's own: the origin state file in the user's local application data, and the
    // game folder normalised and remembered through the installation's registry values.
    static Options ProductionOptions();

    // The address of the launcher's served version text on the update channel that the settings
    // hold at the moment of each call ("version-dev.txt" on "dev", else "version.txt"); versions
    // outlives it.
    static std::function<std::string()> LauncherVersionFileUrl(std::string site,
                                                               const LauncherVersionDiscovery& versions);

    // Every service waits, stamps and expires on clock, which outlives the root. Default options:
    // no origin state file, the launcher's own data folder.
    explicit LauncherServices(IClock& clock, Options options = {});
    ~LauncherServices();
    LauncherServices(const LauncherServices&) = delete;
    LauncherServices& operator=(const LauncherServices&) = delete;

    AppConfiguration& Configuration() { return configuration_; }
    OriginState& Origin() { return origin_; }
    SessionStats& Stats() { return stats_; }
    // What the main view publishes for the background services.
    LauncherActivity& Activity() { return activity_; }
    // With the root's event loops.
    const CurlHandlerOptions& HttpOptions() const { return options_.Http; }
    // What makes the launcher's shortcuts once a game is installed; none: no shortcuts.
    const std::function<void(const std::string&, const std::string&)>& GameShortcuts() const {
        return options_.CreateGameShortcuts;
    }
    IClock& Clock() const { return clock_; }
    // The pool of the services' background work and the queue of their timers (on Clock).
    ThreadPool& Pool() { return pool_; }
    TimerQueue& Timers() { return timers_; }
    const std::filesystem::path& DataRoot();

    // Where the services below are registered; the start-up sequence and the view models' own
    // composition take theirs from it, windows never see it.
    ServiceRegistry& Registry() { return registry_; }

    std::shared_ptr<ISettingsService> Settings();
    std::shared_ptr<DownloadService> Downloads();
    // InvalidOperationError when the options give no allow-list.
    std::shared_ptr<IServerDiscoveryService> ServerDiscovery();
    std::shared_ptr<IServerStatusService> ServerStatus();
    std::shared_ptr<IErrorReportTransport> ErrorReportTransport();
    std::shared_ptr<ErrorReportingService> ErrorReporting();
    // The content keys of encrypted archives that the deployment stored in the data folder
    // ("content-keys.dat", in the user's data protection); PckArchives, PckPatches and GameUpdates
    // ask it for keys.
    std::shared_ptr<PckContentKeyStore> ContentKeys();
    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> PckArchives();
    // Over PckArchives, stamping its write log with the launcher's version.
    std::shared_ptr<IPckPatchService> PckPatches();
    // The marks of actions done at most once per interval, in the data folder's cache.
    std::shared_ptr<OncePerInterval> OncePerIntervalMarks();
    // Over Settings, the installation migrations (archive journal names, then the legacy version
    // file) and the client's default character presets.
    std::shared_ptr<IGameInstallationStateService> GameInstallationStates();
    std::shared_ptr<IHashService> Hashes();
    // The game update engine over Downloads, Hashes, PckPatches, ContentKeys and Settings; plain HTTP
    // sources away from loopback only for a developer profile.
    std::shared_ptr<GameUpdateService> GameUpdates();
    // The same engine, as the integrity checks see it.
    std::shared_ptr<IGameIntegrityService> GameIntegrity();
    // The guild-icon atlas sync over Downloads and PckPatches, against the service's site; off
    // while the build's site features are.
    std::shared_ptr<IGuildIconService> GuildIcons();
    // The legacy account store and the saved-account vault in the data folder, each protecting its
    // passwords with the user's data protection.
    std::shared_ptr<IAccountService> Accounts();
    std::shared_ptr<SavedAccountVault> SavedAccounts();
    // The device id from the data folder's device cache, registered once per process.
    std::shared_ptr<DeviceFingerprintService> DeviceFingerprint();
    // The launch's game server address from the data folder's route cache, after the device
    // registration.
    std::shared_ptr<GameRouteService> GameRoutes();
    // The client's server-selection files, following the origin state for the built-in servers.
    std::shared_ptr<ServerSelectionService> ServerSelection();
    // The launch bootstrap and telemetry pipes, with the device id and the installation id of
    // the data folder.
    std::shared_ptr<GameLaunchBootstrapService> GameLaunchBootstrap();
    // Starts the game client directly or under the runner command of TARNESK_CLIENT_RUNNER, as
    // the launcher's environment gives it at start-up.
    std::shared_ptr<GameClientStarter> GameClientStarts();
    // The launcher's own served version and build on the settings' update channel, from the
    // service's web site.
    std::shared_ptr<LauncherVersionDiscovery> LauncherVersions();
    // The start-on-boot switch, which does nothing on this system.
    std::shared_ptr<IStartupService> Startup();
    // The launcher's self-update over LauncherVersions: staging of the served build through a
    // chunk coordinator with the "LauncherCDN" source (chunk cache in the data folder's
    // ".cache/data") and the hand-over to the updater.
    std::shared_ptr<LauncherUpdateInstaller> LauncherUpdates();
    // The game client's first installation over GameUpdates, GameInstallationStates, Settings and
    // ServerSelection, with the options' shortcut writer.
    std::shared_ptr<IGameInstallationWorkflowService> GameInstallationWorkflow();
    // The removal of an installed game client, with the installed release's file list from
    // GameUpdates.
    std::shared_ptr<GameUninstaller> GameUninstalls();
    // The launcher's analytics: queues and installation id in the data folder's "analytics", its
    // own HTTP client over the origin state. Not started; the application starts it.
    std::shared_ptr<ILauncherAnalyticsService> Analytics();

private:
    static constexpr unsigned NameLookupThreads = 4;

    // The registrations, grouped by subsystem; made once, by the constructor.
    void RegisterServices();

    Options options_;
    IClock& clock_;
    // Before everything that is built over them, so that they go after it.
    ThreadPool pool_;
    // Name lookups that the system resolver runs as long as it likes: they wait here, not in
    // the pool that runs the player's work, and a probe waiting on its lookup holds no worker
    // the lookup needs.
    ThreadPool nameLookups_{NameLookupThreads};
    TimerQueue timers_;
    AppConfiguration configuration_;
    OriginState origin_;
    SessionStats stats_;
    LauncherActivity activity_;

    // Guards the data folder.
    std::mutex dataRootMutex_;
    std::filesystem::path dataRoot_;
    // The engine's archive payload fetches; before the registry, so that it outlives the engine.
    std::unique_ptr<ThreadPool> payloadFetchPool_;
    // Every service of the launcher, built over the state above and disposed before it goes.
    ServiceRegistry registry_;
};

}  // namespace QuendaLauncher
