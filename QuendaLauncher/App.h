#pragma once
// The launcher's Qt Quick application: its start-up in two stages (error reporting, the logger,
// the data folder, the profile and the services; then the settings, the game update servers,
// the background work and the first window), the main window over the main view model, what a
// second start of the launcher asks for ("show", "play"), and the exit in its order.

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Platform/TaskbarProgress.h"
#include "QuendaLauncher/ShowWindowPipe.h"

class QSocketNotifier;

namespace QuendaLauncher {

class Dispatcher;
class GameInstallViewModel;
class IErrorReportingService;
class LauncherInstallationWorkflow;
class LauncherInstallWindow;
class LauncherSetupFlow;
class ILauncherShellService;
class IMessageDialogs;
class LauncherServices;
class MainViewModel;
class SettingsDialogs;

class App : public QObject {
    Q_OBJECT

public:
    // Needs the Qt application object of the process; services is the composition root that
    // windows and view models take their services from, and outlives the application. arguments
    // are the program's, without its name.
    explicit App(LauncherServices& services, std::vector<std::string> arguments = {},
                 QObject* parent = nullptr);
    ~App() override;

    // What Start left the application with.
    enum class StartOutcome {
        MainWindowOpen,
        // The launcher needs setting up: the setup window is open instead of the main window.
        SetupWindowOpen,
        // The start was refused with a message; nothing else started and the application ends.
        Stopped,
        // Settling an interrupted launcher update changed this program's own file: the restored
        // launcher (RestoredLauncher) must be started in its place, and this process ends.
        HandOverToRestoredLauncher,
    };

    // Both stages of the start-up, then the first window. A data folder that cannot be prepared
    // shows "Launcher Settings Unavailable"; any other failure is logged as "Launcher
    // initialization failed" and shown as "Launcher Could Not Start". Either way nothing else
    // starts and the outcome is Stopped.
    StartOutcome Start();

    // Shows the message of a refused start through the platform message box and flushes the
    // log; a failure to show it is logged. The caller ends the application.
    static void ShowStartupError(std::string_view title, std::string_view message);

    // Makes the main view model (once) and opens the main window over it; false (logged) when
    // the window could not be loaded.
    bool ShowMainWindow();

    // Whether the first window must be the game installation window: the game is not recorded
    // as installed with its canonical manifest, or its executable is missing, or its state
    // cannot be read (each but the first logged). honourPreview: the install preview counts too.
    bool RequiresGameInstallation(bool honourPreview);

    // Makes sure that the game client's interface settings in gameFolder are the launcher's (the
    // production profile only): the server selection repaired, the default system settings file
    // made when a client is there. Raises what went wrong.
    void PrepareInterfaceSettingsAtStartup(const std::filesystem::path& gameFolder);

    // Run by Start once the data folder is ready: brings the launcher's shortcuts and uninstall
    // entry up to date after an update whose own refresh failed. A failure is logged and tried
    // again at the next start.
    void SetInstallationRefresh(std::function<void()> refresh) { installationRefresh_ = std::move(refresh); }

    // From now on a request of the session to end the program (SIGTERM, SIGINT, SIGHUP) quits
    // the application through its normal exit.
    void HandleTerminationRequests();

    // A request to end the application: false (refused) while it is already ending, else the
    // application is marked as ending.
    bool AcceptShutdownRequest();

    // The exit, once, when the application ends: marked as ending, "Application exiting", the
    // main view's presence stopped, the session's end logged and flushed, then every service
    // disposed.
    void OnExit();

    // What ends the process: the text is logged and flushed, appended to crash.log in the logs
    // folder and, with a failure, reported as "unhandled". From any thread; never fails.
    void HandleUnhandledException(const std::exception_ptr& failure) noexcept;

    LauncherServices& Services() const { return services_; }

    // Launcher setup. With a workflow, a start asked to set up the launcher ("--setup-source"), or
    // one from a folder that is not an installed launcher, opens the setup window over it at the
    // very start (after the log, before the data folder and the services); the install preview
    // never does. Without one the launcher always starts.
    void SetLauncherSetup(std::shared_ptr<LauncherInstallationWorkflow> workflow);
    // The setup window once a start opened it.
    LauncherInstallWindow* SetupWindow() const;

    // The launcher to start instead of this one after HandOverToRestoredLauncher.
    const std::optional<std::filesystem::path>& RestoredLauncher() const { return restoredLauncher_; }

    // The main window, or none before it opened or after it was closed.
    QQuickWindow* MainWindow() const { return mainWindow_; }
    // The main view model once the main window was made.
    MainViewModel* MainView() const { return mainViewModel_.get(); }

    // --- The first-run game installation window ---
    // The installation window while it is open (none before, and after the hand-off to the main
    // window), and its view model.
    QQuickWindow* GameInstallationWindow() const { return gameInstallWindow_; }
    GameInstallViewModel* GameInstallView() const { return gameInstallViewModel_.get(); }

    bool IsExiting() const { return isExiting_; }
    bool IsGameInstallPreview() const { return isGameInstallPreview_; }
    // "--play" was given and the game does not need installing first.
    bool IsPlayRequestedAtStartup() const { return isPlayRequestedAtStartup_; }

    // Queues the action of a pipe command for the UI thread; callable from any thread.
    void PostCommand(PipeCommand command);
    // Where a "play" request of another start goes on the UI thread: the main view model's
    // external play request. Until one is set the request is dropped with a log line.
    void SetPlayRequestHandler(std::function<void()> handler) { playRequest_ = std::move(handler); }

private:
    bool HasArgument(std::string_view option) const;
    StartOutcome InitializeLauncher();
    void ContinueStartup();
    // The game update servers: the developer profile's own, else those discovery finds.
    std::vector<std::string> FindGameUpdateServers();
    void StartSetupLeftoverCleanup();
    void ShowGameInstallationWindow();
    // The installation window's request for the launcher: the main window takes over once the
    // game counts as installed.
    void OnGameInstallLauncherRequested();
    void ConfigureApplicationExit();
    void InstallExceptionHooks();
    // Starts the launcher's analytics and disposes it when the application ends.
    void StartAnalytics();
    // Shows, restores and activates the main window (the installation window before the game is
    // installed); false without one.
    bool RevealMainWindow();
    void RunShowAction();
    void RunPlayAction();
    // Launcher setup (AppLauncherSetup.cpp).
    bool RequiresLauncherSetup() const;
    void OpenLauncherSetup();
    void WaitForSetupWork();

    LauncherServices& services_;
    std::vector<std::string> arguments_;
    std::shared_ptr<IErrorReportingService> errorReporting_;
    LauncherRegistry registry_;
    std::unique_ptr<Dispatcher> dispatcher_;
    Platform::TaskbarProgress taskbar_;
    Platform::ProcessStarter starter_;
    std::shared_ptr<ILauncherShellService> shell_;
    // Before the view model: the windows and dialogs over it go first.
    std::unique_ptr<MainViewModel> mainViewModel_;
    QQmlApplicationEngine engine_;
    std::shared_ptr<IMessageDialogs> dialogs_;
    // Opens the settings dialog for the shell; made with the main view.
    std::unique_ptr<SettingsDialogs> settingsDialogs_;
    QPointer<QQuickWindow> mainWindow_;
    // The first-run installation window goes before its view model.
    std::unique_ptr<GameInstallViewModel> gameInstallViewModel_;
    QPointer<QQuickWindow> gameInstallWindow_;
    std::unique_ptr<QSocketNotifier> terminationNotifier_;
    std::function<void()> installationRefresh_;
    std::function<void()> playRequest_;
    std::optional<std::filesystem::path> restoredLauncher_;
    // Launcher setup: the flow goes before the window it drives; work it left on the pool is
    // waited for before either goes.
    struct SetupWork;
    std::shared_ptr<LauncherInstallationWorkflow> setupWorkflow_;
    std::shared_ptr<SetupWork> setupWork_;
    QPointer<QQuickWindow> setupWindow_;
    std::unique_ptr<LauncherSetupFlow> setupFlow_;
    bool isExiting_ = false;
    bool exitHandled_ = false;
    bool exitConfigured_ = false;
    bool isGameInstallPreview_ = false;
    bool isPlayRequestedAtStartup_ = false;
};

}  // namespace QuendaLauncher
