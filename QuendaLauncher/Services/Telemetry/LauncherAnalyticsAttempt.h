#pragma once
// One player attempt as analytics events: a launch of the game client or an install, repair or
// update of the game. Creating it tracks the start event; the first final report (success,
// failure, cancellation or the end of its use) tracks the one final event, and nothing after it.
// Reports may come from several threads.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

class LauncherAnalyticsAttempt {
public:
    // A launch of the game client under launchId. Without a service nothing is tracked, but the
    // attempt keeps its state.
    LauncherAnalyticsAttempt(std::shared_ptr<ILauncherAnalyticsService> service, Guid launchId);
    // An install, repair or update of the game.
    LauncherAnalyticsAttempt(std::shared_ptr<ILauncherAnalyticsService> service,
                             LauncherAnalyticsOperation operation);
    // Ends the attempt as Dispose does.
    ~LauncherAnalyticsAttempt();
    LauncherAnalyticsAttempt(const LauncherAnalyticsAttempt&) = delete;
    LauncherAnalyticsAttempt& operator=(const LauncherAnalyticsAttempt&) = delete;

    // The download of the attempt began: tracked once, and only before the final event.
    void DownloadStarted();
    // A launch attempt's client process started; an install attempt installed the game, or found
    // the existing game whole when existingGameVerified.
    void Succeeded(bool existingGameVerified = false);
    void Cancelled();
    void Failed(LauncherAnalyticsFailureReason reason);
    // The end of the attempt's use: a failure of unknown reason unless a final event was tracked.
    void Dispose();

    bool IsFinished() const;

    // The failure reason an exception stands for; Unknown for none.
    static LauncherAnalyticsFailureReason ClassifyFailure(const std::exception* failure);
    static LauncherAnalyticsFailureReason ClassifyFailure(const std::exception_ptr& failure);

private:
    void Complete(LauncherAnalyticsEventType type, std::optional<LauncherAnalyticsFailureReason> reason);

    std::shared_ptr<ILauncherAnalyticsService> service_;
    const std::optional<Guid> launchId_;
    const std::optional<LauncherAnalyticsOperation> operation_;
    mutable std::mutex mutex_;
    bool finished_ = false;
    bool downloadStarted_ = false;
};

}  // namespace QuendaLauncher
