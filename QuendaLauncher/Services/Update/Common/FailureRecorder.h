#pragma once
// What went wrong last in the update engine: the player-facing text of the last metadata or
// transfer failure, and the last classified failure of a synchronisation with the log lines that
// record it. Every part of the engine that gives up on an operation reports here. Safe to call
// from several threads at once.

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Services/Failures/LauncherFailures.h"

namespace QuendaLauncher {

class FailureRecorder {
public:
    std::optional<std::string> LastError() const;
    // Set (or cleared with none) by the metadata and transfer operations for the main view.
    void SetLastError(std::optional<std::string> text);

    std::optional<LauncherFailure> LastFailure() const;
    void ClearLastFailure();
    // Classifies the failure into LastFailure and logs it at Error with its causes and stack.
    // Without an item, the failure's own "sh.item" data names it.
    void Record(const std::string& detail, const std::exception_ptr& error,
                std::optional<std::string> item = std::nullopt);
    // A failure that no exception carries, of the given kind.
    void Record(std::string_view kind, const std::string& detail,
                std::optional<std::string> item = std::nullopt);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> lastError_;
    std::optional<LauncherFailure> lastFailure_;
};

}  // namespace QuendaLauncher
