#include "QuendaLauncher/App.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/MessageBox.h"
#include "QuendaLauncher/Platform/TerminationRequest.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Settings/LauncherRegistryStore.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/LauncherUserData.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Views/ViewEngine.h"

namespace QuendaLauncher {

namespace {

// A write killed before its rename leaves its temporary file behind for good: remove those of our
// own writers in each folder the launcher writes, and nothing else. The logs folder is left out:
// this process's logger is already writing there.
void SweepStoppedWritesOfDataFolders(const std::filesystem::path& dataRoot) {
    using Names = std::vector<std::string_view>;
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
    if (const auto originState = OriginState::GetStateFilePath()) {
        const std::string name = originState->filename().string();
        SweepStoppedWrites(originState->parent_path(), named({name}), log);
    }
}

}  // namespace

const QUrl App::MainWindowUrl(QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/MainWindow.qml"));

App::App(LauncherServices& services, QObject* parent) : QObject(parent), services_(services) {
    PrepareViewEngine(engine_);
}

App::~App() = default;

void App::HandleTerminationRequests() {
    if (terminationNotifier_) {
        return;
    }
    const int requests = Platform::TerminationRequestDescriptor();
    terminationNotifier_ = std::make_unique<QSocketNotifier>(requests, QSocketNotifier::Read);
    connect(terminationNotifier_.get(), &QSocketNotifier::activated, this, [requests] {
        char drained[64];
        while (::read(requests, drained, sizeof drained) > 0) {
        }
        Logger::Info("The session asked the launcher to close");
        QCoreApplication::quit();
    });
}

App::StartOutcome App::Start() {
    Logger::Initialize(LogLevel::Info);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] {
        Logger::EndSession("normal");
        Logger::Flush();
    });
    try {
        // Read before the recovery: once it puts another file in its place, the link of the
        // running program names a deleted file.
        const std::filesystem::path self = Platform::CurrentExecutablePath();
        // An updater stopped in the middle leaves its journal: put back the whole old launcher, or
        // keep the whole new one when that run had finished.
        if (const auto recovery = RecoverInterruptedReplacement(
                self.parent_path(), [](const std::string& line) { Logger::Info(line); })) {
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
        ShowStartupError("Launcher Settings Unavailable",
                         "The launcher could not prepare your saved settings. Your existing files have been "
                         "kept.\n\nCheck access to your Windows user profile and available disk space, then "
                         "restart the launcher.\n\n" +
                             std::string(failure.what()));
        return StartOutcome::Stopped;
    }
    try {
        SweepStoppedWritesOfDataFolders(services_.DataRoot());
    } catch (const std::exception& failure) {
        // What is left stays for the next start; it harms nothing but disk space.
        Logger::Warning(std::string("Could not sweep stopped writes: ") + failure.what());
    }
    if (AppConfiguration::TelemetryEnabled) {
        StartAnalytics();
    }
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
    if (!ShowMainWindow()) {
        throw InvalidOperationError("The main window could not be opened.");
    }
    return StartOutcome::MainWindowOpen;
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
    Logger::Flush();
}

bool App::ShowMainWindow() {
    engine_.load(MainWindowUrl);
    const auto roots = engine_.rootObjects();
    mainWindow_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constLast());
    if (mainWindow_ == nullptr) {
        Logger::Error("The main window could not be loaded");
        return false;
    }
    Logger::Info("Main window opened");
    return true;
}

void App::PostCommand(PipeCommand command) {
    QMetaObject::invokeMethod(
        this,
        [this, command] {
            if (command == PipeCommand::Play) {
                RunPlayAction();
            } else {
                RunShowAction();
            }
        },
        Qt::QueuedConnection);
}

void App::RunShowAction() {
    if (mainWindow_ == nullptr) {
        Logger::Info("Ignored show request for a closed window: the main window is not open");
        return;
    }
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
    mainWindow_->setWindowStates(Qt::WindowNoState);
    Logger::Info("Main window shown at the request of another launcher start");
}

void App::RunPlayAction() {
    // Starting the game is the main view's work; until it exists the request has no one to go to.
    if (!playRequest_) {
        Logger::Info("Play request of another launcher start dropped: the main view is not open");
        return;
    }
    try {
        playRequest_();
    } catch (const std::exception& failure) {
        Logger::Error("Play request of another launcher start failed", &failure);
    }
}

}  // namespace QuendaLauncher
