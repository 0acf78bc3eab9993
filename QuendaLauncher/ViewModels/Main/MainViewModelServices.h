#pragma once
// What the composition root hands the main view model: the services it drives, from the
// service registry, and the process-wide values it reads and publishes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/LauncherActivity.h"
#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessCheck.h"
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
class AppConfiguration;
class IMessageDialogs;
class OriginState;

namespace Platform {
class IAddressOpener;
}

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
    // The site's small documents (news, changelog) through the download origin; may be null:
    // both are then empty.
    std::shared_ptr<IDownloadService> SiteDownloads;
};

}  // namespace QuendaLauncher
