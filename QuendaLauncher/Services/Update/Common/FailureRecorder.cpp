/*
 * Stores the last error text and the last classified failure behind one mutex, and writes the log
 * lines for each recorded failure. The two Record overloads compose the log line first, replace
 * lastFailure_ in a short locked block and log after the lock is gone, so a thread asking for the
 * last failure does not wait for log output. Getters return copies taken under the lock. Record
 * leaves lastError_ alone; that text changes only through SetLastError.
 */
#include "QuendaLauncher/Services/Update/Common/FailureRecorder.h"

#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

constexpr std::size_t MaxStackLines = 25;

// With detail "Sync failed", kind "io" and item "a.pck" this gives "Sync failed [io a.pck]";
// without an item it gives "Sync failed [io]".
std::string FailureLine(const std::string& detail, std::string_view kind,
                        const std::optional<std::string>& item) {
    std::string line = detail + " [" + std::string(kind);
    if (item) {
        line += " " + *item;
    }
    return line + "]";
}

}  // namespace

std::optional<std::string> FailureRecorder::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void FailureRecorder::SetLastError(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(text);
}

std::optional<LauncherFailure> FailureRecorder::LastFailure() const {
    std::lock_guard lock(mutex_);
    return lastFailure_;
}

void FailureRecorder::ClearLastFailure() {
    std::lock_guard lock(mutex_);
    lastFailure_.reset();
}

void FailureRecorder::Record(const std::string& detail, const std::exception_ptr& error,
                             std::optional<std::string> item) {
    const std::exception* failure = ExceptionObject(error);
    if (!item) {
        // Only the outermost failure's own tag here; the chain's tags are From's to find.
        if (const auto* launcherError = dynamic_cast<const LauncherError*>(failure)) {
            if (auto tag = launcherError->Data().find(std::string(FailureTag::Item));
                tag != launcherError->Data().end()) {
                item = tag->second;
            }
        }
    }
    LauncherFailure recorded = LauncherFailure::From(error, item, detail);
    // Must come before the block below, which moves recorded, with its kind and item, into
    // lastFailure_.
    const std::string line = FailureLine(detail, recorded.Kind, recorded.Item);
    {
        std::lock_guard lock(mutex_);
        lastFailure_ = std::move(recorded);
    }
    Logger::Error(line, failure);
    const std::vector<std::string> chain = LauncherFailures::DescribeChain(failure);
    // Starts at 1 because the failure itself was just logged; a chain of one entry or none adds no
    // lines.
    for (std::size_t index = 1; index < chain.size(); ++index) {
        Logger::Error("  caused by " + chain[index]);
    }
    for (const std::string& stackLine : LauncherFailures::StackLines(failure, MaxStackLines)) {
        Logger::Warning("  at " + stackLine);
    }
}

void FailureRecorder::Record(std::string_view kind, const std::string& detail,
                             std::optional<std::string> item) {
    const std::string line = FailureLine(detail, kind, item);
    {
        std::lock_guard lock(mutex_);
        lastFailure_ = LauncherFailure{std::string(kind), std::move(item), detail, nullptr};
    }
    Logger::Error(line);
}

}  // namespace QuendaLauncher
