// "play" from a second start of the launcher: a launch at once when idle, one queued launch while
// another operation runs, and a notice when there is no game to launch.

#include <fmt/format.h>

#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// Turns an outside request to play into a launch, a queued launch or a notice, depending on the
// launcher state and on whether the game is installed. A request that meets a busy launcher sets
// one shared flag, and once the state is Idle the scheduler posts the queued run to the UI. A
// second flag marks that run as active, so queued runs do not overlap, and a request arriving
// during one is picked up when it ends. Queued and blocked requests log and report the same line
// of facts about the launcher.
constexpr std::string_view NotInstalledTitle = "Game Not Installed";
constexpr std::string_view NotInstalledMessage =
    "The game is not installed yet.\n\nInstall or update the client before launching it.";
constexpr std::string_view NotInstalledStage = "launch-direct-not-installed";

std::string_view LauncherStateName(LauncherState state) {
    switch (state) {
        case LauncherState::Idle:
            return "Idle";
        case LauncherState::Checking:
            return "Checking";
        case LauncherState::UpdatingLauncher:
            return "UpdatingLauncher";
        case LauncherState::Updating:
            return "Updating";
        case LauncherState::Downloading:
            return "Downloading";
        case LauncherState::Installing:
            return "Installing";
        case LauncherState::Verifying:
            return "Verifying";
        case LauncherState::Repairing:
            return "Repairing";
        case LauncherState::Launching:
            return "Launching";
    }
    // Reached only by a value outside the listed states, so a state added to the enum needs its
    // own case to show up by name in the logs.
    return "Unknown";
}

const char* Flag(bool value) {
    return value ? "True" : "False";
}

// Every line break, of any kind, as one space.
std::string Flattened(std::string_view message) {
    std::string flat;
    for (std::size_t i = 0; i < message.size(); ++i) {
        // The '\r' of a pair is dropped and its '\n' then supplies the single space: "a\r\nb"
        // becomes "a b". Separate breaks are not merged, so "a\n\nb" keeps two spaces.
        if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
            continue;
        }
        flat += message[i] == '\n' || message[i] == '\r' ? ' ' : message[i];
    }
    return flat;
}

}  // namespace

std::string MainViewModel::ExternalPlayFacts() const {
    // Reads the members at the moment of the call. During a first download it starts
    // "state=Downloading, isWorking=True, isGameInstalled=False".
    return std::string("state=") + std::string(LauncherStateName(State())) +
           ", isWorking=" + Flag(State() != LauncherState::Idle) +
           ", isGameInstalled=" + Flag(isGameInstalled_) + ", localVersion=" + std::to_string(localVersion_) +
           ", serverVersion=" + std::to_string(serverVersion_) +
           ", launcherUpdateAvailable=" + Flag(launcherUpdateAvailable_);
}

Task<> MainViewModel::LaunchGameDirectAsync() {
    // Runs for every request, even one that is then queued or blocked. A failure is only logged,
    // so it cannot keep the game from starting.
    try {
        if (services_.PrepareInterfaceSettings) {
            services_.PrepareInterfaceSettings(services_.InstallationStates->ResolveGamePath(
                installPath_.isEmpty() ? std::nullopt
                                       : std::optional<std::string>(installPath_.toStdString())));
        }
    } catch (const std::exception& error) {
        Logger::Warning(std::string("Interface settings not applied on launcher activation: ") +
                        error.what());
    }
    Logger::Info(std::string("LaunchGameDirect: IsWorking=") + Flag(State() != LauncherState::Idle) +
                 ", IsGameInstalled=" + Flag(isGameInstalled_) + ", State=" +
                 std::string(LauncherStateName(State())) + ", LocalVersion=" + std::to_string(localVersion_) +
                 ", ServerVersion=" + std::to_string(serverVersion_) +
                 ", LauncherUpdateAvailable=" + Flag(launcherUpdateAvailable_));
    // Nothing is awaited between the log line above and this check, so the logged state is the one
    // that decides.
    if (State() != LauncherState::Idle) {
        QueueExternalPlayRequest("launcher-busy");
        co_return;
    }
    if (isGameInstalled_) {
        // Awaited first, so the launch begins only after the selection has been loaded; if loading
        // throws, there is no launch.
        co_await EnsurePreferredAuthSelectionLoadedAsync();
        co_await LaunchSelectedOrManualAsync();
    } else {
        co_await NotifyExternalPlayBlockedAsync(
            std::string(NotInstalledTitle), std::string(NotInstalledMessage), std::string(NotInstalledStage));
    }
}

void MainViewModel::QueueExternalPlayRequest(std::string_view reason) {
    // Repeated requests collapse into one. Three of them during a download give three log lines
    // but one report and one queued launch.
    const bool queuedBefore = externalPlayQueued_;
    externalPlayQueued_ = true;
    // Each request moves this time forward, so the wait logged later counts from the latest
    // request, not the first.
    externalPlayQueuedAt_ = Context().Timers.Clock().UtcNow();
    const std::string line =
        "External play request queued: reason=" + std::string(reason) + ", " + ExternalPlayFacts();
    Logger::Warning(line);
    if (!queuedBefore) {
        ReportInvalidOperation(line, "launch-direct-queued");
    }
    SetStatusText(QStringLiteral("Game launch queued — waiting for current launcher work to finish"));
    RevealMainWindow();
}

void MainViewModel::ScheduleQueuedExternalPlayIfReady() {
    if (externalPlayQueued_ && !externalPlayRunning_ && State() == LauncherState::Idle) {
        // Posted instead of started here, so the code that has just changed the state can finish
        // first.
        PostToUi([this] { StartFlow(RunQueuedExternalPlayRequestAsync(), "The queued game launch"); });
    }
}

Task<> MainViewModel::RunQueuedExternalPlayRequestAsync() {
    // The conditions are checked again because time passes between posting and running. If two
    // runs were posted, the first clears the queued flag and the second returns here.
    if (!externalPlayQueued_ || externalPlayRunning_ || State() != LauncherState::Idle) {
        co_return;
    }
    externalPlayRunning_ = true;
    // Worked out before the first await, since a new request during the launch overwrites the
    // queued time.
    const auto waited = Context().Timers.Clock().UtcNow() - externalPlayQueuedAt_;
    // Cleared before the launch, not after it: a request that arrives while the launch is awaited
    // sets the flag again and is not lost.
    externalPlayQueued_ = false;
    // The failure is held back so that the running flag is reset and the next request scheduled
    // first. A flag left set would refuse every later queued launch.
    std::exception_ptr failure;
    try {
        if (isGameInstalled_) {
            // The wait is shown with one decimal, so 12.34 seconds is logged as "12.3s".
            Logger::Info(fmt::format("Starting queued external game launch after {:.1f}s wait",
                                     std::chrono::duration<double>(waited).count()));
            SetStatusText(QStringLiteral("Starting queued game launch..."));
            co_await EnsurePreferredAuthSelectionLoadedAsync();
            co_await LaunchSelectedOrManualAsync();
        } else {
            co_await NotifyExternalPlayBlockedAsync(std::string(NotInstalledTitle),
                                                    std::string(NotInstalledMessage),
                                                    std::string(NotInstalledStage));
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    externalPlayRunning_ = false;
    // A request that came in meanwhile is served next.
    ScheduleQueuedExternalPlayIfReady();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Task<> MainViewModel::NotifyExternalPlayBlockedAsync(std::string title, std::string message,
                                                     std::string stage) {
    // The log line, the report and the status text use the flattened message, while the dialog
    // below gets the original with its line breaks.
    const std::string flat = Flattened(message);
    const std::string line =
        "External play request blocked: stage=" + stage + ", " + ExternalPlayFacts() + ", message=" + flat;
    Logger::Warning(line);
    ReportInvalidOperation(line, stage);
    SetStatusText(QString::fromStdString(flat));
    RevealMainWindow();
    // Without a dialog service the request still leaves a log line, a report and a status text.
    if (!services_.Dialogs) {
        co_return;
    }
    MessageDialogRequest request{std::move(title), std::move(message), MessageDialogKind::Warning,
                                 MessageDialogButtons::Ok};
    // Looked up after RevealMainWindow, so a window that was just brought up can own the dialog.
    QObject* owner = services_.Shell->VisibleMainWindow();
    co_await AskMessageDialog(*services_.Dialogs, Context().Ui, Lifetime(), std::move(request), owner);
}

}  // namespace QuendaLauncher
