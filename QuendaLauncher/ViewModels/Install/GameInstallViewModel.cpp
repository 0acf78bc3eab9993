/*
 * Drives the game installation window: it obtains a file manifest, installs from it, and turns
 * progress, pauses and failures into the texts and percentages on show. InitializeAsync prepares
 * the manifest once; start, resume and a retry after a failed run then go through
 * RunInstallationAsync with the stored manifest. The workflow runs on a pool, its reports return
 * through ThrottledProgress to ApplyProgress, and cancelling goes through preparation_ or
 * installation_. screenState_ decides which commands may run and what is visible, so it is changed
 * through SetScreenState. One analytics attempt covers a preparation and the run that follows it.
 */
#include "QuendaLauncher/ViewModels/Install/GameInstallViewModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DriveSpace.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Install/GameDiskSpace.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsAttempt.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Runtime/OperationCancellation.h"
#include "QuendaLauncher/ViewModels/Runtime/ThrottledProgress.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Used by the constructor and again by each preparation, so a retry returns the window to its
// first texts.
constexpr const char* ConnectingText = "Connecting to the Tarnesk update service...";
constexpr const char* LoadingListText = "Loading the current game file list";

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Thousands separated by commas, as the window's English texts write counts.
std::string GroupedCount(std::int64_t count) {
    // Groups the digits without the sign, which is put back at the end.
    std::string digits = std::to_string(count < 0 ? -count : count);
    // Works from the right so that earlier insertions do not shift later positions: 1234567 gets a
    // comma at 4, then at 1, giving 1,234,567. The index is signed because it drops below zero;
    // 123 starts at 0 and gets no comma.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return count < 0 ? "-" + digits : digits;
}

int Clamped(std::int32_t percent) {
    // A report of 130 shows as 100, and one of -5 as 0.
    return std::clamp<std::int32_t>(percent, 0, 100);
}

// The free space of the drive that will hold the folder: asked of the folder, or of its nearest
// parent that exists when the folder is not made yet.
fs::path ExistingAncestor(fs::path folder) {
    std::error_code error;
    // For /games/tarnesk/client with just /games present, this goes up two levels. It stops at the
    // root even if that does not exist, because a root has no relative part. The error_code
    // overload makes an unreadable path count as absent instead of throwing.
    while (!fs::exists(folder, error) && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

bool IsHttpStatus(const std::exception& failure, int status) {
    // The pointer form of dynamic_cast gives null for other exception types, so they simply answer
    // false.
    const auto* http = dynamic_cast<const HttpError*>(&failure);
    return http != nullptr && http->Status() == status;
}

}  // namespace

GameInstallViewModel::GameInstallViewModel(ViewModelContext context, GameInstallViewModelServices services,
                                           QObject* parent)
    : ViewModelBase(std::move(context), parent),
      services_(std::move(services)),
      preparationTimeout_(services_.PreparationTimeout.value_or(DefaultPreparationTimeout)),
      statusText_(ConnectingText),
      detailText_(LoadingListText),
      requiredSpaceText_("Calculating..."),
      availableSpaceText_("Checking drive..."),
      installationSizeText_("Game client"),
      currentItemLabel_(Q(DualProgress::DefaultCurrentFileCaption)),
      transferLabel_(Q(DualProgress::DefaultTransferredCaption)),
      etaLabel_(Q(DualProgress::DefaultTimeLeftCaption)),
      completionTitle_("Installation complete") {
    // Needs a finished preparation, its manifest and a folder, so SetInstallPath has to
    // re-evaluate this command too.
    start_ = MakeAsyncCommand(
        "StartInstall", [this] { return StartAsync(); },
        [this] {
            return screenState_ == GameInstallScreenState::Ready && manifest_ &&
                   !IsBlank(installPath_.toStdString());
        });
    // Closes as soon as a cancel has been requested, before the run has actually stopped.
    pause_ = MakeCommand(
        "PauseInstall", [this] { Pause(); },
        [this] { return IsInstallationActive() && installation_ && !installation_->IsCancelled(); });
    resume_ = MakeAsyncCommand(
        "ResumeInstall", [this] { return ResumeAsync(); },
        [this] { return screenState_ == GameInstallScreenState::Paused && manifest_.has_value(); });
    retry_ = MakeAsyncCommand(
        "RetryInstall", [this] { return RetryAsync(); },
        [this] { return screenState_ == GameInstallScreenState::Failed; });
    openLauncher_ = MakeCommand(
        "OpenLauncher", [this] { OpenLauncher(); },
        [this] { return screenState_ == GameInstallScreenState::Complete; });

    fs::path folder;
    try {
        // A preview takes the default folder and does not ask the installation state service.
        if (services_.IsGameInstallPreview) {
            folder = services_.DefaultGamePath ? services_.DefaultGamePath()
                                               : InstallationFolder::GetDefaultGamePath();
        } else {
            folder = services_.InstallationStates->ResolveGamePath(std::nullopt);
        }
    } catch (const std::exception& failure) {
        // The folder stays empty after a failure: the space text asks for a folder and Start
        // remains closed until the player picks one.
        Logger::Warning(std::string("The game folder could not be resolved: ") + failure.what());
    }
    installPath_ = QString::fromStdString(folder.string());
    UpdateAvailableSpace();
}

GameInstallViewModel::~GameInstallViewModel() {
    // Ends the lifetime before the members go, since progress callbacks ask it whether this object
    // may still be used.
    EndLifetime();
    if (attempt_) {
        attempt_->Dispose();
    }
}

bool GameInstallViewModel::ShowSetup() const {
    return screenState_ == GameInstallScreenState::Preparing || screenState_ == GameInstallScreenState::Ready;
}

bool GameInstallViewModel::ShowProgress() const {
    const auto value = static_cast<int>(screenState_);
    // Compares the numeric order of the enum, so moving or inserting a state there changes which
    // screens count as progress.
    return value >= static_cast<int>(GameInstallScreenState::CheckingExistingFiles) &&
           value <= static_cast<int>(GameInstallScreenState::Failed);
}

bool GameInstallViewModel::IsInstallationActive() const {
    const auto value = static_cast<int>(screenState_);
    // RunInstallationAsync refuses to start while this is true, so Paused and Failed have to stay
    // outside the range or resume and retry would return at once.
    return value >= static_cast<int>(GameInstallScreenState::CheckingExistingFiles) &&
           value <= static_cast<int>(GameInstallScreenState::Verifying);
}

QString GameInstallViewModel::StageLabelOf(GameInstallScreenState state) {
    switch (state) {
        case GameInstallScreenState::Preparing:
            return QStringLiteral("PREPARING");
        case GameInstallScreenState::Ready:
            return QStringLiteral("READY TO INSTALL");
        case GameInstallScreenState::CheckingExistingFiles:
            return QStringLiteral("CHECKING EXISTING FILES");
        case GameInstallScreenState::Downloading:
            return QStringLiteral("DOWNLOADING");
        case GameInstallScreenState::Installing:
            return QStringLiteral("INSTALLING");
        case GameInstallScreenState::Verifying:
            return QStringLiteral("VERIFYING");
        case GameInstallScreenState::Paused:
            return QStringLiteral("PAUSED");
        case GameInstallScreenState::Failed:
            return QStringLiteral("ACTION REQUIRED");
        case GameInstallScreenState::Complete:
            return QStringLiteral("COMPLETE");
    }
    // Reached for a value without a case above. As the switch has no default, compilers can warn
    // about a state that was forgotten.
    return {};
}

QString GameInstallViewModel::StageTitleOf(GameInstallScreenState state) {
    switch (state) {
        case GameInstallScreenState::Preparing:
            return QStringLiteral("Preparing game setup");
        case GameInstallScreenState::Ready:
            return QStringLiteral("Choose where to install the game");
        case GameInstallScreenState::CheckingExistingFiles:
            return QStringLiteral("Checking your existing files");
        case GameInstallScreenState::Downloading:
            return QStringLiteral("Downloading Tarnesk");
        case GameInstallScreenState::Installing:
            return QStringLiteral("Installing game files");
        case GameInstallScreenState::Verifying:
            return QStringLiteral("Verifying the installation");
        case GameInstallScreenState::Paused:
            return QStringLiteral("Installation paused");
        case GameInstallScreenState::Failed:
            return QStringLiteral("Installation needs attention");
        case GameInstallScreenState::Complete:
            return QStringLiteral("Tarnesk is ready");
    }
    return {};
}

QString GameInstallViewModel::StageLabel() const {
    return StageLabelOf(screenState_);
}

QString GameInstallViewModel::StageTitle() const {
    return StageTitleOf(screenState_);
}

// Covers Preparing as well, which IsInstallationActive leaves out. The activity timer ends itself
// once this turns false.
bool GameInstallViewModel::IsActivityVisible() const {
    return screenState_ == GameInstallScreenState::Preparing || IsInstallationActive();
}

bool GameInstallViewModel::IsStalled() const {
    // Silence is measured in these two states; checking and verifying do not count as stalled
    // however long they take.
    if (screenState_ != GameInstallScreenState::Downloading &&
        screenState_ != GameInstallScreenState::Installing) {
        return false;
    }
    // A silence of exactly StallAfter already counts.
    return Now() - lastActivity_ >= StallAfter;
}

QString GameInstallViewModel::ActivitySpinner() const {
    if (!IsActivityVisible()) {
        return {};
    }
    // The frame comes from the clock rather than a counter, so reading the property twice does not
    // advance it and a late tick does not slow it down.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch());
    return Q(ProgressActivity::GetSpinnerFrame(now.count(), IsStalled()));
}

QString GameInstallViewModel::StallText() const {
    return IsStalled() ? QString(StallMessage) : QString();
}

QString GameInstallViewModel::RecentFilesText() const {
    QString joined;
    for (const std::string& item : activity_.RecentItems()) {
        // The separator goes before the second and later names, so the text has no trailing line
        // break.
        joined += (joined.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(item);
    }
    return joined;
}

// The stall watch, the spinner and the elapsed time share the timer queue's own clock, so a
// replaced clock moves them together.
std::chrono::steady_clock::time_point GameInstallViewModel::Now() const {
    return Context().Timers.Clock().SteadyNow();
}

void GameInstallViewModel::SetScreenState(GameInstallScreenState state) {
    // Progress reports repeat the same state many times; these repeats cause no signal.
    if (state == screenState_) {
        return;
    }
    screenState_ = state;
    // The state is stored first because the command conditions read it, and the signal comes last
    // so that its handlers find the commands up to date.
    ReevaluateCommands();
    emit screenStateChanged();
}

void GameInstallViewModel::ReevaluateCommands() {
    start_->Reevaluate();
    pause_->Reevaluate();
    resume_->Reevaluate();
    retry_->Reevaluate();
    openLauncher_->Reevaluate();
}

// QString's comparison treats a null and an empty text as equal, so the null test is separate: a
// change from null to an empty text still sends the signal.
void GameInstallViewModel::SetText(QString& field, const QString& value,
                                   void (GameInstallViewModel::*changed)()) {
    // A missing text equals only a missing text.
    if (field == value && field.isNull() == value.isNull()) {
        return;
    }
    field = value;
    (this->*changed)();
}

void GameInstallViewModel::SetPercent(int& field, int value, void (GameInstallViewModel::*changed)()) {
    SetProperty(field, value, changed);
}

void GameInstallViewModel::SetStatusText(const QString& text) {
    SetText(statusText_, text, &GameInstallViewModel::statusTextChanged);
}

void GameInstallViewModel::SetDetailText(const QString& text) {
    SetText(detailText_, text, &GameInstallViewModel::detailTextChanged);
}

void GameInstallViewModel::SetInstallPath(const QString& path) {
    if (path == installPath_) {
        return;
    }
    installPath_ = path;
    emit installPathChanged();
    // Another folder may lie on another drive, and a blank one closes Start, so both are refreshed
    // with the path.
    UpdateAvailableSpace();
    start_->Reevaluate();
}

void GameInstallViewModel::UpdateAvailableSpace() {
    QString text;
    const std::string trimmed(Trim(installPath_.toStdString()));
    if (trimmed.empty()) {
        text = QStringLiteral("Choose a folder");
    } else {
        try {
            // A relative path is resolved against the current directory, so that it has a root
            // whose drive can be asked.
            const fs::path full = fs::absolute(fs::path(trimmed));
            if (full.root_path().empty()) {
                text = QStringLiteral("Unknown drive");
            } else {
                const fs::path probe = ExistingAncestor(full);
                const std::uintmax_t free = services_.AvailableSpace ? services_.AvailableSpace(probe)
                                                                     : Platform::AvailableSpace(probe);
                // The formatter gets a signed value. Without this limit, a count above the signed
                // maximum would turn negative in the cast; one with all bits set would become -1.
                constexpr auto Largest =
                    static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max());
                text = QString::fromStdString(
                    ByteSizeFormatter::Format(static_cast<std::int64_t>(std::min(free, Largest))) +
                    " available");
            }
        } catch (const std::exception&) {
            // A failed query changes this text and nothing else; it does not block the
            // installation.
            text = QStringLiteral("Drive space unavailable");
        }
    }
    SetText(availableSpaceText_, text, &GameInstallViewModel::availableSpaceTextChanged);
}

std::shared_ptr<LauncherAnalyticsAttempt> GameInstallViewModel::NewAttempt() const {
    return std::make_shared<LauncherAnalyticsAttempt>(services_.Analytics,
                                                      LauncherAnalyticsOperation::Install);
}

Task<> GameInstallViewModel::InitializeAsync() {
    // The flag is set before the first wait, so a second call during the preparation also returns.
    // After a failure the way back is RetryAsync.
    if (initialized_) {
        co_return;
    }
    initialized_ = true;
    co_await PrepareManifestAsync();
}

Task<> GameInstallViewModel::StartAsync() {
    co_await RunInstallationAsync();
}

Task<> GameInstallViewModel::ResumeAsync() {
    // Resuming is a new run over the same manifest and folder; no position is kept here.
    co_await RunInstallationAsync();
}

Task<> GameInstallViewModel::RetryAsync() {
    // preparationFailed_ is tested besides the manifest because one from an earlier preparation
    // may still be stored. After a failed run the manifest is good, and the run alone is repeated.
    if (preparationFailed_ || !manifest_) {
        co_await PrepareManifestAsync();
    } else {
        co_await RunInstallationAsync();
    }
}

Task<> GameInstallViewModel::PrepareManifestAsync() {
    // A held preparation_ means one is in progress, possibly with the automatic installation
    // inside it.
    if (preparation_) {
        co_return;
    }
    const std::shared_ptr<CancellationSource> preparation = NewCancellation();
    preparation_ = preparation;
    if (attempt_) {
        // Closes an attempt that is still open before a new one takes its place.
        attempt_->Failed(LauncherAnalyticsFailureReason::Unknown);
    }
    attempt_ = NewAttempt();
    std::exception_ptr failure;
    try {
        SetScreenState(GameInstallScreenState::Preparing);
        SetStatusText(ConnectingText);
        SetDetailText(LoadingListText);
        preparationFailed_ = false;
        std::optional<ChunkManifest> prepared;
        {
            ThrottledProgress<GameInstallationProgress> progress(
                Context().Ui, Context().Timers,
                [this, lifetime = Lifetime()](GameInstallationProgress report) {
                    // A report can be delivered after this object has gone, so the captured
                    // lifetime is asked before any member is touched.
                    if (lifetime->IsAlive()) {
                        ApplyProgress(report);
                    }
                });
            // The error is kept aside so that the progress relay is disposed on success and
            // failure alike, before the outcome is put on screen.
            std::exception_ptr prepareFailure;
            try {
                prepared = co_await RunWithTimeoutAsync(&progress, preparation->Token());
            } catch (...) {
                prepareFailure = std::current_exception();
            }
            progress.Dispose();
            if (prepareFailure) {
                std::rethrow_exception(prepareFailure);
            }
        }
        manifest_ = std::move(prepared);
        // A cancel may arrive just as the preparation succeeds. Throwing here sends it down the
        // same path as any other cancel, and preparationFailed_ then makes Retry prepare afresh.
        if (preparation->IsCancelled()) {
            throw CancelledError(PreparationCanceledText);
        }
        // Calculated for the folder chosen at this moment, from the manifest just loaded.
        SetText(requiredSpaceText_,
                QString::fromStdString("Approx. " + ByteSizeFormatter::Format(GameDiskSpace::GetMissingBytes(
                                                        *manifest_, fs::path(installPath_.toStdString())))),
                &GameInstallViewModel::requiredSpaceTextChanged);
        SetText(installationSizeText_,
                QString::fromStdString(ByteSizeFormatter::Format(manifest_->totalSize) + " \u00B7 " +
                                       GroupedCount(manifest_->totalFiles) + " files"),
                &GameInstallViewModel::installationSizeTextChanged);
        UpdateAvailableSpace();
        SetScreenState(GameInstallScreenState::Ready);
        SetStatusText(QStringLiteral("Ready to install"));
        SetDetailText(
            QStringLiteral("Existing files in this folder will be checked and reused automatically."));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        preparationFailed_ = true;
        const std::exception* error = ExceptionObject(failure);
        // The cancel must have been requested and the error must be a cancellation other than a
        // time-out. A connection error that arrives after the player cancelled is still handled as
        // a failure.
        const bool left = preparation->IsCancelled() && error != nullptr &&
                          dynamic_cast<const CancelledError*>(error) != nullptr &&
                          !LauncherFailures::IsTimeout(*error);
        if (attempt_) {
            if (left) {
                attempt_->Cancelled();
                attempt_->Failed(LauncherAnalyticsFailureReason::Unknown);
            } else {
                // A time-out is counted as a network failure directly; other errors, including
                // those that are not a std::exception, are classified.
                attempt_->Failed(error != nullptr && LauncherFailures::IsTimeout(*error)
                                     ? LauncherAnalyticsFailureReason::Network
                                     : LauncherAnalyticsAttempt::ClassifyFailure(failure));
            }
            // Released so that the next preparation or run opens a new attempt.
            attempt_.reset();
        }
        if (left) {
            // Uses the Failed state because that is where Retry is enabled, but skips
            // HandleFailure, so leaving produces no error report.
            SetScreenState(GameInstallScreenState::Failed);
            SetStatusText(PreparationCanceledText);
            SetDetailText(QStringLiteral("Select Retry to prepare the installation again."));
            Logger::Info("Game setup preparation canceled by the user");
        } else {
            HandleFailure(failure, "game-install-prepare", "manifest");
        }
    } else if (autoStart_) {
        // The first successful preparation starts the installation without a click; the
        // preparation stays held meanwhile, so that another preparation request returns at once.
        autoStart_ = false;
        // Runs outside the preparation's own try block, so an error during the installation is not
        // recorded as a failed preparation.
        try {
            co_await RunInstallationAsync();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Releases the guard at the top, and does so after the automatic run has ended.
    if (preparation_ == preparation) {
        preparation_.reset();
    }
    // A failed preparation has already been shown and ends here. What is passed on is an error
    // thrown out of the automatic run.
    if (failure && !preparationFailed_) {
        std::rethrow_exception(failure);
    }
}

Task<ChunkManifest> GameInstallViewModel::RunWithTimeoutAsync(IProgress<GameInstallationProgress>* progress,
                                                              std::stop_token token) {
    // The time-out runs on the project's clock, so a test clock moves it without waiting.
    auto timedOut = std::make_shared<CancellationSource>();
    // Joins two reasons to stop, the caller's cancel and the time-out, into the one token the
    // workflow receives. Copies of a stop_source share their state, so the copies in the callbacks
    // act on this one.
    std::stop_source linked;
    // A stop_callback runs at once if the stop was requested earlier, so a token that is already
    // cancelled reaches the workflow as cancelled.
    std::stop_callback onCaller(token, [linked]() mutable { linked.request_stop(); });
    std::stop_callback onTimeout(timedOut->Token(), [linked]() mutable { linked.request_stop(); });
    TimerQueue& timers = Context().Timers;
    // The timer shares ownership of the source, so it can fire without depending on this
    // coroutine's locals.
    const TimerQueue::Id timer = timers.Schedule(preparationTimeout_, [timedOut] { timedOut->Cancel(); });
    auto workflow = services_.Workflow;
    auto prepare = [workflow, progress, operation = linked.get_token()] {
        return workflow->Prepare(progress, operation);
    };
    std::exception_ptr failure;
    std::optional<ChunkManifest> manifest;
    try {
        manifest = co_await OnPool(prepare);
    } catch (...) {
        failure = std::current_exception();
    }
    // Withdrawn whatever the outcome, so that no timer stays behind for a finished preparation.
    timers.Cancel(timer);
    if (!failure) {
        co_return std::move(*manifest);
    }
    const std::exception* error = ExceptionObject(failure);
    // Both the cancel and the time-out come back as a cancellation, so this is the case that has
    // to be told apart. Any other error is passed on unchanged even if the time has run out.
    if (error != nullptr && dynamic_cast<const CancelledError*>(error) != nullptr) {
        // The player's leave wins over a time-out that fired at the same moment.
        if (token.stop_requested()) {
            throw CancelledError(PreparationCanceledText, failure);
        }
        if (timedOut->IsCancelled()) {
            // Keeps the original error as the cause and tags the kind as network, so the failure
            // is not left looking like a player's cancel.
            TimeoutError timeout(PreparationTimeoutText, failure);
            timeout.SetData(std::string(FailureTag::Kind), std::string(FailureKind::Network));
            throw timeout;
        }
    }
    // Also passes on a cancellation that neither the caller nor the timer asked for.
    std::rethrow_exception(failure);
}

Task<> GameInstallViewModel::RunInstallationAsync() {
    // A second run would replace installation_, and Pause would then no longer reach the first
    // one.
    if (!manifest_ || IsInstallationActive()) {
        co_return;
    }
    // The first run continues the attempt opened by the preparation. A run after a pause or
    // failure finds none and opens its own.
    if (!attempt_) {
        attempt_ = NewAttempt();
    }
    const std::shared_ptr<LauncherAnalyticsAttempt> attempt = attempt_;
    // Goes through the setter so that the path on screen is the one the game is installed to.
    SetInstallPath(
        QString::fromStdString(InstallationFolder::NormalizeGameFolder(installPath_.toStdString())));
    const std::shared_ptr<CancellationSource> installation = NewCancellation();
    // Has to be stored before the state changes below: the pause condition looks at it when
    // SetScreenState re-evaluates the commands.
    installation_ = installation;
    runningSince_ = Now();

    // Clears what an earlier run left behind, so a resumed run does not show old figures until its
    // first report.
    SetPercent(progressPercent_, 0, &GameInstallViewModel::progressPercentChanged);
    SetPercent(fileProgressPercent_, 0, &GameInstallViewModel::fileProgressPercentChanged);
    SetText(currentItemLabel_, Q(DualProgress::DefaultCurrentFileCaption),
            &GameInstallViewModel::currentItemLabelChanged);
    SetText(transferLabel_, Q(DualProgress::DefaultTransferredCaption),
            &GameInstallViewModel::transferLabelChanged);
    SetText(etaLabel_, Q(DualProgress::DefaultTimeLeftCaption), &GameInstallViewModel::etaLabelChanged);
    SetText(transferredText_, QString(), &GameInstallViewModel::transferredTextChanged);
    SetText(speedText_, QString(), &GameInstallViewModel::speedTextChanged);
    SetText(etaText_, QString(), &GameInstallViewModel::etaTextChanged);
    // Set before the first wait, which makes IsInstallationActive true and turns away a second
    // start while the folder is still being checked.
    SetScreenState(GameInstallScreenState::Downloading);
    SetStatusText(QStringLiteral("Starting game installation..."));
    SetDetailText(QStringLiteral("Preparing the selected folder"));
    // The stall watch counts from the start of the run.
    TrackActivity(std::nullopt);

    // Shared ownership lets the pool work keep the relay for as long as it holds the pointer
    // passed to Install.
    auto progress = std::make_shared<ThrottledProgress<GameInstallationProgress>>(
        Context().Ui, Context().Timers, [this, lifetime = Lifetime()](GameInstallationProgress report) {
            if (lifetime->IsAlive()) {
                ApplyProgress(report);
            }
        });
    std::exception_ptr failure;
    try {
        const fs::path folder(installPath_.toStdString());
        auto checkClients = services_.CheckGameClients;
        auto clientCheck = [checkClients, folder] {
            return checkClients ? checkClients(folder) : GameClientProcessGuard::Check(folder);
        };
        const GameClientProcessCheck clients = co_await OnPool(clientCheck);
        std::optional<std::string> writeProblem;
        // The folder is tested for writing once the client check has passed; when it has not, that
        // refusal is shown instead.
        if (clients.CanModifyFiles()) {
            auto folderWriteProblem = services_.FolderWriteProblem;
            auto writeCheck = [folderWriteProblem, folder] {
                return folderWriteProblem ? folderWriteProblem(folder)
                                          : InstallationFolder::GetWriteProblem(folder.string());
            };
            writeProblem = co_await OnPool(writeCheck);
        }
        // Both refusals are ordinary results, not exceptions. They leave the manifest in place, so
        // Retry repeats the checks without preparing again.
        if (!clients.CanModifyFiles()) {
            StopStopwatch();
            SetScreenState(GameInstallScreenState::Failed);
            SetStatusText(QStringLiteral("Close the game before installing or checking its files."));
            SetDetailText(QString::fromStdString(clients.Message));
        } else if (writeProblem) {
            StopStopwatch();
            SetScreenState(GameInstallScreenState::Failed);
            SetStatusText(QStringLiteral("Game installation did not start."));
            SetDetailText(QString::fromStdString(*writeProblem));
        } else {
            // A pause pressed during the checks takes effect here, before the workflow starts, and
            // ends as Paused through the handler below.
            ThrowIfStopRequested(installation->Token());
            auto workflow = services_.Workflow;
            // Captures copies of the path and manifest, so the pool thread does not read members
            // that the UI thread may change.
            auto install = [workflow, path = installPath_.toStdString(), manifest = *manifest_, progress,
                            token = installation->Token(), attempt] {
                return workflow->Install(path, manifest, progress.get(), token,
                                         [attempt] { attempt->DownloadStarted(); });
            };
            const GameInstallationResult result = co_await OnPool(install);
            attempt->Succeeded(result.ReusedExistingFiles);
            // The last throttled report may have stopped short of 100, so the bars are filled
            // explicitly.
            SetPercent(progressPercent_, 100, &GameInstallViewModel::progressPercentChanged);
            SetPercent(fileProgressPercent_, 100, &GameInstallViewModel::fileProgressPercentChanged);
            // Has to come before the summary, which reads elapsed_.
            StopStopwatch();
            SetText(completionTitle_,
                    result.ReusedExistingFiles ? QStringLiteral("Existing game verified")
                                               : QStringLiteral("Installation complete"),
                    &GameInstallViewModel::completionTitleChanged);
            // Joins version, size and time; a total of 125 seconds closes the line with "2m 5s".
            SetText(completionSummary_,
                    QString::fromStdString("Version " + std::to_string(result.Version) + " \u00B7 " +
                                           ByteSizeFormatter::Format(result.TotalSize) + " \u00B7 " +
                                           FormatElapsed(elapsed_)),
                    &GameInstallViewModel::completionSummaryChanged);
            SetStatusText(QStringLiteral("The game client is installed and verified."));
            SetDetailText(QStringLiteral("Opening the launcher..."));
            // Set after the texts, so handlers of the state signal find the completion screen
            // filled in. It also enables the Open Launcher command.
            SetScreenState(GameInstallScreenState::Complete);
            Logger::Info("Game installation verified; opening the main launcher automatically");
            // An error while handing over to the launcher must not turn a verified installation
            // into a failed one. It is caught here, and the command remains as the manual way on.
            try {
                emit OpenLauncherRequested();
            } catch (const std::exception& handoff) {
                Logger::Warning(std::string("Automatic launcher handoff failed: ") + handoff.what());
                SetDetailText(QStringLiteral("The game is ready. Select Open Launcher to continue."));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Disposed before the failure texts are written, since a report applied later would overwrite
    // them.
    progress->Dispose();
    if (failure) {
        StopStopwatch();
        // Compares with this run's own source; a cancellation that nobody requested is treated as
        // a failure.
        if (IsRequestedCancellation(failure, installation)) {
            // The player paused (or left): what was downloaded stays for the next run.
            attempt->Cancelled();
            SetScreenState(GameInstallScreenState::Paused);
            SetStatusText(QStringLiteral("Installation paused"));
            SetDetailText(QStringLiteral(
                "Nothing was discarded. Select Resume to continue from the downloaded files."));
            Logger::Info("Game installation paused by the user");
        } else {
            attempt->Failed(LauncherAnalyticsAttempt::ClassifyFailure(failure));
            // Tells RetryAsync to run the installation again with the manifest at hand.
            preparationFailed_ = false;
            HandleFailure(failure, "game-install", std::nullopt);
        }
    }
    if (attempt_ == attempt) {
        attempt_.reset();
    }
    if (installation_ == installation) {
        installation_.reset();
    }
    // The pause condition also depends on installation_, which was cleared after the last state
    // change.
    pause_->Reevaluate();
    // Counts only when nothing was reported before: the refusals before any file was touched.
    attempt->Failed(LauncherAnalyticsFailureReason::Unknown);
}

void GameInstallViewModel::StopStopwatch() {
    // Each run adds its own time and pauses are left out: 90 seconds, a long pause and 30 more
    // seconds make 120. A second call finds no start time and adds nothing.
    if (runningSince_) {
        elapsed_ += Now() - *runningSince_;
        runningSince_.reset();
    }
}

void GameInstallViewModel::Pause() {
    SetStatusText(QStringLiteral("Pausing safely..."));
    SetDetailText(QStringLiteral("Downloaded files are kept and will be reused when you resume."));
    if (installation_) {
        // This is a request. The screen turns to Paused when the run has come back with its
        // cancellation.
        installation_->Cancel();
    }
    // The condition reads IsCancelled, so the command closes now rather than when the run ends.
    pause_->Reevaluate();
}

void GameInstallViewModel::OpenLauncher() {
    if (screenState_ == GameInstallScreenState::Complete) {
        emit OpenLauncherRequested();
    }
}

// Requests the stop and returns without waiting for the work to end. The attempt is marked first,
// ahead of whatever the cancelled operations report on their way out.
void GameInstallViewModel::CancelForExit() {
    if (attempt_) {
        attempt_->Cancelled();
    }
    if (preparation_) {
        preparation_->Cancel();
    }
    if (installation_) {
        installation_->Cancel();
    }
}

void GameInstallViewModel::ApplyProgress(const GameInstallationProgress& report) {
    const DualProgress& progress = report.Progress;
    // The workflow's phase sets the screen state first, because the status text and the transfer
    // text below are chosen from that state.
    switch (report.Phase) {
        case GameInstallationPhase::Preparing:
            SetScreenState(GameInstallScreenState::Preparing);
            break;
        case GameInstallationPhase::CheckingExistingFiles:
            SetScreenState(GameInstallScreenState::CheckingExistingFiles);
            break;
        case GameInstallationPhase::Downloading:
            SetScreenState(GameInstallScreenState::Downloading);
            break;
        case GameInstallationPhase::Installing:
            SetScreenState(GameInstallScreenState::Installing);
            break;
        case GameInstallationPhase::Verifying:
            SetScreenState(GameInstallScreenState::Verifying);
            break;
    }
    if (report.Phase == GameInstallationPhase::Verifying) {
        // Cleared on each verifying report before TrackActivity adds the current file, so the list
        // then holds that one file at most.
        activity_.RecentItems().clear();
    }
    TrackActivity(progress.CurrentFile);
    SetPercent(progressPercent_, Clamped(progress.OverallPercent),
               &GameInstallViewModel::progressPercentChanged);
    SetPercent(fileProgressPercent_, Clamped(progress.FilePercent),
               &GameInstallViewModel::fileProgressPercentChanged);
    SetText(currentItemLabel_, QString::fromStdString(progress.CurrentFileCaption),
            &GameInstallViewModel::currentItemLabelChanged);
    SetText(transferLabel_, QString::fromStdString(progress.TransferredCaption),
            &GameInstallViewModel::transferLabelChanged);
    SetText(etaLabel_, QString::fromStdString(progress.TimeLeftCaption),
            &GameInstallViewModel::etaLabelChanged);
    // A report without a message leaves the previous detail on screen.
    if (!IsBlank(progress.Message)) {
        SetDetailText(QString::fromStdString(progress.Message));
    }
    // Uses the stored, clamped value, so the text agrees with the bar.
    const QString percent = QString::number(progressPercent_) + "%";
    switch (screenState_) {
        case GameInstallScreenState::Preparing:
            SetStatusText(QStringLiteral("Preparing game setup..."));
            break;
        case GameInstallScreenState::CheckingExistingFiles:
            SetStatusText(QStringLiteral("Checking existing files..."));
            break;
        case GameInstallScreenState::Downloading:
            SetStatusText("Downloading game... " + percent);
            break;
        case GameInstallScreenState::Installing:
            SetStatusText("Installing game... " + percent);
            break;
        case GameInstallScreenState::Verifying:
            SetStatusText("Verifying installation... " + percent);
            break;
        default:
            break;
    }

    QString transferred;
    // A ready-made text wins over the byte counts. A negative byte count means there is no amount,
    // and the text then stays empty except for the hashing case below.
    if (progress.AmountText) {
        transferred = QString::fromStdString(*progress.AmountText);
    } else if (progress.TransferredBytes < 0) {
        constexpr std::string_view Hashing = "Hashing:";
        const std::string& detail = progress.Message;
        // While existing files are checked, the progress is read from the message: "Hashing:
        // 12/40" becomes "12/40 files". The size test guarantees that the prefix can be cut off,
        // and its case does not matter.
        if (screenState_ == GameInstallScreenState::CheckingExistingFiles &&
            detail.size() >= Hashing.size() &&
            EqualsIgnoringAsciiCase(std::string_view(detail).substr(0, Hashing.size()), Hashing)) {
            transferred = QString::fromStdString(
                std::string(Trim(std::string_view(detail).substr(Hashing.size()))) + " files");
        }
    } else {
        std::string text = ByteSizeFormatter::Format(progress.TransferredBytes);
        // Without a known total, the transferred amount stands alone.
        if (progress.TotalBytes > 0) {
            text += " of " + ByteSizeFormatter::Format(progress.TotalBytes);
        }
        transferred = QString::fromStdString(text);
    }
    SetText(transferredText_, transferred, &GameInstallViewModel::transferredTextChanged);

    QString speed;
    // A prepared text comes first, then the number rounded down to whole bytes. A rate of zero or
    // less shows no speed.
    if (progress.SpeedText && !IsBlank(*progress.SpeedText)) {
        speed = QString::fromStdString(*progress.SpeedText);
    } else if (progress.BytesPerSecond > 0) {
        speed = QString::fromStdString(
            ByteSizeFormatter::Format(static_cast<std::int64_t>(std::floor(progress.BytesPerSecond))) + "/s");
    }
    SetText(speedText_, speed, &GameInstallViewModel::speedTextChanged);
    SetText(etaText_, progress.EtaText ? QString::fromStdString(*progress.EtaText) : QString(),
            &GameInstallViewModel::etaTextChanged);
}

void GameInstallViewModel::TrackActivity(const std::optional<std::string>& item) {
    // Has to be read before lastActivity_ moves, as the stall would already be over afterwards.
    const bool wasStalled = IsStalled();
    lastActivity_ = Now();
    // A call without a file name still counts as activity; it just adds nothing to the recent
    // files.
    if (item) {
        activity_.AddRecentItem(*item);
    }
    if (wasStalled) {
        // The first report ends the stall at once, not at the next tick.
        emit activitySpinnerChanged();
        emit stallTextChanged();
    }
    // One timer serves until OnActivityTick drops it, so further reports do not start another.
    if (!activityTimer_) {
        activityTimer_ = MakeTimer([this] { OnActivityTick(); });
        activityTimer_->Start(ActivityInterval, true);
    }
}

void GameInstallViewModel::OnActivityTick() {
    emit activitySpinnerChanged();
    emit recentFilesTextChanged();
    // A stall begins through the absence of reports, so this tick is what brings its message onto
    // the screen.
    emit stallTextChanged();
    // Tested after the signals, so the tick that finds the work finished still lets the window
    // remove the spinner.
    if (!IsActivityVisible()) {
        activityTimer_.reset();
        activity_.RecentItems().clear();
    }
}

void GameInstallViewModel::HandleFailure(const std::exception_ptr& failure, const std::string& stage,
                                         const std::optional<std::string>& subStage) {
    Logger::Error("Separate game installation failed at " + stage, ExceptionObject(failure));
    const LauncherFailure classified = LauncherFailure::From(failure);
    // The same code goes into the report and onto the screen, so what a player quotes can be
    // matched to a report.
    const std::string code = classified.FormatCode("INS");
    ErrorReportContext context{{"code", code}, {"installPath", installPath_.toStdString()}};
    // The preparation passes "manifest" here; an installation run passes nothing and the key is
    // left out.
    if (subStage) {
        context.emplace("preparation_substage", *subStage);
    }
    // Reporting is optional; without the service the failure is still logged and shown.
    if (services_.ErrorReporting) {
        (void)services_.ErrorReporting->Report(failure, stage, classified, context);
    }
    SetScreenState(GameInstallScreenState::Failed);
    SetStatusText(QString::fromStdString(DescribeFailure(failure) + " (" + code + ")"));
    std::string detail = LauncherFailures::UserMessage(classified.Kind, "Retry");
    // Names the file when the classification has one, after the general advice for that kind of
    // failure.
    if (classified.Item && !IsBlank(*classified.Item)) {
        detail += " File: " + *classified.Item + ".";
    }
    detail += " Error code " + code + ". Your downloaded files are safe.";
    SetDetailText(QString::fromStdString(detail));
}

std::string GameInstallViewModel::DescribeFailure(const std::exception_ptr& failure) {
    const std::exception* error = ExceptionObject(failure);
    // Something was thrown that is not a std::exception, so there is no message to add.
    if (error == nullptr) {
        return "Installation failed: ";
    }
    // Has to precede the general HTTP test below, which would answer a 404 with advice about the
    // internet connection.
    if (IsHttpStatus(*error, 404)) {
        return "The game update service did not return the required files.";
    }
    if (dynamic_cast<const HttpError*>(error) != nullptr ||
        dynamic_cast<const HttpRequestError*>(error) != nullptr) {
        return "Could not connect to the game update service. Check your internet connection.";
    }
    // Tested before the cancellation, so that a time-out which also counts as one keeps its own
    // text.
    if (LauncherFailures::IsTimeout(*error)) {
        return PreparationTimeoutText;
    }
    if (dynamic_cast<const CancelledError*>(error) != nullptr) {
        return "The update service connection was interrupted. Try again.";
    }
    // Stands before the general file error, so a refused folder gets advice on what to do rather
    // than the raw message.
    if (dynamic_cast<const AccessDeniedError*>(error) != nullptr) {
        return "The selected folder is not writable. Choose another installation folder.";
    }
    if (dynamic_cast<const IoError*>(error) != nullptr ||
        dynamic_cast<const ArgumentError*>(error) != nullptr) {
        // For these types the error's own message is shown without a prefix.
        return error->what();
    }
    return std::string("Installation failed: ") + error->what();
}

std::string GameInstallViewModel::FormatElapsed(std::chrono::steady_clock::duration elapsed) {
    using namespace std::chrono;
    // Has to stay above the next line, whose variable hides the chrono type of the same name.
    const auto totalSeconds = duration_cast<seconds>(elapsed).count();
    const double seconds = duration<double>(elapsed).count();
    if (seconds >= 3600) {
        // From an hour on, the seconds are dropped: 3725 seconds give "1h 2m".
        return std::to_string(totalSeconds / 3600) + "h " + std::to_string((totalSeconds / 60) % 60) + "m";
    }
    if (seconds >= 60) {
        return std::to_string(totalSeconds / 60) + "m " + std::to_string(totalSeconds % 60) + "s";
    }
    // A run of less than a second shows as "1s" rather than "0s".
    return std::to_string(std::max<std::int64_t>(totalSeconds, 1)) + "s";
}

}  // namespace QuendaLauncher
