#pragma once
// What the composition root hands the main view model: the services it drives, from the
// service registry, and the process-wide values it reads and publishes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/LauncherActivity.h"
#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessCheck.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/ViewModels/Main/DefaultClientSettings.h"

namespace QuendaLauncher {

class IGameUpdateService;
class IGameVersionService;
class IGameIntegrityService;
class ILauncherUpdateService;
class ISettingsService;
class IErrorReportingService;
class IAccountService;
class ILauncherShellService;
class IGameInstallationStateService;
class IGameClientDefaultPresetsService;
class IServerStatusService;
class IGuildIconService;
class IHashService;
class IDownloadService;
class ILauncherAnalyticsService;
class GameUninstaller;
class AppConfiguration;
class IMessageDialogs;
class OriginState;
class IHttpHandler;
class OncePerInterval;

class ISavedAccountVault;
class IGameLaunchBootstrapService;
class GameClientStarter;
class IServerSelectionService;
class IGameRouteService;
class INetworkProbe;

namespace Platform {
class IAddressOpener;
class IClientWindows;
class IProcessStarter;
}  // namespace Platform

struct MainViewModelServices {
    // The one update engine, under its three faces.
    std::shared_ptr<IGameUpdateService> GameUpdates;
    std::shared_ptr<IGameVersionService> GameVersions;
    std::shared_ptr<IGameIntegrityService> GameIntegrity;
    std::shared_ptr<ILauncherUpdateService> LauncherUpdates;
    std::shared_ptr<ISettingsService> Settings;
    // The profile registry as loaded at start-up (its developer profiles).
    std::function<LauncherRegistry()> Registry;
    std::shared_ptr<IErrorReportingService> ErrorReporting;
    std::shared_ptr<IAccountService> Accounts;
    std::shared_ptr<ILauncherShellService> Shell;
    std::shared_ptr<IGameInstallationStateService> InstallationStates;
    std::shared_ptr<IGameClientDefaultPresetsService> DefaultPresets;
    std::shared_ptr<IServerStatusService> ServerStatus;
    std::shared_ptr<IGuildIconService> GuildIcons;
    std::shared_ptr<IHashService> Hashes;
    // May be null: every use is skipped then.
    std::shared_ptr<ILauncherAnalyticsService> Analytics;
    // The process's service configuration and published activity; both outlive the view model.
    AppConfiguration* Configuration = nullptr;
    LauncherActivity* Activity = nullptr;
    // The working area of the main window's screen, for the client's default settings file.
    ScreenWorkingAreaSource Screen;

    // The message dialog of the main view. May be null: an error is then only logged.
    std::shared_ptr<IMessageDialogs> Dialogs;
    // Opens the addresses of the link commands. May be null: a link then only logs that it was
    // not opened.
    std::shared_ptr<Platform::IAddressOpener> Addresses;
    // The download origin, whose mirror the website link follows while it is active; may be null.
    OriginState* Origin = nullptr;
    // The community chat's invitation address, a setting of the build; empty: the link opens
    // nothing.
    std::string CommunityChatInvitation;
    // The launcher's own folder; the running executable's folder when empty.
    std::filesystem::path LauncherFolder;
    // The checks before any change to a folder: whether a client of the game folder runs, and
    // why the folder cannot be written (none: it can). The system's own checks when empty.
    std::function<GameClientProcessCheck(const std::filesystem::path&)> CheckGameClients;
    std::function<std::optional<std::string>(const std::filesystem::path&)> FolderWriteProblem;

    // The game install's free-space check: the bytes the user may still write on the drive of a
    // folder; raises when it cannot be told. Platform::AvailableSpace when empty.
    std::function<std::uintmax_t(const std::filesystem::path&)> AvailableSpace;
    // Makes the launcher's shortcuts once a game install has finished; none: no shortcuts
    // (logged at Warning).
    GameShortcutCreator CreateGameShortcuts;
    // The running launcher's program, for the shortcuts; Platform::CurrentExecutablePath when
    // empty.
    std::function<std::filesystem::path()> LauncherExecutable;

    // Removes the installed client from its folder. May be null: the uninstall then refuses with
    // a logged error.
    std::shared_ptr<GameUninstaller> GameUninstalls;

    // The launcher's own update: the handler over the download origin that the notify long poll
    // sends through (null: the poll only waits), the marks of what happens at most once per
    // interval (null: every notice and report is allowed), whether this process was started with
    // --play, the shutdown that lets the updater replace the launcher's files once it has been
    // handed over, and the game client's interface settings applied for a play request of a
    // second start (each may be empty).
    std::shared_ptr<IHttpHandler> NotifyHandler;
    std::shared_ptr<OncePerInterval> Marks;
    std::function<bool()> StartedWithPlay;
    std::function<void()> RequestShutdown;
    std::function<void(const std::filesystem::path&)> PrepareInterfaceSettings;

    // --- Saved accounts, the game launch and the watch of the started clients ---
    // Opens the saved-account vault on its first use; may fail, or be empty (no vault): the
    // account panel then says why.
    std::function<std::shared_ptr<ISavedAccountVault>()> SavedAccountVault;
    // Prepares each launch's bootstrap and pipes, and starts the client (under the player's
    // runner, when one is set). The launch says that the game cannot start without them.
    std::shared_ptr<IGameLaunchBootstrapService> LaunchBootstrap;
    std::shared_ptr<GameClientStarter> ClientStarter;
    // The client's server-selection files and the game server route; a launch skips the
    // server selection without them.
    std::shared_ptr<IServerSelectionService> ServerSelection;
    std::shared_ptr<IGameRouteService> Routes;
    // Applies the player's GPU preference to the client's executable; skipped when empty.
    std::function<void(const std::filesystem::path&, const std::string&)> ApplyGpuPreference;
    // Starts the client's own crash reporter; the system's starter when null.
    std::shared_ptr<Platform::IProcessStarter> ReporterStarter;
    // Brings a running client's window forward; without it no window can be.
    std::shared_ptr<Platform::IClientWindows> ClientWindows;
    // The network probe towards the game's link server; none: no probe runs.
    std::shared_ptr<INetworkProbe> NetworkProbe;
    // The launcher installation's id for exit reports without a bootstrap; empty when unknown.
    std::function<std::string()> InstallationId;

    // The site's small documents (news, changelog) through the download origin; may be null:
    // both are then empty.
    std::shared_ptr<IDownloadService> SiteDownloads;
};

}  // namespace QuendaLauncher
