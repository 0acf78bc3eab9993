/*
 * Turns one attempt into a start event, at most one download event and one final event. The
 * constructor used decides the kind: exactly one of launchId_ and operation_ is set and neither
 * changes later, so success and failure reports tell a launch from an install by launchId_ alone.
 * Final reports all go through Complete, where the first one to take mutex_ sets finished_ and
 * later ones do nothing. ClassifyFailure needs no attempt; it maps an exception to a reason that
 * Failed can take.
 */
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsAttempt.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessStart.h"

#include <cerrno>
#include <cstdint>

namespace QuendaLauncher {

namespace {

// The Windows codes of a refused program start that name a reason.
constexpr std::uint32_t ModuleNotFound = 126;
constexpr std::uint32_t BadExeFormat = 193;

LauncherAnalyticsFailureReason ReasonOfWindowsCode(std::uint32_t code) {
    switch (code) {
        case WindowsError::AccessDenied:
            return LauncherAnalyticsFailureReason::Permissions;
        case WindowsError::HandleDiskFull:
        case WindowsError::DiskFull:
            return LauncherAnalyticsFailureReason::DiskSpace;
        case ModuleNotFound:
        case BadExeFormat:
            return LauncherAnalyticsFailureReason::Runtime;
        default:
            return LauncherAnalyticsFailureReason::Unknown;
    }
}

}  // namespace

LauncherAnalyticsAttempt::LauncherAnalyticsAttempt(std::shared_ptr<ILauncherAnalyticsService> service,
                                                   Guid launchId)
    : service_(std::move(service)), launchId_(launchId) {
    // The parameter has been moved from, so the member is tested. No lock is needed, as no other
    // thread can know the object yet.
    if (service_) {
        service_->Track(LauncherAnalyticsEventType::ClientLaunchRequested, launchId_, std::nullopt,
                        std::nullopt);
    }
}

LauncherAnalyticsAttempt::LauncherAnalyticsAttempt(std::shared_ptr<ILauncherAnalyticsService> service,
                                                   LauncherAnalyticsOperation operation)
    : service_(std::move(service)), operation_(operation) {
    if (service_) {
        service_->Track(LauncherAnalyticsEventType::GameInstallStarted, std::nullopt, operation_,
                        std::nullopt);
    }
}

LauncherAnalyticsAttempt::~LauncherAnalyticsAttempt() {
    // Does nothing once finished_ is set. An attempt abandoned by an early return or an exception
    // is closed here as failed.
    Dispose();
}

void LauncherAnalyticsAttempt::DownloadStarted() {
    // Tracked under the lock, so a final report racing with it always comes after it.
    std::lock_guard lock(mutex_);
    if (finished_ || downloadStarted_) {
        return;
    }
    downloadStarted_ = true;
    if (service_) {
        service_->Track(LauncherAnalyticsEventType::GameDownloadStarted, std::nullopt, operation_,
                        std::nullopt);
    }
}

// The flag counts only for an install attempt; a launch ignores it.
void LauncherAnalyticsAttempt::Succeeded(bool existingGameVerified) {
    if (launchId_) {
        Complete(LauncherAnalyticsEventType::ClientProcessStarted, std::nullopt);
    } else {
        Complete(existingGameVerified ? LauncherAnalyticsEventType::ExistingGameVerified
                                      : LauncherAnalyticsEventType::GameInstallReady,
                 std::nullopt);
    }
}

void LauncherAnalyticsAttempt::Cancelled() {
    Complete(LauncherAnalyticsEventType::GameInstallCancelled, LauncherAnalyticsFailureReason::Cancelled);
}

void LauncherAnalyticsAttempt::Failed(LauncherAnalyticsFailureReason reason) {
    Complete(launchId_ ? LauncherAnalyticsEventType::ClientLaunchFailed
                       : LauncherAnalyticsEventType::GameInstallFailed,
             reason);
}

void LauncherAnalyticsAttempt::Dispose() {
    Failed(LauncherAnalyticsFailureReason::Unknown);
}

bool LauncherAnalyticsAttempt::IsFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void LauncherAnalyticsAttempt::Complete(LauncherAnalyticsEventType type,
                                        std::optional<LauncherAnalyticsFailureReason> reason) {
    // The test, the flag and Track share one lock, so two racing reports cannot both pass. The
    // mutex is not recursive, so Track must not call back into this attempt.
    std::lock_guard lock(mutex_);
    if (finished_) {
        return;
    }
    finished_ = true;
    if (service_) {
        service_->Track(type, launchId_, operation_, reason);
    }
}

// Goes by the dynamic type of the exception. The first match wins, so a type derived from one
// tested earlier never reaches the later tests.
LauncherAnalyticsFailureReason LauncherAnalyticsAttempt::ClassifyFailure(const std::exception* failure) {
    if (failure == nullptr) {
        return LauncherAnalyticsFailureReason::Unknown;
    }
    // The HTTP stack's failures: a failure status, or a request that got none.
    if (dynamic_cast<const HttpError*>(failure) != nullptr ||
        dynamic_cast<const HttpRequestError*>(failure) != nullptr) {
        return LauncherAnalyticsFailureReason::Network;
    }
    if (dynamic_cast<const AccessDeniedError*>(failure) != nullptr) {
        return LauncherAnalyticsFailureReason::Permissions;
    }
    if (const auto* start = dynamic_cast<const Platform::ProcessStartError*>(failure)) {
        // A file the system cannot run as a program.
        if (start->SystemError() == ENOEXEC) {
            return LauncherAnalyticsFailureReason::Runtime;
        }
        // Code 193, for example, gives Runtime, and a code the switch does not list gives Unknown.
        return ReasonOfWindowsCode(start->WindowsCode());
    }
    if (const auto* io = dynamic_cast<const IoError*>(failure)) {
        // The low 16 bits of an HRESULT made from a Windows error hold that error's code:
        // 0x80070070 leaves 0x70, which is 112, the code of a full disk.
        const std::uint32_t code = io->HResult() & 0xFFFFu;
        return code == WindowsError::HandleDiskFull || code == WindowsError::DiskFull
                   ? LauncherAnalyticsFailureReason::DiskSpace
                   : LauncherAnalyticsFailureReason::Unknown;
    }
    if (dynamic_cast<const CancelledError*>(failure) != nullptr) {
        return LauncherAnalyticsFailureReason::Cancelled;
    }
    return LauncherAnalyticsFailureReason::Unknown;
}

// Shares the mapping above; where ExceptionObject yields null, the result is Unknown.
LauncherAnalyticsFailureReason LauncherAnalyticsAttempt::ClassifyFailure(const std::exception_ptr& failure) {
    return ClassifyFailure(ExceptionObject(failure));
}

}  // namespace QuendaLauncher
