// The application's launcher-setup start: the setup window over the installation workflow, its
// install and hand-over on the pool, their results back on the UI thread.
#include <QCoreApplication>
#include <QGuiApplication>
#include <condition_variable>
#include <mutex>

#include "QuendaLauncher/App.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Platform/QtFolderPicker.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "QuendaLauncher/Services/Install/LauncherSetupFlow.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/Views/Setup/LauncherInstallWindow.h"

namespace QuendaLauncher {

// The setup work still on the pool: the install and the hand-over use the flow and the window,
// so neither goes before the work has returned.
struct App::SetupWork {
    // Guards Running, which counts the jobs submitted and not yet finished.
    std::mutex Mutex;
    std::condition_variable Idle;
    int Running = 0;
};

void App::SetLauncherSetup(std::shared_ptr<LauncherInstallationWorkflow> workflow) {
    setupWorkflow_ = std::move(workflow);
}

LauncherInstallWindow* App::SetupWindow() const {
    return LauncherInstallWindow::Of(setupWindow_);
}

bool App::RequiresLauncherSetup() const {
    if (!setupWorkflow_ || isGameInstallPreview_) {
        return false;
    }
    // The argument forces setup without asking the workflow whether an installation is needed.
    return HasArgument("--setup-source") || setupWorkflow_->IsInstallationRequired();
}

// Blocks the caller until the count is zero, and returns at once if setup was not opened. A job
// counts as finished once its done call has been posted, not once that call has run.
void App::WaitForSetupWork() {
    if (!setupWork_) {
        return;
    }
    std::unique_lock lock(setupWork_->Mutex);
    setupWork_->Idle.wait(lock, [this] { return setupWork_->Running == 0; });
}

void App::OpenLauncherSetup() {
    Logger::Info("Launcher setup started");
    // The application ends only when setup asks for it, not when a window closes.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    ConfigureApplicationExit();
    setupWork_ = std::make_shared<SetupWork>();

    const auto shutdown = [this] {
        if (AcceptShutdownRequest()) {
            QCoreApplication::quit();
        }
    };
    LauncherSetupFlowOptions options;
    options.ErrorReports = errorReporting_.get();
    options.RunInBackground = [this](std::function<void()> work,
                                     std::function<void(std::exception_ptr)> done) {
        {
            // Counted before Submit, so a wait that starts right after this call already sees the
            // job.
            std::lock_guard lock(setupWork_->Mutex);
            ++setupWork_->Running;
        }
        // The job holds the shared counter and a dispatcher handle by value, so it reaches neither
        // through this.
        services_.Pool().Submit([work = std::move(work), done = std::move(done), running = setupWork_,
                                 ui = dispatcher_->GetHandle()]() mutable {
            std::exception_ptr failure;
            // An exception from the work is caught here and travels to done on the UI thread; a
            // null pointer there means success. Without the catch the count below would not fall
            // and WaitForSetupWork would block.
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            ui.Post([done = std::move(done), failure] { done(failure); });
            // The result is posted before the count falls, so whoever wakes from the wait finds it
            // already handed to the dispatcher.
            std::lock_guard lock(running->Mutex);
            --running->Running;
            running->Idle.notify_all();
        });
    };
    options.PostToUi = [ui = dispatcher_->GetHandle()](std::function<void()> call) {
        ui.Post(std::move(call));
    };
    options.RequestShutdown = shutdown;

    // The last argument builds the window when the workflow calls it with the folder and size. The
    // window is kept in setupWindow_, and the workflow gets a reference, so setupWindow_ must hold
    // it for as long as that reference is used.
    setupFlow_ = setupWorkflow_->RunInstaller(
        arguments_, services_.Clock(), std::move(options),
        [this, shutdown](const std::filesystem::path& root, std::uint64_t size) -> ILauncherInstallWindow& {
            LauncherInstallWindowHost host;
            host.IsExiting = [this] { return isExiting_; };
            host.RequestShutdown = shutdown;
            host.Dialogs = dialogs_;
            host.FolderPicker = std::make_shared<Platform::QtFolderPicker>(engine_);
            setupWindow_ = LauncherInstallWindow::Create(engine_, root, static_cast<std::int64_t>(size),
                                                         std::move(host));
            setupWindow_->show();
            return *LauncherInstallWindow::Of(setupWindow_);
        });
    Logger::Info("Launcher setup window opened");
}

}  // namespace QuendaLauncher
