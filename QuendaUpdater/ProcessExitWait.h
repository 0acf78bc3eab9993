#pragma once
// Waits for the launcher that started the updater to end before anything of its folder changes.

#include <chrono>
#include <cstdint>
#include <exception>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

inline constexpr std::chrono::seconds LauncherExitTimeout{30};

// The launcher's state could not be confirmed while polling for its end. A kind of its own: its
// text, not the general reason of a file failure, tells the user what to do.
class LauncherCloseUnconfirmedError : public QuendaLauncher::InvalidOperationError {
public:
    explicit LauncherCloseUnconfirmedError(std::exception_ptr cause = nullptr)
        : InvalidOperationError(
              "Could not confirm that the launcher has closed. Close other launcher windows and retry the "
              "update.",
              std::move(cause)) {}
};

// Returns once the process has ended (or never ran). Fails with QuendaLauncher::TimeoutError
// when it still runs after LauncherExitTimeout, and with LauncherCloseUnconfirmedError when its
// state cannot be confirmed.
void WaitForProcessExit(std::int32_t processId, UpdaterLog& log,
                        QuendaLauncher::IClock& clock = QuendaLauncher::IClock::System());

}  // namespace QuendaUpdater
