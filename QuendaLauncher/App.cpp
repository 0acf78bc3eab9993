/*
 * Takes the launcher from its first start-up check to its exit. Start runs InitializeLauncher,
 * which can end early for launcher setup, a restored older launcher or an unusable data folder,
 * and otherwise goes on to ContinueStartup, which opens either the installation window or the main
 * window. Signals, windows and the updater ask to end through AcceptShutdownRequest, so repeated
 * requests quit once; aboutToQuit then leads to OnExit. Requests of other threads are queued to
 * the UI thread before they touch the windows. The terminate handler reaches the living App
 * through an atomic pointer, which the App claims at start-up and gives up in its destructor.
 */
#include "QuendaLauncher/App.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlContext>
#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/CrashLog.h"
#include "QuendaLauncher/DllGuard.h"
#include "QuendaLauncher/GameInstallComposition.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/MainViewComposition.h"
#include "QuendaLauncher/Platform/AddressOpener.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/MessageBox.h"
#include "QuendaLauncher/Platform/TerminationRequest.h"
#include "QuendaLauncher/Platform/WindowAttributes.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/LauncherSetupFlow.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/Settings/LauncherRegistryStore.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Shared/GameClientExecutable.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/LauncherUserData.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Runtime/CommandFailure.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"
#include "QuendaLauncher/Views/GameInstallWindow.h"
#include "QuendaLauncher/Views/LauncherMessageDialog.h"
#include "QuendaLauncher/Views/MainWindow.h"
#include "QuendaLauncher/Views/MainWindowScreen.h"
#include "QuendaLauncher/Views/Settings/SettingsDialogs.h"
#include "QuendaLauncher/Views/Setup/LauncherInstallWindow.h"
#include "QuendaLauncher/Views/ViewEngine.h"

namespace QuendaLauncher {

namespace {

// A write killed before its rename leaves its temporary file behind for good: remove those of our
// own writers in each folder the launcher writes, and nothing else. The logs folder is left out:
// this process's logger is already writing there.
void SweepStoppedWritesOfDataFolders(const std::filesystem::path& dataRoot) {
    using Names = std::vector<std::string_view>;
    // Builds an exact-match filter that owns its list but not the characters: the names are string
    // views, so the text behind them must outlive the sweep that uses the filter.
    const auto named = [](Names names) {
        return [names = std::move(names)](std::string_view name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
    };
    const auto log = [](const std::string& line) { Logger::Info(line); };
    SweepStoppedWrites(
        dataRoot,
        named({SettingsService::FileName, LauncherRegistryStore::FileName, AccountService::FileName,
               AccountService::BackupFileName, SavedAccountVault::FileName}),
        log);
    // Kept as a list of its own because the filter below joins these exact names with a pattern:
    // servers-live.json passes by its prefix and suffix, servers.json does not.
    const Names cacheNames = {"device.json", ErrorReportingService::LimitsFileName,
                              OncePerInterval::FileName};
    SweepStoppedWrites(
        dataRoot / ".cache",
        [&](std::string_view name) {
            // The server-list cache of each profile: servers-<profile>.json.
            return named(cacheNames)(name) || (name.starts_with("servers-") && name.ends_with(".json"));
        },
        log);
    SweepStoppedWrites(dataRoot / "analytics", named({"installation-id"}), log);
    // The path comes from OriginState and not from dataRoot, so its own folder is swept wherever
    // it lies; without a path there is nothing to sweep.
    if (const auto originState = OriginState::GetStateFilePath()) {
        // A local string on purpose: named keeps just a view of it, and filename() returns a
        // temporary that would be gone before the sweep runs.
        const std::string name = originState->filename().string();
        SweepStoppedWrites(originState->parent_path(), named({name}), log);
    }
}

// Joins with a comma and a space for the log: {"a", "b"} gives "a, b" and an empty list gives an
// empty string. The separator depends on the text so far, so an empty first item adds none.
std::string Joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        joined += joined.empty() ? item : ", " + item;
    }
    return joined;
}

// The terminate handler is a plain function: it reaches the one application of the process
// through this pointer, which the application sets while it lives.
std::atomic<App*> fatalFailureOwner{nullptr};
// Written by the App that wins fatalFailureOwner and put back by its destructor, so it is
// meaningful just while that App holds the hook.
std::terminate_handler previousTerminate = nullptr;

// Taking the pointer out with exchange lets one failure through to the App: a second thread that
// terminates, or a terminate raised while the first is being handled, finds null and goes straight
// to the previous handler. The exception is null when terminate was called without one in flight.
[[noreturn]] void OnTerminate() {
    if (App* owner = fatalFailureOwner.exchange(nullptr)) {
        owner->HandleUnhandledException(std::current_exception());
    }
    if (previousTerminate != nullptr) {
        previousTerminate();
    }
    // Reached when there was no earlier handler or it returned; a noreturn function must not come
    // back to its caller.
    std::abort();
}

}  // namespace

App::App(LauncherServices& services, std::vector<std::string> arguments, QObject* parent)
    : QObject(parent),
      services_(services),
      arguments_(std::move(arguments)),
      dispatcher_(std::make_unique<Dispatcher>()) {
    // HasArgument reads the member, not the parameter, which has been moved from by now. The
    // engine is prepared before the dialogs are made over it.
    isGameInstallPreview_ = HasArgument("--game-install-preview");
    PrepareViewEngine(engine_);
    dialogs_ = std::make_shared<MessageDialogs>(engine_);
}

App::~App() {
    WaitForSetupWork();
    // Reset by hand because members are destroyed after this body, when the setup window that the
    // flow drives would already be gone.
    setupFlow_.reset();
    delete setupWindow_.data();
    // The windows go before the view models they show.
    settingsDialogs_.reset();
    // QPointer does not own its window, hence the explicit delete; it turns null by itself when
    // the window has been destroyed elsewhere, and deleting null does nothing.
    delete mainWindow_.data();
    delete gameInstallWindow_.data();
    // A copy, because a failed compare_exchange writes the value it found into its first argument.
    // The old handler is restored only when this App still holds the hook, so the hook of another
    // App stays in place.
    App* self = this;
    if (fatalFailureOwner.compare_exchange_strong(self, nullptr)) {
        std::set_terminate(previousTerminate);
    }
}

// Compares whole arguments: "--play" is found, "--play=1" is not.
bool App::HasArgument(std::string_view option) const {
    return std::find(arguments_.begin(), arguments_.end(), option) != arguments_.end();
}

// Turns signals into ordinary events: the descriptor becomes readable, the notifier wakes the
// event loop, and the quit runs on the UI thread instead of in a signal handler. A second call
// keeps the first notifier.
void App::HandleTerminationRequests() {
    if (terminationNotifier_) {
        return;
    }
    const int requests = Platform::TerminationRequestDescriptor();
    terminationNotifier_ = std::make_unique<QSocketNotifier>(requests, QSocketNotifier::Read);
    connect(terminationNotifier_.get(), &QSocketNotifier::activated, this, [this, requests] {
        char drained[64];
        // Emptied before anything else, since unread bytes would fire the notifier again and
        // again. The loop ends when read returns 0 or an error, so the descriptor has to be
        // non-blocking or the UI thread would hang here.
        while (::read(requests, drained, sizeof drained) > 0) {
        }
        if (!AcceptShutdownRequest()) {
            return;
        }
        Logger::Info("The session asked the launcher to close");
        QCoreApplication::quit();
    });
}

// Check and set on a plain bool without a lock, so callers belong on the UI thread; the updater's
// request is queued there before it gets here. The caller that receives true is the one that must
// quit.
bool App::AcceptShutdownRequest() {
    if (isExiting_) {
        return false;
    }
    isExiting_ = true;
    return true;
}

// The last catch for what the start-up steps do not settle themselves. The recovery, the data
// folder, the sweep and the settings have handlers of their own, so those failures do not show
// this message.
App::StartOutcome App::Start() {
    try {
        return InitializeLauncher();
    } catch (const std::exception& failure) {
        Logger::Error("Launcher initialization failed", &failure);
        ShowStartupError("Launcher Could Not Start",
                         "The launcher could not load its settings or prepare the installation. Your saved "
                         "files have not been reset.\n\n" +
                             std::string(failure.what()));
        return StartOutcome::Stopped;
    }
}

App::StartOutcome App::InitializeLauncher() {
    // Made before anything else, so that the exception hooks can report.
    errorReporting_ = services_.Registry().Get<IErrorReportingService>();
    // ShowStartupError passes its texts through L, so a language is in place before the setup
    // check, the recovery and the data folder, all of which come later.
    L::Initialize("en");
    InstallExceptionHooks();

    Logger::Initialize(LogLevel::Info);
    // A start that leads to the setup window returns here, before the recovery, the data folder
    // and the profile have been touched.
    if (RequiresLauncherSetup()) {
        OpenLauncherSetup();
        return StartOutcome::SetupWindowOpen;
    }
    try {
        // Read before the recovery: once it puts another file in its place, the link of the
        // running program names a deleted file.
        const std::filesystem::path self = Platform::CurrentExecutablePath();
        // An updater stopped in the middle leaves its journal: put back the whole old launcher, or
        // keep the whole new one when that run had finished.
        if (const auto recovery = RecoverInterruptedReplacement(
                self.parent_path(), [](const std::string& line) { Logger::Info(line); })) {
            // A finished update just loses its rollback store. Otherwise the counts are logged:
            // three restored entries and the executable give "Rolled back an interrupted launcher
            // update: 3 file(s) and the executable".
            Logger::Info(recovery->Committed
                             ? std::string("Removed the rollback store of a finished launcher update")
                             : "Rolled back an interrupted launcher update: " +
                                   std::to_string(recovery->RestoredEntries) + " file(s)" +
                                   (recovery->ExecutableRestored ? " and the executable" : ""));
            // This build must not run on the old files it was rolled back to.
            if ((restoredLauncher_ = LauncherToStartAfterRecovery(*recovery, self))) {
                Logger::Info(
                    "The interrupted update replaced this launcher's own file; starting the "
                    "restored launcher " +
                    restoredLauncher_->string());
                // Leaves before this build touches the data folder or the settings. The condition
                // above has stored the path that the caller reads through RestoredLauncher; an
                // empty result there lets the start go on.
                return StartOutcome::HandOverToRestoredLauncher;
            }
        }
    } catch (const std::exception& failure) {
        // The journal stays, and the next start tries again.
        Logger::Error("Could not settle an interrupted launcher update", &failure);
    }
    try {
        LauncherUserData::EnsureInitialized();
        Logger::Info("Launcher data folder ready");
        // Before the settings are read: an update that did not stay up parked the channel.
        if (const auto channel =
                LauncherUpdateBlock::RestoreParkedChannel(LauncherUserDataPaths::LauncherDirectory())) {
            Logger::Info("Launcher update channel restored to " + *channel +
                         " after a parked blocked update");
        }
    } catch (const std::exception& failure) {
        // Settings, accounts and logs all live there: running without it would lose what the
        // player changes.
        Logger::Error("Could not prepare launcher user data", &failure);
        // Shown here and answered with Stopped instead of being thrown on, so that Start does not
        // follow it with its more general message.
        ShowStartupError("Launcher Settings Unavailable",
                         "The launcher could not prepare your saved settings. Your existing files have been "
                         "kept.\n\nCheck access to your Windows user profile and available disk space, then "
                         "restart the launcher.\n\n" +
                             std::string(failure.what()));
        return StartOutcome::Stopped;
    }
    try {
        // Placed ahead of the registry load, the settings load and the analytics start, whose
        // files lie in these folders, so that their new writes do not overlap with the sweep.
        SweepStoppedWritesOfDataFolders(services_.DataRoot());
    } catch (const std::exception& failure) {
        // What is left stays for the next start; it harms nothing but disk space.
        Logger::Warning(std::string("Could not sweep stopped writes: ") + failure.what());
    }

    // The order matters: the profile is resolved from the registry and set in the configuration
    // before ContinueStartup, where the server search and the interface settings read the active
    // profile back. registry_ itself is used again for developer servers and for the main view.
    registry_ = LauncherRegistryStore(services_.DataRoot()).Load();
    const ServerProfile profile = LauncherRegistry::ResolveActiveProfile(registry_);
    services_.Configuration().SetActiveProfile(profile);
    Logger::Debug("Active profile: " + profile.Id + " (" + profile.Name +
                  "), ClientPath=" + profile.GetProfileRoot().string());

    if (AppConfiguration::TelemetryEnabled) {
        StartAnalytics();
    }
    Logger::Debug("DI container built");
    // Empty unless SetInstallationRefresh was called before Start. Stale shortcuts do not keep the
    // launcher from running, so a failure costs a warning and no more.
    if (installationRefresh_) {
        try {
            installationRefresh_();
        } catch (const std::exception& failure) {
            Logger::Warning(
                std::string("Could not refresh the launcher's shortcuts and uninstall entry; trying "
                            "again at the next start: ") +
                failure.what());
        }
    }
    ContinueStartup();
    // Also the outcome when ContinueStartup opened the game installation window in place of the
    // main one; callers that care must ask for the windows themselves.
    return StartOutcome::MainWindowOpen;
}

void App::ContinueStartup() {
    const auto settingsService = services_.Settings();
    try {
        settingsService->LoadSettings();
    } catch (const std::exception& failure) {
        Logger::Error("Saved settings could not be loaded; starting with defaults", &failure);
        // Captured while the exception is still being handled, because both the report and the
        // failure description take it as an exception_ptr.
        const std::exception_ptr error = std::current_exception();
        errorReporting_->Report(error, "settings-load", LauncherFailure::From(error));
        settingsService->SetAsideUnreadableSettings();
    }
    const auto settings = settingsService->Settings();
    // The settings' language does not choose the launcher's at start-up.
    L::Initialize("en");

    const auto installationStates = services_.GameInstallationStates();
    try {
        // Raises when something goes wrong, but the launcher can open without these game settings,
        // so here a warning replaces the failure.
        PrepareInterfaceSettingsAtStartup(installationStates->ResolveGamePath(std::nullopt));
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Game interface settings not applied at startup: ") + failure.what());
    }
    // Starting with the session is not offered on this system: a stored wish for it is dropped.
    if (settings->startOnBoot) {
        settingsService->UpdateSettings([](SettingsModel& changed) { changed.startOnBoot = false; });
    }
    if (settings->enableDebugLogging) {
        // There is no else branch because the logger was started at Info. Debug lines written
        // earlier in the start-up fall below that level even when the player has asked for them.
        Logger::SetMinimumLevel(LogLevel::Debug);
    }
    errorReporting_->SetEnabled(settings->sendErrorReports);

    // An empty list is a valid result and is handed on as it is: a launcher that found no update
    // servers still opens.
    const std::vector<std::string> servers = FindGameUpdateServers();
    services_.Registry().Get<IGameUpdateService>()->InitializeUpdateSources(servers);
    Logger::Info("Launcher identity: profile=" + services_.Configuration().ActiveProfileId() +
                 ", launcherServer=" + std::string(ServiceSiteBaseUrl) + ", gameUpdateServers=[" +
                 Joined(servers) +
                 "], clientPath=" + installationStates->ResolveGamePath(std::nullopt).string());
    DllGuard::Initialize();
    services_.Registry().Get<ILauncherUpdateService>()->CleanupOldVersion();
    StartSetupLeftoverCleanup();

    isPlayRequestedAtStartup_ = HasArgument("--play");
    // Connected before the first window opens, so that OnExit runs however that window comes to be
    // closed.
    ConfigureApplicationExit();
    if (RequiresGameInstallation(true)) {
        // Withdrawn because the main view model, made later after the installation, asks for this
        // flag and would take the player's old "--play" as still standing.
        isPlayRequestedAtStartup_ = false;
        ShowGameInstallationWindow();
    } else if (!ShowMainWindow()) {
        throw InvalidOperationError("The main window could not be opened.");
    }
    Logger::Info("Launcher started");
}

// A developer profile with a non-empty server list of its own wins and no discovery runs. A
// profile without an entry, or with an empty list, falls through to discovery like any other.
std::vector<std::string> App::FindGameUpdateServers() {
    AppConfiguration& configuration = services_.Configuration();
    const ServerProfile profile = configuration.ActiveProfile();
    if (profile.IsDev) {
        const auto entries = Json::Items(registry_.devProfiles);
        const auto entry = std::find_if(
            entries.begin(), entries.end(),
            [&](const DevProfileEntry& candidate) { return Json::Text(candidate.id) == profile.Id; });
        if (entry != entries.end()) {
            const auto listed = Json::Items(entry->patchServers);
            std::vector<std::string> servers(listed.begin(), listed.end());
            if (!servers.empty()) {
                Logger::Info("Dev profile game update servers: " + Joined(servers));
                configuration.SetGameUpdateServers(servers);
                return servers;
            }
        }
    }
    try {
        // On the pool: the wait belongs to the start-up, the requests do not belong to the UI.
        auto discovery = services_.ServerDiscovery();
        // The get() holds the start-up here until the pool has an answer, so the caller has the
        // list before it initializes the update sources.
        std::vector<std::string> servers =
            services_.Pool().Submit([discovery] { return discovery->DiscoverServers({}); }).get();
        // An empty answer leaves the configuration as it was, while a failure below replaces the
        // servers with none and records the reason.
        if (!servers.empty()) {
            configuration.SetGameUpdateServers(servers);
        }
        return servers;
    } catch (const std::exception& failure) {
        Logger::Error(std::string("Game update server discovery failed: ") + failure.what());
        configuration.SetGameUpdateServers({}, "Update servers unavailable: " + std::string(failure.what()));
        return {};
    }
}

void App::StartSetupLeftoverCleanup() {
    // The time is taken before the task is queued, so both folders are judged by the same moment.
    // The task does not capture this, and each folder has its own try, so trouble with the first
    // does not skip the second.
    services_.Pool().Submit([now = services_.Clock().UtcNow()] {
        try {
            InstallationFolder::CleanupSetupLeftovers(Platform::TempDirectory(), now);
        } catch (const std::exception& failure) {
            Logger::Debug(std::string("Setup leftovers not cleaned: ") + failure.what());
        }
        try {
            InstallationFolder::CleanupSetupLeftovers(InstallationFolder::GetSetupDirectory(), now);
        } catch (const std::exception& failure) {
            Logger::Debug(std::string("Setup staging not cleaned: ") + failure.what());
        }
    });
}

void App::PrepareInterfaceSettingsAtStartup(const std::filesystem::path& gameFolder) {
    const ServerProfile profile = services_.Configuration().ActiveProfile();
    if (profile.Id != ServerProfile::ProductionId) {
        return;
    }
    services_.ServerSelection()->RepairServerSelectionIfInstalled(gameFolder, profile);
    // With an error code, exists does not throw: a path that cannot be checked counts as absent.
    // Either the client or a settings file already there is enough to go on.
    std::error_code ignored;
    if (GameClientExecutable::Exists(gameFolder) ||
        std::filesystem::exists(TarneskClientSettings::GetSystemSettingsPath(gameFolder), ignored)) {
        // The window is looked up through a callback because this also runs during start-up,
        // before the main window exists; mainWindow_ is then null.
        MainViewModel::EnsureDefaultSystemSettings(
            gameFolder, false, profile.Id, MainWindowWorkingArea([this] { return mainWindow_.data(); }));
        Logger::Info("Startup interface settings enforced: Theme=0");
    }
}

// Leans towards installing: false is returned only when the state could be read, says installed,
// has the canonical manifest and the executable is really there. Doubt, including an exception,
// gives true.
bool App::RequiresGameInstallation(bool honourPreview) {
    if (honourPreview && isGameInstallPreview_) {
        return true;
    }
    try {
        const GameInstallationState state = services_.GameInstallationStates()->LoadState(std::nullopt);
        if (!state.IsInstalled || !state.HasCanonicalManifest) {
            return true;
        }
        const std::filesystem::path executable = state.GamePath / GameClientExecutable::FileName;
        // An error of the lookup itself is treated like a missing file and leads to the
        // installation window.
        std::error_code ignored;
        if (std::filesystem::exists(executable, ignored)) {
            return false;
        }
        Logger::Warning("Canonical game manifest exists but the game executable is missing: " +
                        executable.string());
        return true;
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Game installation readiness check failed: ") + failure.what());
        return true;
    }
}

void App::ShowGameInstallationWindow() {
    // Made before the window, which receives a bare pointer to it; the view model therefore has to
    // outlive the window.
    gameInstallViewModel_ = std::make_unique<GameInstallViewModel>(
        ViewModelContext{*dispatcher_, services_.Pool(), services_.Timers(), {}},
        ComposeGameInstallServices(services_, isGameInstallPreview_));
    GameInstallWindowHost host;
    host.IsExiting = [this] { return isExiting_; };
    host.RequestShutdown = [this] {
        if (AcceptShutdownRequest()) {
            QCoreApplication::quit();
        }
    };
    host.Dialogs = dialogs_;
    gameInstallWindow_ = GameInstallWindow::Create(engine_, gameInstallViewModel_.get(), std::move(host));
    connect(GameInstallWindow::Of(gameInstallWindow_), &GameInstallWindow::LauncherRequested, this,
            [this] { OnGameInstallLauncherRequested(); });
    gameInstallWindow_->show();
    Logger::Info("First-run route opened the separate game installation window");
}

void App::OnGameInstallLauncherRequested() {
    // Asked again without the preview, since the request itself proves nothing about the game's
    // state. With the preview counted, a preview run over an installed game could never move on to
    // the main window.
    if (RequiresGameInstallation(false)) {
        Logger::Warning("Open Launcher request ignored because the game installation is not ready");
        return;
    }
    if (!ShowMainWindow()) {
        throw InvalidOperationError("The main window could not be opened.");
    }
    RevealMainWindow();
    // The main window is open before this one closes, so the application runs on. The request
    // comes from within the view model's own flow: window and view model go once it has returned.
    QQuickWindow* window = gameInstallWindow_.data();
    // Cleared first, so that GameInstallationWindow reports none from here on and the destructor
    // does not delete a window that is already queued for deletion. The local pointer does the
    // rest.
    gameInstallWindow_ = nullptr;
    if (window != nullptr) {
        if (GameInstallWindow* part = GameInstallWindow::Of(window)) {
            // Marks the closing as agreed beforehand, because it is the application and not the
            // player that closes the window.
            part->SetCloseConfirmed(true);
        }
        window->close();
        window->deleteLater();
    }
    if (gameInstallViewModel_) {
        // Released from the unique_ptr so that nothing is deleted within this call. The window was
        // queued first and Qt handles deferred deletions in the order they were posted, so the
        // view model goes after it.
        gameInstallViewModel_.release()->deleteLater();
    }
}

void App::ConfigureApplicationExit() {
    if (exitConfigured_) {
        return;
    }
    exitConfigured_ = true;
    // Qt calls slots in the order they were connected. StartAnalytics connects earlier in the
    // start-up, so the analytics finish before OnExit disposes the services.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { OnExit(); });
}

void App::OnExit() {
    if (exitHandled_) {
        return;
    }
    exitHandled_ = true;
    // Set directly because the quit need not have come through AcceptShutdownRequest, for instance
    // when the last window was closed; later shutdown requests are then refused as well.
    isExiting_ = true;
    Logger::Debug("Application exiting");
    if (mainViewModel_) {
        mainViewModel_->StopPresence();
    }
    // The first-run installation stops before the services it runs on are disposed.
    if (gameInstallViewModel_) {
        gameInstallViewModel_->CancelForExit();
    }
    // The end of the session is written and flushed while the services still stand. Disposal comes
    // last, after the presence and the installation have been told to stop using them.
    Logger::EndSession("normal");
    Logger::Flush();
    services_.Registry().Dispose();
}

void App::InstallExceptionHooks() {
    App* none = nullptr;
    // The first App in the process gets the hook; for a later one the exchange fails and the
    // earlier handler stays untouched.
    if (fatalFailureOwner.compare_exchange_strong(none, this)) {
        previousTerminate = std::set_terminate(&OnTerminate);
    }
}

// Goes from the nearest means to the furthest: log, crash file, then the error report, so that a
// failure in a later step does not lose what earlier ones wrote. One try covers them all, because
// an exception leaving a noexcept function would terminate again.
void App::HandleUnhandledException(const std::exception_ptr& failure) noexcept {
    try {
        const std::string text = CrashLog::FatalText(failure);
        Logger::Error(text);
        Logger::Flush();
        CrashLog::Append(services_.DataRoot() / "logs", text);
        // There may be no exception to report when terminate was called directly, and no reporter
        // when the service could not be obtained; the text has been written in either case.
        if (failure && errorReporting_) {
            errorReporting_->Report(failure, "unhandled");
        }
    } catch (...) {
        // The process is ending; what could be written is written.
    }
}

void App::StartAnalytics() {
    const auto analytics = services_.Analytics();
    // Its last pass over the queues runs while the application still exists.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [analytics] { analytics->Dispose(); });
    analytics->Start();
}

void App::ShowStartupError(std::string_view title, std::string_view message) {
    try {
        Platform::ShowMessageBox(L::Translate(message), L::Translate(title),
                                 Platform::MessageBoxStyle::ErrorOk);
    } catch (const std::exception& failure) {
        Logger::Error("Failed to show startup error window", &failure);
    }
    // Runs whether or not the message could be shown: the process ends soon after, and the log
    // would be the only trace.
    Logger::Flush();
}

bool App::ShowMainWindow() {
    // The view model and its services are built on the first call and kept. When the window then
    // fails to load, a later call reuses them and tries just the window again.
    if (!mainViewModel_) {
        // Made first because the shell below takes its opener. Its callbacks run later and look at
        // mainWindow_ at that moment, since no main window exists yet while they are being set up.
        settingsDialogs_ = std::make_unique<SettingsDialogs>(
            engine_, *dispatcher_,
            [this] {
                SettingsViewModelServices settings;
                settings.Settings = services_.Registry().Get<ISettingsService>();
                settings.Startup = services_.Startup();
                settings.ErrorReporting = errorReporting_;
                settings.InstallationStates = services_.Registry().Get<IGameInstallationStateService>();
                settings.WebsiteUrl = [this] { return services_.Configuration().WebsiteUrl(); };
                settings.SetMainWindowTopmost = [this](bool topmost) {
                    if (mainWindow_ != nullptr) {
                        mainWindow_->setFlag(Qt::WindowStaysOnTopHint, topmost);
                    }
                };
                settings.GameSettings.ActiveProfile = [this] {
                    return services_.Configuration().ActiveProfile();
                };
                settings.GameSettings.Screen = MainWindowWorkingArea([this] { return mainWindow_.data(); });
                return std::make_unique<SettingsViewModel>(
                    ViewModelContext{*dispatcher_, services_.Pool(), services_.Timers(), {}},
                    std::move(settings));
            },
            [this]() -> QWindow* {
                // A hidden window is no use as the parent of a dialog, so it counts as none.
                return mainWindow_ != nullptr && mainWindow_->isVisible() ? mainWindow_.data() : nullptr;
            });
        LauncherShellService::MainWindowAccess access;
        access.Reveal = [this] { RevealMainWindow(); };
        access.Visible = [this]() -> QObject* {
            return mainWindow_ != nullptr && mainWindow_->isVisible() ? mainWindow_.data() : nullptr;
        };
        shell_ = std::make_shared<LauncherShellService>(
            taskbar_,
            [this] { return mainWindow_ != nullptr ? Platform::WindowHandle(mainWindow_->winId()) : 0; },
            settingsDialogs_->Opener(), std::move(access));
        MainViewWindowParts window;
        window.Shell = shell_;
        window.Dialogs = dialogs_;
        window.Screen = MainWindowWorkingArea([this] { return mainWindow_.data(); });
        // The closure holds a copy of the registry as it is now; changes made to registry_
        // afterwards do not reach the main view through it.
        MainViewModelServices composed = ComposeMainViewServices(
            services_, [registry = registry_] { return registry; }, std::move(window), starter_);
        composed.StartedWithPlay = [this] { return isPlayRequestedAtStartup_; };
        // Once the updater has the launcher's files, the application ends so that it can replace them.
        composed.RequestShutdown = [this] {
            // Queued to this object's thread, so the caller may be on another one, and it gets
            // control back before the quit begins.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (AcceptShutdownRequest()) {
                        QCoreApplication::quit();
                    }
                },
                Qt::QueuedConnection);
        };
        composed.PrepareInterfaceSettings = [this](const std::filesystem::path& gameFolder) {
            PrepareInterfaceSettingsAtStartup(gameFolder);
        };
        mainViewModel_ = std::make_unique<MainViewModel>(
            ViewModelContext{*dispatcher_, services_.Pool(), services_.Timers(), {}}, std::move(composed));
        // Set before MainWindow::Create below, so that the name is already there for the QML that
        // is loaded then.
        engine_.rootContext()->setContextProperty(QStringLiteral("mainViewModel"), mainViewModel_.get());
        // A handler given through SetPlayRequestHandler beforehand is kept.
        if (!playRequest_) {
            // A "play" line of a second start launches the game through the main view.
            playRequest_ = [this] {
                // Returns once the launch has been started. A later failure arrives as the
                // callback's argument, so the catch in RunPlayAction does not see it and it is
                // logged here.
                mainViewModel_->LaunchGameDirectAsync().Start([](std::exception_ptr failure) {
                    if (failure) {
                        LogCommandFailure("LaunchGameDirect", failure);
                    }
                });
            };
        }
    }
    MainWindowHost host;
    host.IsExiting = [this] { return isExiting_; };
    host.RequestShutdown = [this] {
        if (AcceptShutdownRequest()) {
            QCoreApplication::quit();
        }
    };
    host.Dialogs = dialogs_;
    host.WindowAttributes = Platform::CreateDesktopWindowAttributes();
    host.Links = std::make_shared<Platform::ShellAddressOpener>(starter_);
    try {
        // An exception leaves mainWindow_ as it was and becomes false, which callers turn into an
        // error of their own.
        mainWindow_ = MainWindow::Create(engine_, mainViewModel_.get(), std::move(host));
    } catch (const std::exception& failure) {
        Logger::Error("The main window could not be loaded", &failure);
        return false;
    }
    mainWindow_->show();
    Logger::Info("Main window opened");
    return true;
}

void App::PostCommand(PipeCommand command) {
    // Bound to this object: the action runs on its thread from the event loop, and Qt drops a call
    // still waiting when the object is destroyed. The command is captured by value because the
    // caller has moved on by then.
    QMetaObject::invokeMethod(
        this,
        [this, command] {
            // Commands other than Play are treated as a request to show the window.
            if (command == PipeCommand::Play) {
                RunPlayAction();
            } else {
                RunShowAction();
            }
        },
        Qt::QueuedConnection);
}

bool App::RevealMainWindow() {
    // Before the game is installed, the installation window is the application's main window.
    QQuickWindow* window = mainWindow_ != nullptr ? mainWindow_.data() : gameInstallWindow_.data();
    if (window == nullptr) {
        return false;
    }
    window->show();
    window->raise();
    window->requestActivate();
    // Brings a minimized window back. It clears the other states too, so a maximized or
    // full-screen window returns to its normal size.
    window->setWindowStates(Qt::WindowNoState);
    return true;
}

void App::RunShowAction() {
    if (!RevealMainWindow()) {
        Logger::Info("Ignored show request for a closed window: the main window is not open");
        return;
    }
    Logger::Info("Main window shown at the request of another launcher start");
}

void App::RunPlayAction() {
    // Starting the game is the main view's work; until it exists the request has no one to go to.
    if (!playRequest_) {
        Logger::Info("Play request of another launcher start dropped: the main view is not open");
        return;
    }
    try {
        // Guarded because this runs from the event loop, where an exception of the handler would
        // have no caller to deal with it.
        playRequest_();
    } catch (const std::exception& failure) {
        Logger::Error("Play request of another launcher start failed", &failure);
    }
}

}  // namespace QuendaLauncher
