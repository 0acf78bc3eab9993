// The start-up version check, the launcher-update long poll and the player's check for updates.

#include <algorithm>
#include <atomic>
#include <cctype>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionText.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

namespace {

namespace fs = std::filesystem;

// co_await AllOf(tasks): runs the tasks side by side and goes on on the UI thread once all have
// ended, with the first failure among them.
class AllOf {
public:
    // Keeps the dispatcher's handle and the lifetime, which the completion callbacks need to get
    // back to the UI thread.
    AllOf(std::vector<Task<>> tasks, const Dispatcher& ui, std::shared_ptr<const ViewModelLifetime> lifetime)
        : tasks_(std::move(tasks)), ui_(ui.GetHandle()), lifetime_(std::move(lifetime)) {}

    // An empty list must not suspend: with no task there would be no callback to resume the
    // waiting coroutine.
    bool await_ready() const noexcept { return tasks_.empty(); }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        auto pending = std::make_shared<Detail::PendingResume>(waiting.promise().Root, waiting);
        // Set to the full number before the first task starts, so a task that ends within Start
        // cannot bring it to zero while others have yet to begin. Counter and failure_ are plain
        // values, so the callbacks must not run at the same time as each other.
        auto remaining = std::make_shared<std::size_t>(tasks_.size());
        for (auto& task : tasks_) {
            std::move(task).Start(
                [this, pending, remaining, ui = ui_, lifetime = lifetime_](std::exception_ptr failure) {
                    // The first failure is kept and later ones are dropped. The other tasks still
                    // run to their end, which matters to callers that gave them pointers to local
                    // variables.
                    if (failure && !failure_) {
                        failure_ = failure;
                    }
                    // With four tasks the count goes 3, 2, 1, 0, and the last one to end resumes
                    // the waiting coroutine.
                    if (--*remaining == 0) {
                        Detail::ResumeOnUi(ui, lifetime, pending);
                    }
                });
        }
    }
    void await_resume() const {
        // Thrown inside the awaiting coroutine, so its own try block catches the failure of a
        // fetch.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    std::vector<Task<>> tasks_;
    Dispatcher::Handle ui_;
    std::shared_ptr<const ViewModelLifetime> lifetime_;
    std::exception_ptr failure_;
};

// Makes a task with a result fit the Task<> list of AllOf. The target must outlive the task, and
// it stays untouched if the task throws.
template <class T>
Task<> StoreResult(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

// Query values as a URL carries them: unreserved characters kept, every other byte as %XX.
std::string EscapeQueryValue(std::string_view value) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string escaped;
    // The unsigned type matters: a negative char would be undefined for isalnum and would index
    // outside Hex. The two bytes of "é" in UTF-8 become %C3%A9.
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            // The upper four bits come first, then the lower four: '+' is 0x2B and becomes "%2B".
            escaped += Hex[c >> 4];
            escaped += Hex[c & 15];
        }
    }
    return escaped;
}

std::string WithoutTrailingSlash(std::string address) {
    // Removes repeated slashes too, so that a path starting with '/' can be appended without
    // doubling it.
    while (!address.empty() && address.back() == '/') {
        address.pop_back();
    }
    return address;
}

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // A text of nothing but blanks gives an empty string, which the long poll reads as no news.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Why a first download starts on its own: a folder that holds client files resumes, cached
// chunks speed it up, else it is a fresh install.
std::string AutoDownloadReason(const fs::path& gameFolder, const fs::path& dataFolder) {
    std::error_code error;
    // The error-code forms keep a missing or unreadable folder from throwing; the search then
    // simply moves on to the data folder.
    for (auto entry = fs::directory_iterator(gameFolder, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // These two entries alone do not make an installation, so a folder with nothing else in it
        // is not called a resumed one.
        if (!EqualsIgnoringAsciiCase(name, ".cache") && !EqualsIgnoringAsciiCase(name, "game.manifest")) {
            return "resuming installation";
        }
    }
    error.clear();
    // The first entry found is enough, even if it is just a subfolder; nothing further is read.
    if (auto entry = fs::recursive_directory_iterator(dataFolder, error);
        !error && entry != fs::recursive_directory_iterator()) {
        return "cached files found";
    }
    return "fresh install";
}

}  // namespace

// No minimum, a blank one or no update service all mean "not below". The comparison is strict, so
// a launcher at exactly the minimum version passes.
bool MainViewModel::IsBelowMinimumLauncherVersion() const {
    const std::optional<std::string> minimum = services_.Configuration->MinimumLauncherVersion();
    if (!minimum || IsBlank(*minimum) || !services_.LauncherUpdates) {
        return false;
    }
    return LauncherVersionText::IsNewerVersion(*minimum, services_.LauncherUpdates->CurrentVersion());
}

// Starts a flow nobody awaits. The callback is the last place where its failure can be seen, so it
// is logged there under the flow's name.
void MainViewModel::StartFlow(Task<> flow, std::string name) {
    std::move(flow).Start([name = std::move(name)](std::exception_ptr failure) {
        if (failure) {
            Logger::Error(name + " ended with an unexpected failure", ExceptionObject(failure));
        }
    });
}

// The same for flows that answer yes or no; the answer itself is not looked at.
void MainViewModel::StartFlow(Task<bool> flow, std::string name) {
    std::move(flow).Start([name = std::move(name)](std::exception_ptr failure) {
        if (failure) {
            Logger::Error(name + " ended with an unexpected failure", ExceptionObject(failure));
        }
    });
}

Task<> MainViewModel::FetchOnPool(std::function<void()> work) {
    co_await OnPool(std::move(work));
}

// The fetches write through the two pointers from pool threads, so the caller has to keep the
// targets alive and read them only after both have ended. They hold the services themselves and do
// not use the view model.
std::vector<Task<>> MainViewModel::ServedVersionFetches(std::optional<std::string>* served,
                                                        std::int32_t* servedGame) {
    const std::stop_token token = background_->Token();
    std::shared_ptr<ILauncherUpdateService> launcher = services_.LauncherUpdates;
    std::shared_ptr<IGameVersionService> games = services_.GameVersions;
    if (!games) {
        // The game update service may also be a version source. If it is not, the pointer stays
        // null and the second fetch fails.
        games = std::dynamic_pointer_cast<IGameVersionService>(services_.GameUpdates);
    }
    std::vector<Task<>> fetches;
    fetches.push_back(FetchOnPool([served, launcher, token] {
        // Without a launcher update service the version stays empty, and the callers then skip the
        // launcher part.
        if (launcher) {
            *served = launcher->GetServerVersion(token);
        }
    }));
    fetches.push_back(FetchOnPool([servedGame, games, token] {
        if (!games) {
            // Thrown inside the fetch, so the failure reaches the caller through AllOf like that
            // of a failed request.
            throw InvalidOperationError("No game version source is configured.");
        }
        *servedGame = games->GetServerVersion(token);
    }));
    return fetches;
}

// The start-up checks are about the launcher's own update as much as the game's: a view model
// built without the launcher's update service (one that runs single flows) starts neither.
void MainViewModel::RunVersionCheckOnThreadPool() {
    if (services_.LauncherUpdates) {
        StartFlow(RunVersionCheckAsync(), "The version check");
    }
}

void MainViewModel::StartLauncherUpdateLongPoll() {
    if (!services_.LauncherUpdates) {
        return;
    }
    // Without a handler no client is made; the poll then asks no server but still retries an
    // update that is pending.
    if (services_.NotifyHandler) {
        notifyClient_ = std::make_shared<HttpClient>(services_.NotifyHandler, Context().Timers);
        notifyClient_->Timeout = LongPollRequestTimeout;
    }
    StartFlow(LauncherUpdateLongPollAsync(), "The launcher update poll");
}

void MainViewModel::LogLauncherUpdateAvailable(const std::string& served) const {
    ILauncherUpdateService& launcher = *services_.LauncherUpdates;
    Logger::Info("Launcher update available: " + launcher.CurrentVersion() + " (" +
                 launcher.CurrentBuildId().value_or("?") + ") -> " + served + " (" +
                 launcher.ServerBuildId().value_or("?") + ")");
}

void MainViewModel::ApplyLauncherVersionFetched(const std::string& served, bool mandatory) {
    ILauncherUpdateService& launcher = *services_.LauncherUpdates;
    // Taken before the setter below changes it, so that the log can tell a newly found update from
    // one already known.
    const bool availableBefore = launcherUpdateAvailable_;
    SetServerLauncherVersion(QString::fromStdString(served));
    const bool blocked = launcher.IsBlockedByWindows(served);
    // A launcher below the minimum is offered the update even if IsUpdateAvailable says no, unless
    // Windows blocks that version: false, not blocked and mandatory gives true; false, blocked and
    // mandatory gives false.
    SetLauncherUpdateAvailable(launcher.IsUpdateAvailable(served) || (!blocked && mandatory));
    // While an operation runs, an update is logged only when it first turns up; repeated checks
    // would otherwise repeat the line.
    if (launcherUpdateAvailable_ && (State() == LauncherState::Idle || !availableBefore)) {
        LogLauncherUpdateAvailable(served);
    }
    if (blocked) {
        NotifyLauncherUpdateBlocked(served);
    }
}

// Fetches the launcher and game versions, the news and the changelog side by side and shows the
// results. It then goes one of two ways: without a launcher update it moves on to the game's
// automatic steps, with one it starts, defers or forces that update.
Task<> MainViewModel::RunVersionCheckAsync() {
    std::exception_ptr failure;
    try {
        Logger::Debug("Starting version checks...");
        const bool mandatory = IsBelowMinimumLauncherVersion();
        if (mandatory) {
            Logger::Info("Launcher below min_version: " + services_.LauncherUpdates->CurrentVersion() +
                         " < " + services_.Configuration->MinimumLauncherVersion().value_or(std::string()));
        }

        // The tasks write into these locals. That holds because AllOf resumes only after the last
        // task has ended, even when one has failed.
        std::optional<std::string> served;
        std::int32_t servedGame = 0;
        std::optional<NewsLoad> news;
        std::optional<std::string> changelog;
        const std::shared_ptr<ILauncherUpdateService> launcher = services_.LauncherUpdates;
        std::vector<Task<>> fetches = ServedVersionFetches(&served, &servedGame);
        fetches.push_back(StoreResult(LoadNewsAsync(), &news));
        fetches.push_back(StoreResult(LoadChangelogAsync(), &changelog));
        // A single failed fetch throws here, so none of the results is applied and the failure
        // path at the end takes over.
        co_await AllOf(std::move(fetches), Context().Ui, Lifetime());
        const int installed = localVersion_;
        Logger::Debug("Version results: server=" + std::to_string(servedGame) +
                      ", launcher=" + served.value_or("null") + ", local=" + std::to_string(installed));

        // The results, applied on the UI thread (where this flow goes on).
        if (mandatory) {
            // Set even if no launcher version was served. If one was, ApplyLauncherVersionFetched
            // decides again and clears the flag for a version that Windows blocks.
            SetLauncherUpdateAvailable(true);
        }
        if (served && launcher) {
            ApplyLauncherVersionFetched(*served, mandatory);
        }
        SetLocalVersion(installed);
        SetServerVersion(servedGame);
        SetTotalDownloadSize(0);
        // The order matters. A legacy client needs a verify whatever the versions say. After that,
        // installed 5 and served 7 is an update, 7 and 7 is up to date, and a served version of 0
        // just reads "Ready".
        if (NeedsLegacyManifestMigration()) {
            SetStatusText(QStringLiteral("Legacy client detected — verify required"));
        } else if (servedGame > installed) {
            SetStatusText(isGameInstalled_ ? QStringLiteral("Update available")
                                           : QStringLiteral("Game ready to download"));
        } else if (servedGame == 0) {
            SetStatusText(QStringLiteral("Ready"));
        } else {
            SetStatusText(isGameInstalled_ ? QStringLiteral("Client is up to date")
                                           : QStringLiteral("Game ready to download"));
        }
        if (news) {
            ApplyNews(std::move(*news));
        }
        // The changelog is shown only while a newer game version waits; otherwise an older text is
        // cleared.
        SetChangelogText(servedGame > installed && changelog ? QString::fromStdString(*changelog)
                                                             : QString());
        emit hasUpdatesChanged();
        emit totalDownloadSizeFormattedChanged();
        // Other states belong to an operation that is under way and must not be overwritten.
        if (State() == LauncherState::Checking || State() == LauncherState::Idle) {
            SetState(LauncherState::Idle);
        }

        if (!launcherUpdateAvailable_) {
            // An operation put off for an earlier launcher update takes over here, so no download,
            // launch or prefetch of this flow competes with it.
            if (TryStartPendingOperationAfterLauncherUpdate()) {
                co_return;
            }
            if (isGameInstalled_ && !HasUpdates() && State() == LauncherState::Idle) {
                // Whatever it answers, the check goes on.
                (void)co_await HealStaleArchivesIfNeededAsync();
            }
            // The conditions are tested again because the step before may have waited, and the
            // state can change meanwhile.
            if (!isGameInstalled_ && HasUpdates() && State() == LauncherState::Idle &&
                !launcherUpdateAvailable_) {
                const fs::path game = services_.InstallationStates->ResolveGamePath(
                    installPath_.isEmpty() ? std::nullopt
                                           : std::optional<std::string>(installPath_.toStdString()));
                const fs::path data = services_.Configuration->ActiveProfile().GetDataDirectory();
                // The folder search reads the disk, so it runs on the pool with its own copies of
                // the paths. Its answer serves the log line only.
                auto findReason = [game, data] { return AutoDownloadReason(game, data); };
                const std::string reason = co_await OnPool(std::move(findReason));
                Logger::Info("Auto-starting game download (" + reason + ")");
                co_await PrimaryActionAsync();
            }
            const bool startedWithPlay = services_.StartedWithPlay && services_.StartedWithPlay();
            // Evaluated after the download above, so a game that was installed in this same pass
            // can be launched as well.
            if (startedWithPlay && isGameInstalled_ && State() == LauncherState::Idle &&
                !launcherUpdateAvailable_) {
                Logger::Info("Auto-launching game (--play startup argument)");
                co_await LaunchSelectedOrManualAsync();
            }
            SchedulePrefetch();
            Logger::Debug("Version checks completed");
            co_return;
        }

        // An update that already failed in this session no longer counts as forced, or each
        // further check would break off the player's operation again.
        const bool forced = mandatory && !launcherAutoUpdateFailed_;
        if (forced && State() != LauncherState::Idle && State() != LauncherState::UpdatingLauncher) {
            // Saved before the operation is cancelled below, so that it can be taken up again
            // after the launcher update.
            co_await SavePendingOperationForLauncherUpdateAsync(PendingForMandatoryUpdate);
        }
        // Read again, because the save above waits and the operation may have ended by then.
        const LauncherState state = State();
        if (state == LauncherState::UpdatingLauncher) {
            co_return;
        }
        if (state != LauncherState::Idle) {
            if (forced) {
                Logger::Info("Mandatory launcher update: aborting active operation to apply update");
                // The operation's own end starts the launcher update.
                if (operation_ && !operation_->IsCancelled()) {
                    operation_->Cancel();
                }
            } else if (!autoUpdateDeferralLogged_) {
                // Logged once per deferral; the flag is cleared when the automatic update is at
                // last triggered.
                autoUpdateDeferralLogged_ = true;
                Logger::Info("Launcher auto-update deferred until active operation completes");
            }
            co_return;
        }
        if (launcherAutoUpdateFailed_) {
            Logger::Info("Launcher auto-update skipped: it failed in this session, timed retry pending");
            co_return;
        }
        autoUpdateDeferralLogged_ = false;
        Logger::Info("Launcher auto-update triggered");
        // Started as a flow of its own rather than awaited, so the version check ends here and
        // does not depend on how the update goes.
        StartFlow(AutoUpdateAtStartAsync(), "The launcher update at start");
        co_return;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }

    Logger::Error("Version checks failed", ExceptionObject(failure));
    if (services_.ErrorReporting) {
        (void)services_.ErrorReporting->Report(failure, "version-checks", LauncherFailure::From(failure));
    }
    // The update service's own last error is preferred as the text for the player; a blank one
    // falls back to a description of the exception.
    const std::string lastError = services_.GameUpdates->LastError().value_or(std::string());
    SetStatusText(QString::fromStdString(!IsBlank(lastError) ? lastError : DescribeError(failure)));
    SetState(LauncherState::Idle);
}

std::string MainViewModel::NotifyAddress() const {
    // Version and channel are escaped because characters such as '&' or '+' would change the
    // meaning of the query.
    return WithoutTrailingSlash(services_.Configuration->WebsiteUrl()) +
           "/launcher/notify.php?version=" + EscapeQueryValue(services_.LauncherUpdates->CurrentVersion()) +
           "&channel=" + EscapeQueryValue(LauncherUpdateChannel());
}

// On the pool; holds what it uses, so that it may outlive the view model.
std::string MainViewModel::FetchNotifyAnswer(const std::shared_ptr<HttpClient>& client,
                                             const std::string& url, std::stop_token token) {
    HttpRequest request;
    request.Url = url;
    auto response = client->Send(request, token);
    // A refusal becomes a failure, so the poll logs it and waits instead of reading an error page
    // as a version.
    if (!response->IsSuccessStatus()) {
        throw HttpError("The launcher notify endpoint answered " + std::to_string(response->Status) + ".",
                        response->Status);
    }
    // At most 64 KiB (65536 bytes) are asked for, ample for an answer that is a version text.
    return response->ReadBody(token, 64 * 1024);
}

Task<> MainViewModel::LauncherUpdateLongPollAsync() {
    // The loop keeps its own share of the source, so it goes on testing the one it began with.
    const std::shared_ptr<CancellationSource> background = background_;
    co_await After(LongPollFirstWait);
    while (!background->IsCancelled()) {
        std::optional<std::string> failed;
        try {
            if (notifyClient_) {
                auto ask = [client = notifyClient_, url = NotifyAddress(), token = background->Token()] {
                    return FetchNotifyAnswer(client, url, token);
                };
                const std::string answer = Trimmed(co_await OnPool(std::move(ask)));
                Logger::Debug("Launcher notify poll answered " +
                              (answer.empty() ? std::string("nothing") : answer));
                const std::string running = services_.LauncherUpdates->CurrentVersion();
                // Both sides are compared in formatted form, so a different spelling of the same
                // version is no change. Any other difference counts, an older version included.
                if (!answer.empty() && LauncherVersionText::FormatVersion(answer) !=
                                           LauncherVersionText::FormatVersion(running)) {
                    const std::string change = " (" + running + " → " + answer + ")";
                    // The answer is not stored while the launcher is busy. A later poll that still
                    // answers with a different version acts on it, and the flag keeps the log to
                    // one line until then.
                    if (State() != LauncherState::Idle) {
                        if (!serverPushDeferralLogged_) {
                            serverPushDeferralLogged_ = true;
                            Logger::Info("Server push: launcher version changed" + change +
                                         "; deferred until active operation completes");
                        }
                    } else {
                        serverPushDeferralLogged_ = false;
                        Logger::Info("Server push: launcher version changed" + change);
                        // Awaited, so the poll does not ask again while the check and the steps it
                        // waits for are still running.
                        co_await RunVersionCheckAsync();
                    }
                }
            }
            if (background->IsCancelled()) {
                break;
            }
            if (launcherUpdateAvailable_ && State() == LauncherState::Idle) {
                // The wait grows by one step with each retry up to the longest: the first waits
                // one step, the second two, the third three.
                const int retry = ++launcherUpdateRetryCount_;
                const auto delay = std::min<std::chrono::seconds>(LauncherUpdateRetryStep * retry,
                                                                  LauncherUpdateRetryLongest);
                Logger::Info("Launcher update pending, retry #" + std::to_string(retry) + " in " +
                             std::to_string(delay.count()) + "s");
                co_await After(delay);
                if (background->IsCancelled()) {
                    break;
                }
                // Tested again after the wait, as the update may be gone or the player may have
                // started something.
                if (launcherUpdateAvailable_ && State() == LauncherState::Idle) {
                    StartFlow(AutoUpdateLauncherAsync(PendingForAutomaticUpdate),
                              "The timed launcher update");
                }
                // Skips the poll interval below, since the retry has already waited.
                continue;
            }
            // Reached when no update is pending or the launcher is busy, so the next series of
            // retries starts again from the shortest wait.
            launcherUpdateRetryCount_ = 0;
        } catch (const std::exception& error) {
            // A request that fails because the poll was cancelled ends the loop without a log
            // line.
            if (background->IsCancelled()) {
                break;
            }
            // The text is carried out of the handler because co_await is not allowed inside one,
            // and the wait comes after it.
            failed = error.what();
        }
        if (failed) {
            Logger::Debug("Launcher notify poll failed: " + *failed);
        }
        // Also reached after a failure, so a server that is down is asked at this interval and not
        // in a tight loop.
        co_await After(LongPollInterval);
    }
}

// Missing settings, an unset channel and an empty one all mean "stable".
std::string MainViewModel::LauncherUpdateChannel() const {
    const auto settings = services_.Settings->Settings();
    const std::string channel =
        settings ? settings->launcherUpdateChannel.value_or(std::string()) : std::string();
    return channel.empty() ? std::string("stable") : channel;
}

Task<> MainViewModel::CheckForUpdatesAsync() {
    if (State() != LauncherState::Idle) {
        co_return;
    }
    // Set before the first wait, so a second request made meanwhile finds the launcher busy and
    // returns.
    SetState(LauncherState::Checking);
    SetStatusText(QStringLiteral("Checking for updates..."));
    std::exception_ptr failure;
    try {
        std::optional<std::string> served;
        std::int32_t servedGame = 0;
        const std::shared_ptr<ILauncherUpdateService> launcher = services_.LauncherUpdates;
        std::vector<Task<>> fetches = ServedVersionFetches(&served, &servedGame);
        // The news and the changelog are not fetched here. A failure of either version fetch skips
        // the whole part that applies results.
        co_await AllOf(std::move(fetches), Context().Ui, Lifetime());
        if (served && launcher) {
            SetServerLauncherVersion(QString::fromStdString(*served));
            // The player asked: only a real update counts, the minimum version plays no part here.
            SetLauncherUpdateAvailable(launcher->IsUpdateAvailable(*served));
            if (launcherUpdateAvailable_) {
                LogLauncherUpdateAvailable(*served);
            }
        }
        SetServerVersion(servedGame);
        SetTotalDownloadSize(0);
        // The game comes before the launcher: if both have an update, the text speaks of the
        // game's.
        if (NeedsLegacyManifestMigration()) {
            SetStatusText(QStringLiteral("Legacy client detected — verify required"));
        } else if (HasUpdates()) {
            SetStatusText(QStringLiteral("Update available"));
        } else if (launcherUpdateAvailable_) {
            SetStatusText(QStringLiteral("Launcher update available"));
        } else {
            SetStatusText(QStringLiteral("Client is up to date"));
        }
        emit hasUpdatesChanged();
        emit totalDownloadSizeFormattedChanged();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        (void)ReportOperationFailure(failure, "CHK", "version-check", "CHECK FILES");
    }
    // Success and failure both end here, since otherwise the launcher would stay in Checking and
    // refuse further checks.
    SetState(LauncherState::Idle);
}

}  // namespace QuendaLauncher
