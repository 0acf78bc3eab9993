/*
 * Fills the bundle of dependencies that the main view model works with. Most entries come from the
 * service registry or from accessors of the services object, the window parts are moved in, and a
 * few small platform helpers are created on the spot. Some entries are raw pointers or callbacks
 * that refer back to the services object, so the bundle is usable only while that object lives.
 * Nothing is started here; the work happens when the view model uses the entries.
 */
#include "QuendaLauncher/MainViewComposition.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Platform/AddressOpener.h"
#include "QuendaLauncher/Platform/ClientWindows.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"
#include "QuendaLauncher/Services/GameClient/GameGpuPreferenceService.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/GameUninstaller.h"
#include "QuendaLauncher/Services/Launch/GameClientStart.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/Servers/GameRouteService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"

namespace QuendaLauncher {

namespace {

// An unset variable and an empty one both give an empty string. The null check is needed because a
// std::string must not be built from a null pointer, and the copy keeps the value independent of
// later changes to the environment.
std::string EnvironmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

MainViewModelServices ComposeMainViewServices(LauncherServices& services,
                                              std::function<LauncherRegistry()> registry,
                                              MainViewWindowParts window,
                                              Platform::IProcessStarter& starter) {
    ServiceRegistry& r = services.Registry();
    MainViewModelServices composed;
    composed.GameUpdates = r.Get<IGameUpdateService>();
    composed.GameVersions = r.Get<IGameVersionService>();
    composed.GameIntegrity = r.Get<IGameIntegrityService>();
    composed.LauncherUpdates = r.Get<ILauncherUpdateService>();
    composed.Settings = r.Get<ISettingsService>();
    // The callback is stored and not called here, so the registry is obtained only when the
    // receiver asks for it.
    composed.Registry = std::move(registry);
    composed.ErrorReporting = r.Get<IErrorReportingService>();
    composed.Accounts = r.Get<IAccountService>();
    // window was taken by value, so its parts can be moved out without touching anything the
    // caller still holds.
    composed.Shell = std::move(window.Shell);
    composed.InstallationStates = r.Get<IGameInstallationStateService>();
    composed.DefaultPresets = r.Get<IGameClientDefaultPresetsService>();
    composed.ServerStatus = r.Get<IServerStatusService>();
    composed.GuildIcons = r.Get<IGuildIconService>();
    composed.Hashes = r.Get<IHashService>();
    // With telemetry disabled the analytics service is not even requested from the registry, and
    // Analytics keeps its default value. Code that uses it has to allow for that.
    if (AppConfiguration::TelemetryEnabled) {
        composed.Analytics = r.Get<ILauncherAnalyticsService>();
    }
    // The address of an object that services gives out by reference, with no share in its
    // ownership. Activity and Origin below are handed over the same way.
    composed.Configuration = &services.Configuration();
    composed.Activity = &services.Activity();
    composed.Screen = std::move(window.Screen);
    composed.Dialogs = std::move(window.Dialogs);
    // Only the address opener receives the caller's starter. The game client starter below gets a
    // ProcessStarter of its own, so replacing starter does not affect how the client is launched.
    composed.Addresses = std::make_shared<Platform::ShellAddressOpener>(starter);
    composed.Origin = &services.Origin();
    composed.CommunityChatInvitation = TARNESK_COMMUNITY_CHAT_INVITATION;
    // The origin handler is given a Curl handler of its own, built from the HTTP options as they
    // are at this moment.
    composed.NotifyHandler =
        CreateOriginHandler(services.Origin(), std::make_shared<CurlHttpHandler>(services.HttpOptions()));
    composed.Marks = services.OncePerIntervalMarks();
    composed.SiteDownloads = services.Downloads();
    // A callback instead of the vault itself: SavedAccounts() runs at each call, not during
    // composition. It captures services by reference and must not be called after that object is
    // gone.
    composed.SavedAccountVault = [&services]() -> std::shared_ptr<ISavedAccountVault> {
        return services.SavedAccounts();
    };
    composed.LaunchBootstrap = services.GameLaunchBootstrap();
    // The player's runner for the Windows client, when one is set, and the folders its program
    // is looked up in.
    composed.ClientStarter = std::make_shared<GameClientStarter>(
        std::make_shared<Platform::ProcessStarter>(),
        EnvironmentText(std::string(GameClientRunner::EnvironmentVariable).c_str()), EnvironmentText("PATH"));
    composed.ServerSelection = services.ServerSelection();
    composed.Routes = services.GameRoutes();
    composed.ClientWindows = std::make_shared<Platform::ClientWindows>();
    // Captures nothing and creates the service anew for each call, so no state is kept between
    // calls.
    composed.ApplyGpuPreference = [](const std::filesystem::path& executable, const std::string& preference) {
        GameGpuPreferenceService().Apply(executable, preference);
    };
    composed.CreateGameShortcuts = services.GameShortcuts();
    composed.GameUninstalls = services.GameUninstalls();
    // The launcher's own folder and program, the system's client and folder checks and the
    // drive's free space: the defaults.
    return composed;
}

}  // namespace QuendaLauncher
