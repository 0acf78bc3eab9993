#pragma once
// The main view model's operating state, and the groupings of it that the commands and views
// test.

#include <cstdint>

namespace QuendaLauncher {

enum class LauncherState : std::int32_t {
    Idle = 0,
    Checking = 1,
    UpdatingLauncher = 2,
    Updating = 3,
    Downloading = 4,
    Installing = 5,
    Verifying = 6,
    Repairing = 7,
    Launching = 8,
};

// Game files move: an update, an install or a repair.
constexpr bool IsTransferState(LauncherState state) {
    return state == LauncherState::Updating || state == LauncherState::Downloading ||
           state == LauncherState::Installing || state == LauncherState::Repairing;
}

// The transfers that can pause and resume later.
constexpr bool IsPausableTransferState(LauncherState state) {
    return state == LauncherState::Updating || state == LauncherState::Downloading ||
           state == LauncherState::Installing;
}

// A repair, which is cancelled rather than paused.
constexpr bool IsRepairTransferState(LauncherState state) {
    return IsTransferState(state) && !IsPausableTransferState(state);
}

}  // namespace QuendaLauncher
