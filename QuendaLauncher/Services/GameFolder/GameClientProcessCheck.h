#pragma once
// The answer of the running-client guard, and the processes it looks at, as records.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

enum class GameClientProcessState {
    // No client of this installation runs; files may be changed.
    NotRunning = 0,
    // At least one client started from this installation runs.
    Running = 1,
    // A client runs whose executable path cannot be established, or the check itself failed;
    // files must not be changed.
    Unconfirmed = 2,
};

std::string_view ToString(GameClientProcessState state);

struct GameClientProcessCheck {
    GameClientProcessState State = GameClientProcessState::NotRunning;
    // Empty for NotRunning, else the text to show the player.
    std::string Message;
    // The clients that caused the state; empty when none is known.
    std::vector<std::int32_t> ProcessIds;

    bool CanModifyFiles() const { return State == GameClientProcessState::NotRunning; }

    bool operator==(const GameClientProcessCheck&) const = default;
};

// "GameClientProcessCheck { State = …, Message = …, ProcessIds = [ … ], CanModifyFiles = … }".
std::string ToString(const GameClientProcessCheck& check);
std::ostream& operator<<(std::ostream& stream, const GameClientProcessCheck& check);

// One client process as a snapshot found it.
struct GameClientProcessSnapshot {
    std::int32_t ProcessId = 0;
    // The full path of the process's program, when it could be read.
    std::optional<std::string> ExecutablePath;
    bool HasExited = false;

    bool operator==(const GameClientProcessSnapshot&) const = default;
};

}  // namespace QuendaLauncher
