#pragma once
// The launcher's Qt Quick application: it opens the main window from the view resources and
// carries out, on the UI thread, what a second start of the launcher asks for ("show",
// "play"). A request of the session to end the program closes it in order.

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "QuendaLauncher/ShowWindowPipe.h"

class QSocketNotifier;

namespace QuendaLauncher {

class LauncherServices;

class App : public QObject {
    Q_OBJECT

public:
    // The view of the main window among the resources.
    static const QUrl MainWindowUrl;

    // Needs the Qt application object of the process; services is the composition root that
    // windows and view models take their services from, and outlives the application.
    explicit App(LauncherServices& services, QObject* parent = nullptr);
    ~App() override;

    // What Start left the application with.
    enum class StartOutcome {
        MainWindowOpen,
        // The start was refused with a message; nothing else started and the application ends.
        Stopped,
        // Settling an interrupted launcher update changed this program's own file: the restored
        // launcher (RestoredLauncher) must be started in its place, and this process ends.
        HandOverToRestoredLauncher,
    };

    // Starts the session's log, prepares the launcher's data folder and opens the main window.
    // When the data folder cannot be prepared, the "Launcher Settings Unavailable" message is
    // shown and nothing else starts. Fails with InvalidOperationError when the window could not
    // be loaded. The session ends with the application.
    StartOutcome Start();

    // Shows the message of a refused start through the platform message box and flushes the
    // log; a failure to show it is logged. The caller ends the application.
    static void ShowStartupError(std::string_view title, std::string_view message);

    // Loads the main window and shows it; false (logged) when it could not be loaded.
    bool ShowMainWindow();

    // Run by Start once the data folder is ready: brings the launcher's shortcuts and uninstall
    // entry up to date after an update whose own refresh failed. A failure is logged and tried
    // again at the next start.
    void SetInstallationRefresh(std::function<void()> refresh) { installationRefresh_ = std::move(refresh); }

    // From now on a request of the session to end the program (SIGTERM, SIGINT, SIGHUP) quits
    // the application through its normal exit.
    void HandleTerminationRequests();

    LauncherServices& Services() const { return services_; }

    // The launcher to start instead of this one after HandOverToRestoredLauncher.
    const std::optional<std::filesystem::path>& RestoredLauncher() const { return restoredLauncher_; }

    // The main window, or none before Start or after it was closed.
    QQuickWindow* MainWindow() const { return mainWindow_; }

    // Queues the action of a pipe command for the UI thread; callable from any thread.
    void PostCommand(PipeCommand command);
    // Where a "play" request of another start goes on the UI thread: the main view model's
    // external play request. Until one is set the request is dropped with a log line.
    void SetPlayRequestHandler(std::function<void()> handler) { playRequest_ = std::move(handler); }

private:
    // Starts the launcher's analytics and disposes it when the application ends.
    void StartAnalytics();
    void RunShowAction();
    void RunPlayAction();

    LauncherServices& services_;
    QQmlApplicationEngine engine_;
    QPointer<QQuickWindow> mainWindow_;
    std::unique_ptr<QSocketNotifier> terminationNotifier_;
    std::function<void()> installationRefresh_;
    std::function<void()> playRequest_;
    std::optional<std::filesystem::path> restoredLauncher_;
};

}  // namespace QuendaLauncher
