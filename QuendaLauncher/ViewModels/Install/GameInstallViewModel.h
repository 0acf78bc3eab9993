#pragma once
// The first-run game installation: prepares the release's file list under a time-out, shows how
// much the game needs and how much the drive has, installs through the installation workflow with
// pause, resume and retry, turns the workflow's reports into display texts, watches for stalls,
// words failures with their error code, and asks for the launcher once the game is installed and
// verified. Every text is English; the window translates it. UI thread only.

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessCheck.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/ViewModels/Runtime/ProgressActivity.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"

namespace QuendaLauncher {

class IErrorReportingService;
class IGameInstallationStateService;
class ILauncherAnalyticsService;
class LauncherAnalyticsAttempt;

enum class GameInstallScreenState : std::int32_t {
    Preparing = 0,
    Ready = 1,
    CheckingExistingFiles = 2,
    Downloading = 3,
    Installing = 4,
    Verifying = 5,
    Paused = 6,
    Failed = 7,
    Complete = 8,
};

// What the composition root hands the view model.
struct GameInstallViewModelServices {
    std::shared_ptr<IGameInstallationWorkflowService> Workflow;
    // The game folder the installation starts from.
    std::shared_ptr<IGameInstallationStateService> InstallationStates;
    // Each may be null: failures are then only logged, attempts not tracked.
    std::shared_ptr<IErrorReportingService> ErrorReporting;
    std::shared_ptr<ILauncherAnalyticsService> Analytics;
    // The limit of the file list's preparation; 2 minutes when none.
    std::optional<std::chrono::steady_clock::duration> PreparationTimeout;
    // The launcher was started to preview this window: it starts from the default game folder.
    bool IsGameInstallPreview = false;
    // The checks before the folder is touched and the drive's free space; the system's own when
    // empty.
    std::function<GameClientProcessCheck(const std::filesystem::path&)> CheckGameClients;
    std::function<std::optional<std::string>(const std::filesystem::path&)> FolderWriteProblem;
    std::function<std::uintmax_t(const std::filesystem::path&)> AvailableSpace;
    // The default game folder of the preview; InstallationFolder::GetDefaultGamePath when empty.
    std::function<std::filesystem::path()> DefaultGamePath;
};

class GameInstallViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(int screenState READ ScreenStateValue NOTIFY screenStateChanged)
    Q_PROPERTY(bool showSetup READ ShowSetup NOTIFY screenStateChanged)
    Q_PROPERTY(bool showProgress READ ShowProgress NOTIFY screenStateChanged)
    Q_PROPERTY(bool showComplete READ ShowComplete NOTIFY screenStateChanged)
    Q_PROPERTY(bool showPause READ ShowPause NOTIFY screenStateChanged)
    Q_PROPERTY(bool showResume READ ShowResume NOTIFY screenStateChanged)
    Q_PROPERTY(bool showRetry READ ShowRetry NOTIFY screenStateChanged)
    Q_PROPERTY(bool isInstallationActive READ IsInstallationActive NOTIFY screenStateChanged)
    Q_PROPERTY(QString stageLabel READ StageLabel NOTIFY screenStateChanged)
    Q_PROPERTY(QString stageTitle READ StageTitle NOTIFY screenStateChanged)
    Q_PROPERTY(QString installPath READ InstallPath NOTIFY installPathChanged)
    Q_PROPERTY(QString statusText READ StatusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString detailText READ DetailText NOTIFY detailTextChanged)
    Q_PROPERTY(QString requiredSpaceText READ RequiredSpaceText NOTIFY requiredSpaceTextChanged)
    Q_PROPERTY(QString availableSpaceText READ AvailableSpaceText NOTIFY availableSpaceTextChanged)
    Q_PROPERTY(QString installationSizeText READ InstallationSizeText NOTIFY installationSizeTextChanged)
    Q_PROPERTY(int progressPercent READ ProgressPercent NOTIFY progressPercentChanged)
    Q_PROPERTY(int fileProgressPercent READ FileProgressPercent NOTIFY fileProgressPercentChanged)
    Q_PROPERTY(QString currentItemLabel READ CurrentItemLabel NOTIFY currentItemLabelChanged)
    Q_PROPERTY(QString transferLabel READ TransferLabel NOTIFY transferLabelChanged)
    Q_PROPERTY(QString etaLabel READ EtaLabel NOTIFY etaLabelChanged)
    Q_PROPERTY(QString transferredText READ TransferredText NOTIFY transferredTextChanged)
    Q_PROPERTY(QString speedText READ SpeedText NOTIFY speedTextChanged)
    Q_PROPERTY(QString etaText READ EtaText NOTIFY etaTextChanged)
    Q_PROPERTY(QString completionTitle READ CompletionTitle NOTIFY completionTitleChanged)
    Q_PROPERTY(QString completionSummary READ CompletionSummary NOTIFY completionSummaryChanged)
    Q_PROPERTY(QString activitySpinner READ ActivitySpinner NOTIFY activitySpinnerChanged)
    Q_PROPERTY(QString stallText READ StallText NOTIFY stallTextChanged)
    Q_PROPERTY(QString recentFilesText READ RecentFilesText NOTIFY recentFilesTextChanged)
    Q_PROPERTY(QObject* startCommand READ StartCommand CONSTANT)
    Q_PROPERTY(QObject* pauseCommand READ PauseCommand CONSTANT)
    Q_PROPERTY(QObject* resumeCommand READ ResumeCommand CONSTANT)
    Q_PROPERTY(QObject* retryCommand READ RetryCommand CONSTANT)
    Q_PROPERTY(QObject* openLauncherCommand READ OpenLauncherCommand CONSTANT)

public:
    static constexpr std::chrono::minutes DefaultPreparationTimeout{2};
    static constexpr std::chrono::milliseconds ActivityInterval{150};
    // No report for this long while downloading or installing is a stall.
    static constexpr std::chrono::milliseconds StallAfter{60'000};
    static constexpr const char* PreparationCanceledText = "Game setup preparation was canceled.";
    static constexpr const char* PreparationTimeoutText =
        "The update service did not respond in time. Try again.";
    static constexpr const char* StallMessage = "No progress for over a minute.";

    GameInstallViewModel(ViewModelContext context, GameInstallViewModelServices services,
                         QObject* parent = nullptr);
    ~GameInstallViewModel() override;

    GameInstallScreenState ScreenState() const { return screenState_; }
    int ScreenStateValue() const { return static_cast<int>(screenState_); }
    bool ShowSetup() const;
    bool ShowProgress() const;
    bool ShowComplete() const { return screenState_ == GameInstallScreenState::Complete; }
    bool ShowPause() const { return IsInstallationActive(); }
    bool ShowResume() const { return screenState_ == GameInstallScreenState::Paused; }
    bool ShowRetry() const { return screenState_ == GameInstallScreenState::Failed; }
    bool IsInstallationActive() const;
    QString StageLabel() const;
    QString StageTitle() const;
    static QString StageLabelOf(GameInstallScreenState state);
    static QString StageTitleOf(GameInstallScreenState state);

    const QString& InstallPath() const { return installPath_; }
    void SetInstallPath(const QString& path);
    const QString& StatusText() const { return statusText_; }
    const QString& DetailText() const { return detailText_; }
    const QString& RequiredSpaceText() const { return requiredSpaceText_; }
    const QString& AvailableSpaceText() const { return availableSpaceText_; }
    const QString& InstallationSizeText() const { return installationSizeText_; }
    int ProgressPercent() const { return progressPercent_; }
    int FileProgressPercent() const { return fileProgressPercent_; }
    const QString& CurrentItemLabel() const { return currentItemLabel_; }
    const QString& TransferLabel() const { return transferLabel_; }
    const QString& EtaLabel() const { return etaLabel_; }
    const QString& TransferredText() const { return transferredText_; }
    const QString& SpeedText() const { return speedText_; }
    const QString& EtaText() const { return etaText_; }
    const QString& CompletionTitle() const { return completionTitle_; }
    const QString& CompletionSummary() const { return completionSummary_; }
    // Empty unless activity shows; then the spinner's frame of now, empty while stalled.
    QString ActivitySpinner() const;
    QString StallText() const;
    // The last items the installation worked on, one a line.
    QString RecentFilesText() const;
    bool IsActivityVisible() const;
    bool IsStalled() const;

    Command* StartCommand() const { return start_; }
    Command* PauseCommand() const { return pause_; }
    Command* ResumeCommand() const { return resume_; }
    Command* RetryCommand() const { return retry_; }
    Command* OpenLauncherCommand() const { return openLauncher_; }

    // Prepares the installation on the first call; later calls do nothing.
    Task<> InitializeAsync();
    Task<> StartAsync();
    Task<> ResumeAsync();
    Task<> RetryAsync();
    void Pause();
    void OpenLauncher();
    // The player leaves: the running preparation or installation stops through its cancellation.
    void CancelForExit();

    // One report of the workflow, on the UI thread.
    void ApplyProgress(const GameInstallationProgress& report);
    // "3h 5m", "4m 7s", "12s" (at least "1s").
    static std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);
    // The status line's wording of a failure.
    static std::string DescribeFailure(const std::exception_ptr& failure);

signals:
    void screenStateChanged();
    void installPathChanged();
    void statusTextChanged();
    void detailTextChanged();
    void requiredSpaceTextChanged();
    void availableSpaceTextChanged();
    void installationSizeTextChanged();
    void progressPercentChanged();
    void fileProgressPercentChanged();
    void currentItemLabelChanged();
    void transferLabelChanged();
    void etaLabelChanged();
    void transferredTextChanged();
    void speedTextChanged();
    void etaTextChanged();
    void completionTitleChanged();
    void completionSummaryChanged();
    void activitySpinnerChanged();
    void stallTextChanged();
    void recentFilesTextChanged();
    // The game is ready and the launcher should take over.
    void OpenLauncherRequested();

private:
    Task<> PrepareManifestAsync();
    Task<> RunInstallationAsync();
    Task<ChunkManifest> RunWithTimeoutAsync(IProgress<GameInstallationProgress>* progress,
                                            std::stop_token token);
    void SetScreenState(GameInstallScreenState state);
    void SetStatusText(const QString& text);
    void SetDetailText(const QString& text);
    void SetText(QString& field, const QString& value, void (GameInstallViewModel::*changed)());
    void SetPercent(int& field, int value, void (GameInstallViewModel::*changed)());
    void TrackActivity(const std::optional<std::string>& item);
    void OnActivityTick();
    void UpdateAvailableSpace();
    void HandleFailure(const std::exception_ptr& failure, const std::string& stage,
                       const std::optional<std::string>& subStage);
    void ReevaluateCommands();
    void StopStopwatch();
    std::chrono::steady_clock::time_point Now() const;
    std::shared_ptr<LauncherAnalyticsAttempt> NewAttempt() const;

    GameInstallViewModelServices services_;
    std::chrono::steady_clock::duration preparationTimeout_;

    GameInstallScreenState screenState_ = GameInstallScreenState::Preparing;
    QString installPath_;
    QString statusText_;
    QString detailText_;
    QString requiredSpaceText_;
    QString availableSpaceText_;
    QString installationSizeText_;
    int progressPercent_ = 0;
    int fileProgressPercent_ = 0;
    QString currentItemLabel_;
    QString transferLabel_;
    QString etaLabel_;
    QString transferredText_;
    QString speedText_;
    QString etaText_;
    QString completionTitle_;
    QString completionSummary_;

    std::optional<ChunkManifest> manifest_;
    std::shared_ptr<CancellationSource> preparation_;
    std::shared_ptr<CancellationSource> installation_;
    std::shared_ptr<LauncherAnalyticsAttempt> attempt_;
    // The installation's running time: pauses and refusals are not counted.
    std::chrono::steady_clock::duration elapsed_{};
    std::optional<std::chrono::steady_clock::time_point> runningSince_;
    ProgressActivity activity_{3};
    std::unique_ptr<UiTimer> activityTimer_;
    std::chrono::steady_clock::time_point lastActivity_{};
    bool initialized_ = false;
    bool preparationFailed_ = false;
    bool autoStart_ = true;

    AsyncCommand* start_ = nullptr;
    Command* pause_ = nullptr;
    AsyncCommand* resume_ = nullptr;
    AsyncCommand* retry_ = nullptr;
    Command* openLauncher_ = nullptr;
};

}  // namespace QuendaLauncher
