#include "QuendaLauncher/Program.h"

#include <QFont>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "QuendaLauncher/App.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/BootstrapLog.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Modes/ContentKeyImport.h"
#include "QuendaLauncher/Modes/HeadlessUpdateSelfTest.h"
#include "QuendaLauncher/Modes/OriginSelfTest.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/MessageBox.h"
#include "QuendaLauncher/Platform/NamedMutex.h"
#include "QuendaLauncher/Platform/ProcessMemory.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "QuendaLauncher/ShowWindowPipe.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Views/QtMessageBox.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

// An option is present when any argument equals it exactly.
bool HasOption(int argc, char** argv, std::string_view option) {
    return std::any_of(argv + 1, argv + argc, [option](const char* argument) { return argument == option; });
}

// An installed copy that an interrupted self-update left under the launcher's old file name.
bool IsInstalledCopyUnderOldName() {
    const fs::path executable = Platform::CurrentExecutablePath();
    std::error_code ignored;
    return EqualsIgnoringAsciiCase(executable.filename().string(), "launcher.exe") &&
           fs::exists(executable.parent_path() / ".installed", ignored);
}

void WriteToStandardError(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A variable that is set but empty counts as unset, as it does for Qt.
bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

constexpr std::string_view kNoDisplay = "No display was found";

// Without a display the toolkit aborts the process and leaves no trace; a platform chosen by
// QT_QPA_PLATFORM (offscreen, vnc, ...) needs none.
void RequireDisplay() {
    if (!IsSet("QT_QPA_PLATFORM") && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
        throw InvalidOperationError(
            std::string(kNoDisplay) +
            ": neither DISPLAY nor WAYLAND_DISPLAY is set. Start the launcher in a "
            "desktop session, or set QT_QPA_PLATFORM=offscreen to run it without one.");
    }
}

// The player is told how to finish by hand what the removal could not.
void ReportUninstallFailure(const std::exception& failure) {
    Program::WriteBootstrapLog("Uninstall failed: " + FailureTypeName(failure) + ": " + failure.what());
    const std::string text =
        "Tarnesk Launcher could not be removed.\n\nClose the launcher and delete its folder by hand: " +
        LauncherUserDataPaths::LauncherDirectory().string();
    try {
        Platform::ShowMessageBox(L::Translate(text), L::Translate("Tarnesk Launcher"),
                                 Platform::MessageBoxStyle::ErrorOk);
    } catch (...) {
        // The bootstrap log already holds the reason.
    }
}

int ReportFatalError(int argc, char** argv, std::string_view reason) {
    const std::string message = "Tarnesk Launcher could not start.\n\n" + std::string(reason);
    Program::WriteBootstrapLog(message);
    // The updater starts the launcher in this mode with no one watching.
    if (!HasOption(argc, argv, "--refresh-installation")) {
        try {
            Platform::ShowMessageBox(L::Translate(message), L::Translate("Launcher Could Not Start"),
                                     Platform::MessageBoxStyle::ErrorOk);
        } catch (...) {
            // The bootstrap log already holds the reason.
        }
    }
    return 1;
}

// Qt ends the process when no platform plugin starts (a display that is named but cannot be
// reached, a platform that cannot load): say why and end with the start-up failure code instead.
// Set only while the Qt application is made, on the main thread.
struct PlatformStart {
    QtMessageHandler PreviousHandler = nullptr;
    int Argc = 0;
    char** Argv = nullptr;
} platformStart;

void EndWhenThePlatformFails(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        platformStart.PreviousHandler(type, context, message);
        return;
    }
    const std::string reason = message.section(QLatin1Char('\n'), 0, 0).toStdString();
    std::_Exit(ReportFatalError(
        platformStart.Argc, platformStart.Argv,
        std::string(kNoDisplay) + ": the user interface could not start (" + BoundForMessage(reason) + ")"));
}

// Setup, refresh and uninstall as the running program.
LauncherInstallationWorkflow InstallationWorkflow(LauncherServices& services,
                                                  Platform::IProcessStarter& starter) {
    LauncherInstallationSettings settings = LauncherInstallationWorkflow::ForRunningProgram(starter);
    settings.LauncherVersion = AppConfiguration::GetLauncherVersion();
    const std::string_view site = ServiceSiteBaseUrl;
    const auto scheme = site.find("://");
    settings.Publisher = std::string(scheme == std::string_view::npos ? site : site.substr(scheme + 3));
    settings.RepairServerSelection = [&services](const fs::path& folder, const ServerProfile& profile) {
        services.ServerSelection()->RepairServerSelectionIfInstalled(folder, profile);
    };
    return LauncherInstallationWorkflow(std::move(settings));
}

}  // namespace

int Program::Main(int argc, char** argv) {
    Platform::LimitAllocatorHeaps();
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        return ReportFatalError(argc, argv, failure.what());
    } catch (...) {
        return ReportFatalError(argc, argv, "An unknown error occurred.");
    }
}

int Program::Run(int& argc, char** argv) {
    // The process's clock: every service takes it from the root.
    LauncherServices::Options options = LauncherServices::ProductionOptions();
    // The hand-over to the updater runs on the pool: the application ends on its own thread,
    // through its normal exit.
    options.ExitProcess = [](int exitCode) {
        QMetaObject::invokeMethod(
            qApp, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
    };
    LauncherServices services(IClock::System(), std::move(options));
    // Origin switches and origin requests reach the launcher log, whatever mode runs.
    services.Origin().SetRequestLog([](const std::string& line) { Logger::Info(line); });

    OriginSelfTestOptions selfTest;
    selfTest.Origin = &services.Origin();
    selfTest.Http = services.HttpOptions();
    selfTest.Site = std::string(ServiceSiteBaseUrl);
    selfTest.LauncherVersion = AppConfiguration::LauncherVersion();
    selfTest.Profile = ServerProfile::BuiltIn().front();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto exitCode = OriginSelfTest::TryRun(arguments, selfTest, services.Clock(), services.Pool(),
                                                     services.Timers())) {
        return *exitCode;
    }

    Platform::ProcessStarter starter;
    if (HasOption(argc, argv, "--refresh-installation")) {
        InstallationWorkflow(services, starter).RefreshInstallation();
        return 0;
    }
    if (const auto exitCode = HeadlessUpdateSelfTest::TryRun(arguments, services)) {
        return *exitCode;
    }
    if (const auto exitCode = ContentKeyImport::TryRun(arguments, services.ContentKeys()->File(), std::cin,
                                                       std::cout, std::cerr)) {
        return *exitCode;
    }
    if (const auto exitCode =
            InstallationWorkflow(services, starter).TryRunQuietInstall(arguments, std::cout)) {
        return *exitCode;
    }

    if (IsInstalledCopyUnderOldName()) {
        const std::string message = OldNameRefusalMessage();
        WriteBootstrapLog(message);
        WriteToStandardError(message);
        return 1;
    }

    // Setup and the install preview may run beside a normal instance.
    const bool guarded =
        !HasOption(argc, argv, "--setup-source") && !HasOption(argc, argv, "--game-install-preview");
    std::optional<Platform::NamedMutex> mutex;
    if (guarded) {
        mutex.emplace(SingleInstanceMutexName);
    }

    int exitCode = 0;
    std::optional<std::filesystem::path> restoredLauncher;
    if (mutex && !mutex->TryAcquire()) {
        const std::string_view command = HasOption(argc, argv, "--play") ? "play" : "show";
        if (!SendPipeCommand(command, services.Clock())) {
            ShowAlreadyRunningMessage();
        }
    } else if (HasOption(argc, argv, "--uninstall")) {
        try {
            InstallationWorkflow(services, starter).PerformUninstall();
        } catch (const std::exception& failure) {
            ReportUninstallFailure(failure);
            exitCode = 1;
        }
    } else {
        exitCode = RunUserInterface(argc, argv, guarded, services, restoredLauncher);
    }
    if (mutex) {
        mutex->Release();
    }
    if (restoredLauncher) {
        // Started once this process no longer holds the single-instance guard, with the same
        // arguments, so the restored launcher runs the start that was asked for.
        try {
            starter.Start({*restoredLauncher, arguments, restoredLauncher->parent_path()});
        } catch (const std::exception& failure) {
            Logger::Error("Could not start the restored launcher " + restoredLauncher->string(), &failure);
            exitCode = 1;
        }
        Logger::Flush();
    }
    return exitCode;
}

int Program::RunUserInterface(int& argc, char** argv, bool serveShowWindowPipe, LauncherServices& services,
                              std::optional<std::filesystem::path>& restoredLauncher) {
    RequireDisplay();
    const auto application = BuildApp(argc, argv);
    // Starts the installed launcher at the end of setup; outlives the application.
    Platform::ProcessStarter setupStarter;
    App app(services, std::vector<std::string>(argv + 1, argv + argc));
    app.SetLauncherSetup(
        std::make_shared<LauncherInstallationWorkflow>(InstallationWorkflow(services, setupStarter)));
    app.SetInstallationRefresh([&services] {
        Platform::ProcessStarter starter;
        InstallationWorkflow(services, starter).RefreshInstallation();
    });
    app.HandleTerminationRequests();
    std::jthread pipeServer;
    if (serveShowWindowPipe) {
        pipeServer = std::jthread([&app](std::stop_token stop) { PipeServerLoop(stop, app); });
    }
    const App::StartOutcome outcome = app.Start();
    if (outcome == App::StartOutcome::HandOverToRestoredLauncher) {
        restoredLauncher = app.RestoredLauncher();
        return 0;
    }
    if (outcome == App::StartOutcome::Stopped) {
        return 0;
    }
    // Boxes become dialogs once a window exists; before it they go to the standard error stream.
    const Platform::ScopedMessageBoxPresenter messageBoxes(&QtMessageBox::Show);
    QGuiApplication::exec();
    // The server stops at once; nothing after the user interface may keep the process alive.
    pipeServer.request_stop();
    return 0;
}

bool Program::SendPipeCommand(std::string_view command, IClock& clock) {
    try {
        SendShowWindowCommand(command, clock);
        return true;
    } catch (const std::exception& failure) {
        WriteBootstrapLog("Existing instance did not answer pipe command '" + std::string(command) +
                          "': " + FailureTypeName(failure) + ": " + failure.what());
        return false;
    }
}

void Program::ShowAlreadyRunningMessage() {
    const std::string text =
        "Tarnesk Launcher is already running, but the existing process is not responding.\n\nOpen Task "
        "Manager, end tarnesk.exe and TarneskUpdater.exe if they are present, then start the launcher "
        "again.\n\nIf this keeps happening, reinstall Tarnesk Launcher using the latest installer.";
    std::string oneLine = text;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    WriteBootstrapLog(oneLine);
    try {
        Platform::ShowMessageBox(L::Translate(text), L::Translate("Tarnesk Launcher Is Already Running"),
                                 Platform::MessageBoxStyle::WarningOk);
    } catch (const std::exception& failure) {
        WriteBootstrapLog("Failed to show single-instance MessageBox: " + FailureTypeName(failure) + ": " +
                          failure.what());
    }
}

void Program::PipeServerLoop(std::stop_token stop, App& app) {
    RunShowWindowPipeServer(
        stop, [&app](PipeCommand command) { app.PostCommand(command); }, app.Services().Clock());
}

void Program::WriteBootstrapLog(std::string_view message) {
    BootstrapLog::Write(message);
}

std::unique_ptr<QGuiApplication> Program::BuildApp(int& argc, char** argv) {
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    platformStart = {qInstallMessageHandler(&EndWhenThePlatformFails), argc, argv};
    auto application = std::make_unique<QGuiApplication>(argc, argv);
    qInstallMessageHandler(platformStart.PreviousHandler);
    QGuiApplication::setFont(QFont(QStringLiteral("Inter")));
    return application;
}

std::string Program::OldNameRefusalMessage() {
    return "The launcher could not complete its update. Download the Tarnesk installer from " +
           std::string(ServiceSiteBaseUrl) +
           "/download/tarnesk.exe and install it into your existing Tarnesk folder.";
}

}  // namespace QuendaLauncher
