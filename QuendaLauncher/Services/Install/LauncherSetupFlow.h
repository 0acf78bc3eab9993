#pragma once
// Drives the launcher setup window: installs into the folder the player chose, reports progress
// and failures in the window, and hands over to the installed launcher. Its handlers run on the
// UI thread; installing and starting run off it through the injected runner.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Install/ILauncherInstallWindow.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"

namespace QuendaLauncher {

struct LauncherSetupFlowOptions {
    LauncherInstallationWorkflow* Workflow = nullptr;
    IErrorReportingService* ErrorReports = nullptr;
    std::optional<std::string> DownloadId;
    // Runs work off the UI thread, then done on the UI thread with the work's failure or null.
    std::function<void(std::function<void()> work, std::function<void(std::exception_ptr)> done)>
        RunInBackground;
    // Runs a call on the UI thread.
    std::function<void(std::function<void()>)> PostToUi;
    std::function<void()> RequestShutdown;
};

class LauncherSetupFlow {
public:
    static constexpr std::chrono::milliseconds HandOffDelay{250};
    static constexpr std::string_view BlockedByPolicyMessage =
        "Windows did not allow the launcher to start (Smart App Control, Windows Application Control or "
        "security "
        "software).\n\nAdd the launcher folder to your antivirus exceptions, or turn off Smart App Control "
        "in Windows "
        "Security > App & browser control > Smart App Control settings, then try again.";

    // Subscribes to the window's requests for as long as the flow lives. The pause before the
    // hand-over runs on clock.
    LauncherSetupFlow(ILauncherInstallWindow& window, IClock& clock, LauncherSetupFlowOptions options);
    ~LauncherSetupFlow();
    LauncherSetupFlow(const LauncherSetupFlow&) = delete;
    LauncherSetupFlow& operator=(const LauncherSetupFlow&) = delete;

    // Ignored while an install runs.
    void OnInstallRequested(const std::filesystem::path& root);
    // Starts the installed launcher once; finished runs on the UI thread when the attempt is over.
    void OpenInstalledLauncher(std::function<void()> finished = {});

    const std::optional<std::filesystem::path>& InstalledExecutable() const { return installedExecutable_; }

private:
    void ReportFailure(std::exception_ptr failure, std::string_view stage);

    ILauncherInstallWindow& window_;
    IClock& clock_;
    LauncherSetupFlowOptions options_;
    std::optional<std::filesystem::path> installedExecutable_;
    bool installing_ = false;
    bool launching_ = false;
    Signal<std::filesystem::path>::Connection installConnection_{};
    Signal<>::Connection continueConnection_{};
    Signal<>::Connection cancelConnection_{};
};

}  // namespace QuendaLauncher
