// The one path that starts the game client: the checks and preparations before the start, the
// login arguments and the launch's bootstrap, the start itself, and whether the launcher window
// hides while the game runs.

#include <algorithm>
#include <thread>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Platform/Processes.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"
#include "QuendaLauncher/Services/GameClient/IServerSelectionService.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameClientStart.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/Servers/IGameRouteService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsAttempt.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "QuendaLauncher/Services/Update/IHashService.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SmartAppControlState.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModelWatch.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The length is passed on with the pointer because a string_view need not end in a zero byte.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Holds for any stored exception: one that yields no std::exception object gives "unknown error",
// and a real message goes through BoundForMessage before it reaches a dialog.
std::string MessageOf(const std::exception_ptr& error) {
    const std::exception* failure = ExceptionObject(error);
    return failure ? BoundForMessage(failure->what()) : std::string("unknown error");
}

// The table is indexed by the enumerator's numeric value, so its order must follow LauncherState.
// A value past the end gives "Unknown" instead of reading outside the table; a new state added in
// the middle of the enum without a name here would shift the names after it.
std::string_view StateName(LauncherState state) {
    static constexpr std::string_view names[] = {"Idle",      "Checking",    "UpdatingLauncher",
                                                 "Updating",  "Downloading", "Installing",
                                                 "Verifying", "Repairing",   "Launching"};
    const auto index = static_cast<std::size_t>(state);
    return index < std::size(names) ? names[index] : std::string_view("Unknown");
}

// Compares plain ASCII ranges and ignores the locale, so the bytes of a multi-byte UTF-8 character
// count as neither digit nor letter.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetterOrDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The player's referral code in an invitation address of the service's website, in lower case;
// none for any other text.
std::optional<std::string> ReferralCode(std::string_view invitation, std::string website) {
    // All trailing slashes go, so that the prefix built below has exactly one slash before
    // "invite" however the website is configured.
    while (!website.empty() && website.back() == '/') {
        website.pop_back();
    }
    const std::string_view text = Trim(invitation);
    const std::string prefix = website + "/invite/";
    // An empty website would leave "/invite/" as the whole prefix and accept a bare path, so it is
    // refused. The size test demands at least one character after the prefix and keeps the later
    // substr within the text.
    if (website.empty() || text.size() <= prefix.size() ||
        !EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix)) {
        return std::nullopt;
    }
    const std::string_view code = text.substr(prefix.size());
    // Two forms of code are accepted, and their lengths cannot overlap: exactly 32 hexadecimal
    // digits, or a name of 4 to 24 characters. A trailing slash or a query after the code fits
    // neither form, so such an address gives no code.
    const bool hexadecimal = code.size() == 32 && std::all_of(code.begin(), code.end(), [](char c) {
                                 return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                             });
    // A name may hold single hyphens inside it only. "Quenda-Fan" passes with 10 characters; "abc"
    // is too short, and "-abcd", "abcd-" and "ab--cd" fail on their hyphens.
    const bool named =
        code.size() >= 4 && code.size() <= 24 && code.front() != '-' && code.back() != '-' &&
        code.find("--") == std::string_view::npos &&
        std::all_of(code.begin(), code.end(), [](char c) { return IsLetterOrDigit(c) || c == '-'; });
    if (!hexadecimal && !named) {
        return std::nullopt;
    }
    // Lower-casing comes after the checks, so "Quenda-Fan" and "quenda-fan" end up as the same
    // code.
    std::string lower(code);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// The switch has no default, which lets a compiler warn when a status is added without a name. The
// return after it covers a value outside the enumerators.
std::string_view StatusName(ClientManifestIdentityStatus status) {
    switch (status) {
        case ClientManifestIdentityStatus::Valid:
            return "Valid";
        case ClientManifestIdentityStatus::NeedsProfileBinding:
            return "NeedsProfileBinding";
        case ClientManifestIdentityStatus::Invalid:
            return "Invalid";
    }
    return "Unknown";
}

// True only for a valid identity with a manifest of the same version and the same build id,
// compared without regard to case. A missing build id counts as an empty one: two manifests
// without an id match, but version 42 with an id does not match version 42 without one.
bool MatchesRelease(const ClientManifestIdentityResult& identity, const ChunkManifest& release) {
    if (identity.Status != ClientManifestIdentityStatus::Valid || !identity.Manifest ||
        identity.Manifest->version != release.version) {
        return false;
    }
    return EqualsIgnoringAsciiCase(identity.Manifest->buildId.value_or(std::string()),
                                   release.buildId.value_or(std::string()));
}

}  // namespace

// --- The first of several things to happen ---

// co_await FirstOf(...): goes on on the UI thread with the index of the first condition that
// holds, or -1 once the duration has passed on the timer queue's clock. The conditions are
// asked on a thread of their own, often enough for a person, never on the UI thread.
class MainViewModelFirstOf {
public:
    // Conditions go into a shared vector because the polling thread keeps its own reference and
    // may run on after this awaiter is gone. The timer queue is held by reference and must outlive
    // the wait.
    MainViewModelFirstOf(TimerQueue& timers, const Dispatcher& ui,
                         std::shared_ptr<const ViewModelLifetime> lifetime,
                         std::vector<std::function<bool()>> conditions,
                         std::chrono::steady_clock::duration limit)
        : timers_(timers),
          ui_(ui.GetHandle()),
          lifetime_(std::move(lifetime)),
          conditions_(std::make_shared<std::vector<std::function<bool()>>>(std::move(conditions))),
          limit_(limit) {}

    // Asks each condition once on the awaiting thread, and a condition that already holds avoids
    // the suspension, the timer and the thread. Conditions must therefore return at once and not
    // block. The lowest index wins when several hold.
    bool await_ready() {
        for (std::size_t index = 0; index < conditions_->size(); ++index) {
            if ((*conditions_)[index]()) {
                result_ = static_cast<int>(index);
                return true;
            }
        }
        return false;
    }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        // Both the timer and the polling thread hold this one resume object, since either of them
        // may be the one to wake the coroutine.
        auto pending = std::make_shared<Detail::PendingResume>(waiting.promise().Root, waiting);
        // Settles the race between the two: the first to set it resumes the coroutine, and the
        // other does nothing.
        auto decided = std::make_shared<std::atomic<bool>>(false);
        auto finish = [this, decided, ui = ui_, lifetime = lifetime_](
                          std::shared_ptr<Detail::PendingResume>& held, int index) {
            // Only the first caller sees false here. The loser must not touch this object, because
            // it lives in the coroutine's frame, which may already have gone on or been destroyed.
            if (!decided->exchange(true)) {
                // Written before the resume is handed over, so await_resume reads the final index.
                result_ = index;
                Detail::ResumeOnUi(ui, lifetime, std::move(held));
            }
        };
        // A timer that fires after a condition has won finds the decision taken and changes
        // nothing.
        timers_.Schedule(limit_, [finish, pending]() mutable { finish(pending, -1); });
        // The thread is detached and works on its own copies of the conditions and the lifetime.
        // It ends when it finds a condition that holds, when the timer has won, or when the view
        // model is gone; in the last case it resumes nothing.
        std::thread([finish, pending, decided, conditions = conditions_, lifetime = lifetime_]() mutable {
            // A view model that went leaves nothing to wait for.
            while (!decided->load() && lifetime->IsAlive()) {
                // Same order as in await_ready, so within one round the lower index takes
                // precedence.
                for (std::size_t index = 0; index < conditions->size(); ++index) {
                    if ((*conditions)[index]()) {
                        finish(pending, static_cast<int>(index));
                        return;
                    }
                }
                // A condition is noticed about 10 ms after it becomes true at worst, plus the time
                // the conditions themselves take.
                std::this_thread::sleep_for(10ms);
            }
        }).detach();
    }
    int await_resume() const noexcept { return result_; }

private:
    TimerQueue& timers_;
    Dispatcher::Handle ui_;
    std::shared_ptr<const ViewModelLifetime> lifetime_;
    std::shared_ptr<std::vector<std::function<bool()>>> conditions_;
    std::chrono::steady_clock::duration limit_;
    int result_ = -1;
};

// --- Entry points ---

MainViewModel::GameLaunchTarget MainViewModel::LaunchTarget() const {
    // An empty install path is passed as no path at all, which leaves the choice of folder to
    // ResolveGamePath.
    const fs::path folder = services_.InstallationStates->ResolveGamePath(
        installPath_.isEmpty() ? std::nullopt : std::optional<std::string>(installPath_.toStdString()));
    // The executable sits directly in the resolved folder, and the same folder serves as the
    // working directory.
    return {folder / GameClientContract::ExecutableName, folder,
            std::string(GameClientContract::Architecture)};
}

// A client started without a saved account has no account id and so never counts as running for
// any account.
bool MainViewModel::IsRunningAccount(const std::string& accountId) const {
    return std::any_of(runningClients_.begin(), runningClients_.end(), [&](const RunningGameClient& client) {
        return client.AccountId && *client.AccountId == accountId;
    });
}

// Starts the selected saved account, or a client without one when nothing is selected. An account
// that is already running gets its window brought forward instead of a second client. The launcher
// may hide afterwards, since keepLauncherOpen is false.
Task<> MainViewModel::LaunchSelectedOrManualAsync() {
    const std::optional<SavedAccountEntry> account = GetSelectedSavedAccount();
    SetPlayLoginFrom(account);
    if (account && IsRunningAccount(account->Id)) {
        SetStatusText(Text(account->DisplayLabel() + " is already running"));
        for (const RunningGameClient& client : runningClients_) {
            if (client.AccountId && *client.AccountId == account->Id) {
                BringClientWindowToFront(client.ProcessId);
                break;
            }
        }
        co_return;
    }
    co_await LaunchGameCoreAsync(account, false);
}

// Start from the accounts list. Differs from the main play path in that it reports through the
// accounts notice and asks for the launcher to stay open.
Task<> MainViewModel::PlaySavedAccountAsync(QVariant row) {
    const SavedAccountRow* found = FindSavedAccountRow(row);
    if (found == nullptr) {
        co_return;
    }
    // A copy, because the row belongs to the view model's list and the method suspends below,
    // during which that list may change.
    const SavedAccountEntry account = found->Entry;
    const std::string label = account.DisplayLabel();
    // Tested here as well as in LaunchGameCoreAsync, which would only write a log line and leave
    // the player without an answer.
    if (State() != LauncherState::Idle) {
        SetAccountsNotice(
            QStringLiteral("The launcher is busy. Wait until it finishes, then press Start again."));
        co_return;
    }
    if (IsRunningAccount(account.Id)) {
        SetAccountsNotice(Text(label + " is already running."));
        co_return;
    }
    const QString notice = Text("Starting " + label + "...");
    SetAccountsNotice(notice);
    co_await LaunchGameCoreAsync(account, true);
    // The notice is replaced only if it is still the one set above, so text written during the
    // launch, such as "Started: ...", is kept. If the account is not running either, the last
    // status gives the reason, for example "Main was not started. Windows blocked the game".
    if (AccountsNotice() == notice && !IsRunningAccount(account.Id)) {
        SetAccountsNotice(Text(label + " was not started. ") + StatusText());
    }
}

// Returns the arguments unchanged unless diagnostics are on and data may be sent. The graphics
// flag depends on the sending flag: with sending off, diagnosticsGfxSync has no effect.
std::vector<std::string> MainViewModel::AppendDiagnosticArguments(std::vector<std::string> arguments) const {
    const auto settings = services_.Settings->Settings();
    if (!settings || !settings->diagnosticsEnabled) {
        return arguments;
    }
    std::vector<std::string> flags;
    if (settings->diagnosticsSendData) {
        flags.emplace_back(GameClientContract::DiagnosticsFlag);
        if (settings->diagnosticsGfxSync) {
            flags.emplace_back(GameClientContract::GraphicsSyncFlag);
        }
    }
    if (flags.empty()) {
        return arguments;
    }
    std::string joined;
    for (const std::string& flag : flags) {
        // The space goes only between flags, so a single flag is logged without a leading blank.
        joined += (joined.empty() ? "" : " ") + flag;
    }
    Logger::Info("Diagnostics launch flags: " + joined);
    // Flags go at the end, which leaves the launch marker and login arguments in their places.
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    return arguments;
}

// --- The launch ---

Task<> MainViewModel::LaunchGameCoreAsync(std::optional<SavedAccountEntry> account, bool keepLauncherOpen) {
    // The test and the SetState below have no suspension between them, so a second launch on the
    // UI thread cannot slip in.
    if (State() != LauncherState::Idle) {
        Logger::Warning("LaunchGame ignored because launcher is busy: State=" +
                        std::string(StateName(State())));
        co_return;
    }
    // One id ties together the analytics attempt, the bootstrap request and the process watch of
    // this launch.
    const Guid launchId = Guid::New();
    auto attempt = std::make_shared<LauncherAnalyticsAttempt>(services_.Analytics, launchId);
    SetState(LauncherState::Launching);
    SetStatusText(QStringLiteral("Starting game..."));

    // Declared outside the try and passed by reference, so that a context created before an
    // exception can still be disposed here.
    std::shared_ptr<GameLaunchBootstrapContext> context;
    // Set by the steps once the process watch has the context. From then on this method must not
    // dispose it, because the running game still depends on it.
    bool watchOwnsContext = false;
    std::exception_ptr failure;
    try {
        co_await LaunchStepsAsync(account, keepLauncherOpen, launchId, attempt, context, watchOwnsContext);
    } catch (...) {
        // The exception is stored instead of handled here because C++ does not allow co_await
        // inside a catch block, and showing the failure has to wait for a dialog.
        failure = std::current_exception();
    }
    if (failure) {
        // Released before the dialog, which may stay open for as long as the player leaves it.
        if (context && !watchOwnsContext) {
            context->Dispose();
        }
        Logger::Error("Failed to launch game", ExceptionObject(failure));
        attempt->Failed(LauncherAnalyticsAttempt::ClassifyFailure(failure));
        co_await ShowLaunchFailureAsync(failure);
    }
    if (context && !watchOwnsContext) {
        context->Dispose();
    }
    // Only the state set by this method is taken back; a different state entered during the steps
    // is left alone.
    if (State() == LauncherState::Launching) {
        SetState(LauncherState::Idle);
    }
    attempt->Dispose();
    // Set by EnsureClientIdentityBeforeLaunchAsync when the client does not match the release. It
    // is handled here, after the return to Idle, because the follow-up may launch again and
    // LaunchGameCoreAsync refuses any other state.
    if (pendingClientCheck_) {
        ChunkManifest release = std::move(*pendingClientCheck_);
        // Cleared before the await, so that a launch nested in the check can leave a request of
        // its own without this one being run again.
        pendingClientCheck_.reset();
        co_await CheckClientThenPlayAsync(std::move(release));
    }
}

// Chooses the message by the type of the exception: a start refused by Windows policy gets
// instructions, a vault error is shown in its own words, and anything else gets the "Launch error:
// " prefix.
Task<> MainViewModel::ShowLaunchFailureAsync(std::exception_ptr failure) {
    const std::exception* error = ExceptionObject(failure);
    const auto* refused = dynamic_cast<const Platform::ProcessStartError*>(error);
    // Other start errors from Windows, such as a missing file, fail this test and fall through to
    // the general message.
    if (refused && LauncherUpdateBlock::IsPolicyBlock(static_cast<std::int32_t>(refused->WindowsCode()))) {
        Logger::Warning("Game start blocked by Windows; Smart App Control: " +
                        SmartAppControlState::Read().value_or("n/a"));
        if (services_.ErrorReporting) {
            (void)services_.ErrorReporting->Report(failure, "game-launch-blocked-by-windows");
        }
        SetStatusText(QStringLiteral("Windows blocked the game"));
        co_await ShowLaunchWarningAsync(
            "Windows Blocked the Game",
            "Windows did not allow the game to start: Smart App Control, Windows Application Control or your "
            "antivirus blocked ZorazedIviduz.exe.\n\nAdd the game folder to your antivirus exceptions and "
            "press "
            "Play again. If Smart App Control is on, turn it off in Windows Security > App & browser control "
            "> "
            "Smart App Control settings. On a work computer, ask your administrator.");
        co_return;
    }
    if (dynamic_cast<const SavedAccountVaultError*>(error) != nullptr) {
        co_await ShowErrorAsync(MessageOf(failure));
        co_return;
    }
    co_await ShowErrorAsync("Launch error: " + MessageOf(failure));
}

// Without a dialog service the message goes to the log and the launch flow continues as if it had
// been answered.
Task<> MainViewModel::ShowLaunchWarningAsync(std::string title, std::string message) {
    if (!services_.Dialogs) {
        Logger::Warning("Warning not shown, the main view has no message dialog: " + message);
        co_return;
    }
    MessageDialogRequest request{std::move(title), std::move(message), MessageDialogKind::Warning,
                                 MessageDialogButtons::Ok};
    QObject* owner = services_.Shell->VisibleMainWindow();
    co_await AskMessageDialog(*services_.Dialogs, Context().Ui, Lifetime(), std::move(request), owner);
}

// The launch itself, in order. An early return means that the launch stops here or needs nothing
// more; the caller does the cleanup in either case. The two reference parameters point into the
// caller's frame, which stays alive because the caller awaits this task.
Task<> MainViewModel::LaunchStepsAsync(std::optional<SavedAccountEntry> account, bool keepLauncherOpen,
                                       Guid launchId, std::shared_ptr<LauncherAnalyticsAttempt> attempt,
                                       std::shared_ptr<GameLaunchBootstrapContext>& context,
                                       bool& watchOwnsContext) {
    co_await EnsurePreferredAuthSelectionLoadedAsync();

    // A client behind the served release goes to the update instead.
    if (services_.GameVersions) {
        // The version request must not stand between the player and the game: a failure is logged
        // and the launch goes on with the installed version.
        try {
            const auto versions = services_.GameVersions;
            // Taken on this side and passed by value, so the work on the pool does not touch the
            // view model.
            const std::stop_token token = LifetimeToken();
            auto read = [versions, token] { return versions->GetServerVersion(token); };
            const std::int32_t served = co_await OnPool(std::move(read));
            // A served version below 1 is not treated as an answer; the server version known so
            // far stays.
            if (served >= 1) {
                SetServerVersion(served);
                emit hasUpdatesChanged();
                // Only an older client is sent to the update. With local 41 and served 42 the
                // status shows "v41 → v42" and the launch ends; with local 42 or 43 it continues.
                if (LocalVersion() < served) {
                    Logger::Info("Pre-launch version check: server v" + std::to_string(served) +
                                 " > local v" + std::to_string(LocalVersion()) + ", redirecting to update");
                    SetStatusText(Text("Update available: v" + std::to_string(LocalVersion()) + " \u2192 v" +
                                       std::to_string(served)));
                    RevealMainWindow();
                    co_return;
                }
            }
        } catch (const std::exception& error) {
            Logger::Warning(std::string("Pre-launch version check failed (continuing): ") + error.what());
        }
    }

    const GameLaunchTarget target = LaunchTarget();
    const ServerProfile profile = services_.Configuration->ActiveProfile();
    // Development profiles get a dialog with the expected path, because the identity check skips
    // file verification for them. For other profiles that check hashes the executable and offers
    // Repair.
    if (profile.IsDev && !fs::exists(target.ExecutablePath)) {
        Logger::Info("Game client not found at: " + target.ExecutablePath.string());
        co_await ShowLaunchWarningAsync("Game Not Found",
                                        "Selected game client was not found.\n\nMode: " + target.ModeDisplay +
                                            "\nExpected path:\n" + target.ExecutablePath.string() +
                                            "\n\nChoose another client mode or install the "
                                            "required client executable.");
        co_return;
    }
    // On false, the check has already told the player why or left a request in
    // pendingClientCheck_, so nothing is shown here.
    if (!co_await EnsureClientIdentityBeforeLaunchAsync(target)) {
        co_return;
    }
    const fs::path gameFolder = target.WorkingDirectory;
    // Missing presets are only counted in the log; they do not stop the start.
    if (services_.DefaultPresets) {
        const auto failures = services_.DefaultPresets->EnsureDefaults(gameFolder).UnavailableFiles;
        if (!failures.empty()) {
            Logger::Warning("Default character presets are unavailable: count=" +
                            std::to_string(failures.size()) + "; starting the game without them");
        }
    }
    // A copy, so that the later steps see one set of values even if the settings change while this
    // coroutine is suspended.
    const SettingsModel settings = *services_.Settings->Settings();
    TryEnsureDefaultSystemSettings(gameFolder, false);
    co_await EnableGameDiscordPresenceOnceAsync(gameFolder);
    if (services_.ApplyGpuPreference) {
        // A GPU preference that cannot be applied costs only the preference, never the launch.
        try {
            services_.ApplyGpuPreference(target.ExecutablePath,
                                         settings.gameGpuPreference.value_or("default"));
        } catch (const std::exception& error) {
            Logger::Warning(std::string("GPU preference not applied: ") + error.what());
        }
    }
    // The guild icons the client shows are brought up to date first; the sync never fails.
    Task<GuildIconSyncResult> icons = SyncGuildIconsAsync("launch");
    co_await std::move(icons);

    services_.GameUpdates->SetGameDirectory(gameFolder);
    if (services_.GameIntegrity) {
        SetStatusText(QStringLiteral("Checking game menu files..."));
        const auto integrity = services_.GameIntegrity;
        // The default stop token can never be triggered, so closing the launcher does not cancel a
        // restoration of menu files through it.
        auto check = [integrity] { return integrity->EnsureMenuAssets(std::stop_token()); };
        // False ends the launch before a process exists. The window is revealed so that the player
        // sees the status text.
        if (!co_await OnPool(std::move(check))) {
            SetStatusText(QStringLiteral("The game menu could not be restored. The game has not started."));
            RevealMainWindow();
            co_return;
        }
    }

    SetStatusText(QStringLiteral("Starting game..."));
    Logger::Info("Launching game: mode=" + target.ModeDisplay + ", exe=" + target.ExecutablePath.string() +
                 ", workDir=" + gameFolder.string());
    std::vector<std::string> arguments;
    if (account) {
        Logger::Info("Launching with a saved account");
        // Revealed only here, after all checks have passed, and kept in a local variable for
        // building the arguments.
        const std::string password = Vault().RevealPassword(*account);
        arguments = GameLoginArguments::Build(GameClientContract::LaunchMarker, account->Username, password,
                                              account->Character);
    } else {
        // Without a saved account, the selected account is used unless the preferred mode is none.
        // If that yields no account, or there is no account service, the client gets the launch
        // marker alone.
        std::optional<AccountModel> legacy;
        if (!PreferredAuthMode::IsNone(settings.preferredAuthMode)) {
            legacy = selectedAccount_;
        }
        if (legacy && services_.Accounts) {
            arguments = services_.Accounts->BuildLaunchArguments(&*legacy);
        } else {
            arguments = {std::string(GameClientContract::LaunchMarker)};
        }
    }
    arguments = AppendDiagnosticArguments(std::move(arguments));

    GameProcessStartInfo start;
    start.ExecutablePath = target.ExecutablePath;
    start.Arguments = std::move(arguments);
    start.WorkingDirectory = gameFolder;
    // An inherited code is never the player's: it is removed before the player's own is set.
    start.RemoveEnvironmentVariable(GameClientContract::ReferralCodeVariable);
    // Only an invitation of the configured website sets the variable. For any other text it stays
    // removed, so the game sees no code.
    if (const auto code = ReferralCode(settings.discordInvitationUrl.value_or(std::string()),
                                       services_.Configuration->WebsiteUrl())) {
        start.SetEnvironmentVariable(GameClientContract::ReferralCodeVariable, *code);
    }

    // The exception travels to LaunchGameCoreAsync, which shows it and returns the launcher to
    // Idle.
    if (!services_.LaunchBootstrap || !services_.ClientStarter) {
        throw InvalidOperationError("The game client cannot be started from this launcher.");
    }
    GameLaunchRequest request;
    request.LauncherChannel = settings.launcherUpdateChannel;
    request.GameChannel = settings.gameUpdateChannel;
    request.ServerId = profile.Id;
    request.LaunchId = launchId;
    // Gives "v42" for local version 42 and "unknown" when no version of 1 or more is installed.
    request.GameRelease = LocalVersion() >= 1 ? "v" + std::to_string(LocalVersion()) : std::string("unknown");
    // The callback may be called after the view model is gone, so the lifetime is asked before the
    // raw this pointer is used.
    request.Callback = [this, lifetime = Lifetime()](const GameLaunchTelemetryLine& event) {
        if (lifetime->IsAlive()) {
            HandleGameLaunchTelemetry(event);
        }
    };
    const auto bootstrap = services_.LaunchBootstrap;
    // The start info is captured by reference, which holds because it lives in this suspended
    // coroutine until the pool work is done. It must not be moved or changed in between.
    auto prepare = [bootstrap, &start, request = std::move(request)]() mutable {
        return bootstrap->ApplyAsync(start, std::move(request));
    };
    // Stored in the caller's variable. From this line until watchOwnsContext is set, every exit
    // leaves the caller to dispose it.
    context = co_await OnPool(std::move(prepare));

    const fs::path executable = target.ExecutablePath;
    // Passed by copy both times, since the same count is taken before and after the start for the
    // log and the watch.
    auto count = [executable] { return CountGameProcesses(executable); };
    const GameProcessCounts before = co_await OnPool(count);
    Logger::Info("Game client processes before launch: " + before.ToString());

    // Read before the start, so the game process cannot be older than this time.
    const auto startedAt = Context().Timers.Clock().UtcNow();
    TryEnsureDefaultSystemSettings(gameFolder, false);
    const std::int32_t processId = services_.ClientStarter->Start(start);
    // A process id of 0 or less means that there is no process. For a real id a child handle is
    // tried first, and watching through proc is the fallback when that gives nothing.
    std::optional<Platform::ProcessHandle> process =
        processId > 0 ? Platform::ProcessHandle::OpenChild(processId) : std::nullopt;
    if (processId > 0 && !process) {
        process = Platform::ProcessHandle::WatchChildThroughProc(processId);
    }
    // Reached when Start gave no usable id or neither way of opening gave a handle. The return
    // leaves the context to the caller, since no watch has taken it.
    if (!process) {
        Logger::Error("Failed to start game process");
        if (services_.ErrorReporting) {
            (void)services_.ErrorReporting->Report(
                std::make_exception_ptr(InvalidOperationError("Process.Start returned null for game client")),
                "game-launch-process-start-null");
        }
        co_await ShowErrorAsync(
            "The game client could not be started.\n\nPlease try Repair or restart the launcher.");
        co_return;
    }
    // The process has to be admitted before the wait for the bootstrap delivery further down.
    if (context) {
        context->AdmitProcess(processId);
    }
    // The attempt counts as a success once the process exists; a late or failed bootstrap delivery
    // does not change that.
    attempt->Succeeded(false);
    const GameProcessCounts after = co_await OnPool(count);
    Logger::Info("Game PID: " + std::to_string(processId) + "; processesBefore=(" + before.ToString() +
                 "); processesAfterStart=(" + after.ToString() + ")");
    TrackRunningClient(processId, account);

    // Takes the process handle by move, so process must not be used after this line. All fields
    // are filled before the watch is handed to ObserveGameProcessExit.
    auto watch = std::make_shared<GameWatch>(std::move(*process));
    watch->Image = services_.ClientStarter->ProgramFor(start);
    watch->ExecutablePath = target.ExecutablePath;
    watch->Mode = target.ModeDisplay;
    watch->GameFolder = gameFolder;
    watch->Context = context;
    watch->LaunchId = launchId;
    watch->Account = account;
    watch->CountsBefore = before;
    watch->CountsAfterStart = after;
    watch->PreStart = startedAt;
    // A copy of the future lets this method ask whether the game has ended without relying on the
    // watch object.
    const std::shared_future<void> watched = watch->Finished;
    ObserveGameProcessExit(watch);
    // Set only after the observer has been started. If starting it throws, the flag is still false
    // and the caller disposes the context.
    watchOwnsContext = true;
    StartNetworkProbe("launch", 10, true);

    // Waiting for zero seconds only asks for the state. That matters because the condition is also
    // asked on the UI thread.
    const auto watchEnded = [watched] { return watched.wait_for(0s) == std::future_status::ready; };
    // Stays true when there is no context, because then there is no delivery to wait for.
    bool delivered = true;
    if (context) {
        const std::shared_future<bool> delivery = context->BootstrapDelivery();
        std::vector<std::function<bool()>> conditions{
            [delivery] { return delivery.wait_for(0s) == std::future_status::ready; }};
        const int first = co_await MainViewModelFirstOf(Context().Timers, Context().Ui, Lifetime(),
                                                        std::move(conditions), BootstrapDeliveryWait);
        // The index is tested first: after a timeout it is -1, and get() would then block the UI
        // thread until the delivery ended. A delivery that finished with false also counts as not
        // delivered.
        delivered = first == 0 && delivery.get();
    }
    // The game process runs, but the launcher stays visible and the account is not marked as
    // played.
    if (!delivered) {
        Logger::Warning("Game started, but the client bootstrap was not delivered; keeping patcher open");
        SetStatusText(QStringLiteral("Game started; waiting for client startup"));
        co_return;
    }
    if (account) {
        Vault().MarkPlayed(account->Id);
    }
    // A start from the accounts list ends here: no wait for readiness, and the window is not
    // hidden, so the player can start another account.
    if (keepLauncherOpen && account) {
        SetStatusText(QStringLiteral("Game window started"));
        SetAccountsNotice(Text("Started: " + account->DisplayLabel() + ". It is now listed under Running."));
        co_return;
    }
    // Waits for whichever comes first: index 0 when the client is ready, 1 when the game has
    // ended, -1 after ClientReadinessWait. Watching the end as well spares the player the full
    // wait when the game closes early.
    if (context && !watchEnded()) {
        SetStatusText(QStringLiteral("Game is starting..."));
        const std::shared_future<void> ready = context->ClientReady();
        std::vector<std::function<bool()>> conditions{
            [ready] { return ready.wait_for(0s) == std::future_status::ready; }, watchEnded};
        const int first = co_await MainViewModelFirstOf(Context().Timers, Context().Ui, Lifetime(),
                                                        std::move(conditions), ClientReadinessWait);
        // Index 1 needs no branch, because the test below deals with an ended game. A timeout is
        // only logged, and the launcher still hides.
        if (first == 0) {
            Logger::Info("Client reported its main loop; closing patcher");
        } else if (first < 0) {
            Logger::Warning("Client did not report readiness within " +
                            std::to_string(ClientReadinessWait.count()) + "s; closing patcher");
        }
    }
    // Asked again whatever the wait returned, since the game may have ended just after reporting
    // ready or while the time ran out. Hiding the launcher then would leave the player with no
    // window.
    if (watchEnded()) {
        Logger::Info(
            "Logical game launch ended during startup; process observer recorded its exit classification");
        SetStatusText(QStringLiteral("Game closed during startup"));
        co_return;
    }
    SetStatusText(QStringLiteral("Game launched"));
    HidePatcherWhileGameRuns();
}

// --- The checks before the start ---

Task<bool> MainViewModel::EnsureClientIdentityBeforeLaunchAsync(GameLaunchTarget target) {
    const ServerProfile profile = services_.Configuration->ActiveProfile();
    const fs::path gameFolder = target.WorkingDirectory;
    // Read before the pool work and captured by value, so the view model is not touched from
    // another thread.
    const std::int32_t served = ServerVersion();
    auto readIdentity = [gameFolder, profile, served] {
        return ClientIdentityGuard::CheckClientIdentity(gameFolder, profile, served);
    };
    const ClientManifestIdentityResult identity = co_await OnPool(std::move(readIdentity));
    // Only logged here. Whether the launch may go on is decided by MatchesRelease, once the
    // release is known.
    if (identity.Status == ClientManifestIdentityStatus::Invalid && identity.Manifest) {
        Logger::Warning("Client identity mismatch: profile=" + profile.Id + ", root=" + gameFolder.string() +
                        ", reason=" + identity.Reason);
    }
    const auto engine = services_.GameUpdates;
    const std::stop_token token = LifetimeToken();
    auto readRelease = [engine, token] { return engine->GetCurrentManifest(token, nullptr); };
    const std::optional<ChunkManifest> release = co_await OnPool(std::move(readRelease));
    // Points into release, so release must stay alive and unchanged for as long as entry is used
    // below.
    const FileEntry* entry =
        release ? ClientIdentityGuard::FindManifestFile(*release, profile.GameExecutable) : nullptr;
    // Without a manifest, or with one that does not list the executable, there is nothing to
    // compare against, and the start is refused rather than allowed unchecked.
    if (!release || entry == nullptr) {
        SetStatusText(QStringLiteral("Tarnesk client verification unavailable"));
        co_await ShowErrorAsync(
            "The launcher could not verify this installation as Tarnesk.\n\nThe game was not started. Check "
            "your "
            "connection and use Repair before trying again.");
        co_return false;
    }
    // Also catches a client with the right version number but another build: v42 with a different
    // build id passes the version test of the launch and stops here.
    if (!MatchesRelease(identity, *release)) {
        const auto orUnknown = [](const Json::String& text) {
            return text && !text->empty() ? *text : std::string("?");
        };
        Logger::Info("Game manifest differs from the server release v" + std::to_string(release->version) +
                     " (" + orUnknown(release->buildId) + "): local v" +
                     std::to_string(identity.Manifest ? identity.Manifest->version : 0) + " (" +
                     (identity.Manifest ? orUnknown(identity.Manifest->buildId) : std::string("?")) +
                     "), state=" + std::string(StatusName(identity.Status)) + ", reason=" + identity.Reason +
                     "; checking the game files before starting");
        // Leaves the work to LaunchGameCoreAsync, which picks the release up after this launch has
        // ended and runs CheckClientThenPlayAsync. No dialog is shown for this case.
        pendingClientCheck_ = *release;
        co_return false;
    }

    std::vector<FileHashInfo> damaged;
    // Development profiles skip the file checks, so a locally built executable with a different
    // hash can start.
    if (!profile.IsDev) {
        if (services_.GameIntegrity) {
            const auto integrity = services_.GameIntegrity;
            // The pool work gets its own copy of the manifest. The executable's entry is looked up
            // again inside it, because the entry pointer above belongs to release.
            const ChunkManifest held = *release;
            const std::string executableName = profile.GameExecutable;
            auto verify = [integrity, gameFolder, held, executableName, token] {
                return integrity->VerifyStartupFiles(
                    gameFolder, held, ClientIdentityGuard::FindManifestFile(held, executableName), token);
            };
            damaged = co_await OnPool(std::move(verify));
        }
        const std::string executablePath = entry->path.value_or(std::string());
        // An executable that VerifyStartupFiles has already reported is not hashed again, which
        // also keeps it from appearing twice in the repair list.
        const bool listed = std::any_of(damaged.begin(), damaged.end(), [&](const FileHashInfo& row) {
            return EqualsIgnoringAsciiCase(ClientIdentityGuard::NormalizeRelativePath(row.Path),
                                           ClientIdentityGuard::NormalizeRelativePath(executablePath));
        });
        if (!listed) {
            const auto hashes = services_.Hashes;
            const fs::path executable = target.ExecutablePath;
            auto measure = [hashes, executable, token]() -> std::optional<std::string> {
                // Caught inside the pool work and turned into no hash, so an unreadable executable
                // leads to the repair message below instead of a general launch error.
                try {
                    return hashes ? hashes->ComputeFileHash(executable, token)
                                  : GameLaunchBootstrapService::MeasureExecutableHash(executable);
                } catch (const std::exception& error) {
                    Logger::Warning(std::string("Could not read the Tarnesk game executable: ") +
                                    error.what());
                    return std::nullopt;
                }
            };
            const std::optional<std::string> actual = co_await OnPool(std::move(measure));
            const std::string expected = entry->hash.value_or(std::string());
            // No measured hash counts as damage. A manifest entry without a hash becomes an empty
            // string, which no real hash equals, so it leads to repair as well.
            if (!actual || !EqualsIgnoringAsciiCase(*actual, expected)) {
                Logger::Error("Tarnesk game executable mismatch: path=" + executable.string() +
                              ", actual=" + actual.value_or("") + ", expected=" + expected);
                FileHashInfo row;
                row.Hash = expected;
                row.Path = executablePath;
                row.Size = entry->size;
                damaged.push_back(std::move(row));
            }
        }
    }
    // The release and the damaged files are stored before the dialog opens, so both are in place
    // when the player chooses Repair.
    if (!damaged.empty()) {
        integrityTarget_ = *release;
        SetCorruptedFiles(damaged);
        LogIntegrityMismatches("before-play", *release, damaged);
        SetStatusText(QStringLiteral("Tarnesk client repair required"));
        RevealMainWindow();
        co_await ShowErrorAsync(
            "Some files Tarnesk needs to start are missing or damaged.\n\nClick Repair to restore them, then "
            "try "
            "Play again.");
        co_return false;
    }
    // The server selection is written last, once the files are known to match the release.
    co_return co_await ApplyGameRouteAsync(target, profile);
}

// Makes sure the game's files point to the right server. Without a selection service there is
// nothing to enforce and the launch goes on; an error stops it.
Task<bool> MainViewModel::ApplyGameRouteAsync(GameLaunchTarget target, ServerProfile profile) {
    if (!services_.ServerSelection) {
        co_return true;
    }
    // Carries the message out of the catch block, where co_await is not allowed.
    std::string failure;
    try {
        const auto selection = services_.ServerSelection;
        const auto routes = services_.Routes;
        // Read before the work moves to the pool, which then uses only captured copies.
        const bool useMirror = services_.Origin != nullptr && services_.Origin->IsMirrorActive();
        auto apply = [selection, routes, target, profile, useMirror] {
            const std::string address = ClientIdentityGuard::ResolveGameServerAddress(profile, useMirror);
            // Resolving a route is given 5 seconds, one reason for running this on the pool.
            // Without a route service the plain address is used.
            const std::string route = routes ? routes->ResolveAddress(address, 5s) : address;
            const bool encrypted = selection->IsFileEncrypted(target.ExecutablePath);
            return selection->EnsureServerSelection(target.WorkingDirectory, profile, route, encrypted, true,
                                                    std::nullopt);
        };
        const ServerSelectionRepairResult result = co_await OnPool(std::move(apply));
        // A repaired selection is still a success; the warning records which of the files had to
        // be changed.
        if (result.CurrentServerChanged || result.ServerListChanged || result.ProjectIniChanged ||
            result.TextServerListChanged) {
            const auto flag = [](bool value) { return std::string(value ? "True" : "False"); };
            Logger::Warning(
                "Restored Tarnesk server selection: currentServer=" + flag(result.CurrentServerChanged) +
                ", serverList=" + flag(result.ServerListChanged) + ", projectIni=" +
                flag(result.ProjectIniChanged) + ", textServerList=" + flag(result.TextServerListChanged));
        }
        co_return true;
    } catch (const std::exception& error) {
        Logger::Error("Failed to enforce Tarnesk server selection", &error);
        failure = BoundForMessage(error.what());
    }
    SetStatusText(QStringLiteral("Tarnesk server selection repair required"));
    co_await ShowErrorAsync(
        "The Tarnesk server selection could not be restored.\n\nThe game was not started. Close the game, "
        "make "
        "sure its userdata folder is writable, and try Play again.\n\n" +
        failure);
    co_return false;
}

// Turns on the game's own Discord status once per key and remembers the key, so a player who
// switches it off later is not overruled at the next launch. Applies to the "tarnesk" profile
// only, and a failure does not stop the launch.
Task<> MainViewModel::EnableGameDiscordPresenceOnceAsync(fs::path gameFolder) {
    if (services_.Configuration->ActiveProfileId() != "tarnesk") {
        co_return;
    }
    try {
        const auto settings = services_.Settings->Settings();
        // A working copy that EnableDiscordPresenceOnce receives; the stored settings change only
        // through the save below.
        std::vector<std::string> handled =
            settings->gameDiscordPresenceEnabledFor.value_or(std::vector<std::string>());
        if (TarneskClientSettings::EnableDiscordPresenceOnce(gameFolder, handled,
                                                             settings->showLauncherDiscordPresence) &&
            !handled.empty()) {
            // The last entry is taken as the key handled just now.
            const std::string key = handled.back();
            const auto service = services_.Settings;
            auto save = [service, key] {
                service->UpdateSettings([&](SettingsModel& model) {
                    // Starts from the list stored at this moment, not from the copy above, so
                    // entries saved in the meantime survive. A key already present is not added
                    // again: {a} with key b becomes {a, b}, and a second save leaves it so.
                    auto list = model.gameDiscordPresenceEnabledFor.value_or(std::vector<std::string>());
                    if (std::find(list.begin(), list.end(), key) == list.end()) {
                        list.push_back(key);
                    }
                    model.gameDiscordPresenceEnabledFor = list;
                });
            };
            co_await OnPool(std::move(save));
        }
    } catch (const std::exception& error) {
        Logger::Warning(std::string("Discord status in game: one-time switch not completed: ") +
                        error.what());
    }
}

// Follow-up to a launch that stopped at a client differing from the release: repair first, then
// compare again, then play.
Task<> MainViewModel::CheckClientThenPlayAsync(ChunkManifest release) {
    try {
        co_await ResumeRepairAfterLauncherUpdateAsync();
        // Resolved after the repair, since the install folder or profile may have changed while it
        // ran.
        const GameLaunchTarget target = LaunchTarget();
        const ServerProfile profile = services_.Configuration->ActiveProfile();
        const std::int32_t served = ServerVersion();
        auto readIdentity = [target, profile, served] {
            return ClientIdentityGuard::CheckClientIdentity(target.WorkingDirectory, profile, served);
        };
        const ClientManifestIdentityResult identity = co_await OnPool(std::move(readIdentity));
        // The launch is repeated only if the client now matches the release that stopped it. A
        // repair that did not get there ends here, which prevents an endless round of launch and
        // check.
        if (MatchesRelease(identity, release)) {
            co_await LaunchSelectedOrManualAsync();
        }
    } catch (const std::exception& error) {
        // Goes to the debug log only; the player gets no dialog from this method.
        Logger::Debug(std::string("Check before play ended: ") + error.what());
    }
}

}  // namespace QuendaLauncher
