#pragma once
// Waits for the launcher that started the updater to end before anything of its folder changes.

#include <chrono>
#include <cstdint>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

inline constexpr std::chrono::seconds LauncherExitTimeout{30};

// Returns once the process has ended (or never ran). Fails with QuendaLauncher::TimeoutError
// when it still runs after LauncherExitTimeout, and with QuendaLauncher::IoError when its state
// cannot be confirmed.
void WaitForProcessExit(std::int32_t processId, UpdaterLog& log,
                        QuendaLauncher::IClock& clock = QuendaLauncher::IClock::System());

}  // namespace QuendaUpdater
