/*
 * Turns the setup window's requests into an install followed by a start of the installed launcher.
 * An install request runs InstallIntoRoot in the background; success stores the executable and
 * goes straight on to OpenInstalledLauncher, which a continue request can call again after a
 * failed start. The two flags change in the handlers and the done callbacks, both on the UI
 * thread, so they need no lock. Background work and its callbacks capture this, so the flow has to
 * outlive what it has started.
 */
#include "QuendaLauncher/Services/Install/LauncherSetupFlow.h"

#include <memory>
#include <utility>

#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

bool IsPolicyBlocked(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::ProcessStartError& start) {
        return LauncherUpdateBlock::IsPolicyBlock(static_cast<std::int32_t>(start.WindowsCode()));
    } catch (...) {
        return false;
    }
}

std::string MessageOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// Hands each report to the window on the UI thread.
class WindowProgress final : public IProgress<LauncherInstallProgress> {
public:
    WindowProgress(ILauncherInstallWindow& window, std::function<void(std::function<void()>)> postToUi)
        : window_(window), postToUi_(std::move(postToUi)) {}
    void Report(const LauncherInstallProgress& value) override {
        // The value is copied because the posted call may run after Report has returned; the
        // window is held by reference and must still exist then.
        postToUi_([&window = window_, value] { window.ReportProgress(value.Percent, value.Status); });
    }

private:
    ILauncherInstallWindow& window_;
    std::function<void(std::function<void()>)> postToUi_;
};

}  // namespace

LauncherSetupFlow::LauncherSetupFlow(ILauncherInstallWindow& window, IClock& clock,
                                     LauncherSetupFlowOptions options)
    : window_(window), clock_(clock), options_(std::move(options)) {
    installConnection_ =
        window_.InstallRequested.Connect([this](const fs::path& root) { OnInstallRequested(root); });
    continueConnection_ = window_.ContinueRequested.Connect([this] { OpenInstalledLauncher(); });
    cancelConnection_ = window_.CancelRequested.Connect([this] {
        if (options_.RequestShutdown) {
            options_.RequestShutdown();
        }
    });
}

LauncherSetupFlow::~LauncherSetupFlow() {
    // The handlers capture this, so a window that outlives the flow would otherwise call into a
    // destroyed object.
    window_.InstallRequested.Disconnect(installConnection_);
    window_.ContinueRequested.Disconnect(continueConnection_);
    window_.CancelRequested.Disconnect(cancelConnection_);
}

void LauncherSetupFlow::ReportFailure(std::exception_ptr failure, std::string_view stage) {
    if (options_.ErrorReports != nullptr) {
        options_.ErrorReports->Report(failure, stage, LauncherFailure::From(failure));
    }
}

void LauncherSetupFlow::OnInstallRequested(const fs::path& root) {
    if (installing_) {
        return;
    }
    installing_ = true;
    // Shared by the work, which writes it, and the done callback, which reads it, since both run
    // after this function may have returned.
    auto executable = std::make_shared<fs::path>();
    auto progress = std::make_shared<WindowProgress>(window_, options_.PostToUi);
    options_.RunInBackground(
        [this, root, executable, progress] {
            *executable = options_.Workflow->InstallIntoRoot(root, progress.get(), options_.DownloadId);
        },
        [this, root, executable](std::exception_ptr failure) {
            if (failure) {
                ReportFailure(failure, "launcher-install");
                window_.ReportStatus(LauncherInstallationWorkflow::DescribeInstallFailure(root, failure));
                installing_ = false;
                return;
            }
            installedExecutable_ = *executable;
            // The flag stays set until the start attempt is over, so a second install cannot
            // replace files while the launcher is being started.
            OpenInstalledLauncher([this] { installing_ = false; });
        });
}

void LauncherSetupFlow::OpenInstalledLauncher(std::function<void()> finished) {
    if (launching_ || !installedExecutable_) {
        // Called on the refused path too, or the install's finished callback would leave
        // installing_ set for good.
        if (finished) {
            finished();
        }
        return;
    }
    launching_ = true;
    window_.ShowGameDownloadStarting();
    const fs::path executable = *installedExecutable_;
    options_.RunInBackground(
        [this, executable] {
            clock_.WaitFor(HandOffDelay, {});
            options_.Workflow->StartInstalledLauncher(executable);
        },
        [this, finished = std::move(finished)](std::exception_ptr failure) {
            // launching_ stays true after a success, so a late continue request cannot start a
            // second launcher during shutdown.
            if (!failure) {
                window_.SetCloseAllowed(true);
                window_.Close();
                if (options_.RequestShutdown) {
                    options_.RequestShutdown();
                }
            } else if (IsPolicyBlocked(failure)) {
                // Cleared so that a continue request can try again; installedExecutable_ is still
                // set, so no new install is needed.
                launching_ = false;
                ReportFailure(failure, "launcher-install-blocked-by-windows");
                window_.ShowCompleted(std::string(BlockedByPolicyMessage));
            } else {
                launching_ = false;
                ReportFailure(failure, "launcher-install-handoff");
                window_.ShowCompleted("Could not start the game download: " + MessageOf(failure) +
                                      ". Try again or use the desktop shortcut.");
            }
            if (finished) {
                finished();
            }
        });
}

}  // namespace QuendaLauncher
