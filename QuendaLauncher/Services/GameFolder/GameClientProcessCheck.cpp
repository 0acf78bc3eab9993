/*
 * Turns the running-client check and its state into text for logs and streams, with the stream
 * operator and the record's text both resting on the state names.
 */
#include "QuendaLauncher/Services/GameFolder/GameClientProcessCheck.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace QuendaLauncher {

std::string_view ToString(GameClientProcessState state) {
    switch (state) {
        case GameClientProcessState::NotRunning:
            return "NotRunning";
        case GameClientProcessState::Running:
            return "Running";
        case GameClientProcessState::Unconfirmed:
            return "Unconfirmed";
    }
    return "Unknown";
}

// Doubled braces print as single ones. Ids 12 and 40 appear as "[12, 40]", and CanModifyFiles is
// computed from the state, not stored.
std::string ToString(const GameClientProcessCheck& check) {
    return fmt::format(
        "GameClientProcessCheck {{ State = {}, Message = {}, ProcessIds = [{}], CanModifyFiles = {} }}",
        ToString(check.State), check.Message, fmt::join(check.ProcessIds, ", "),
        check.CanModifyFiles() ? "True" : "False");
}

std::ostream& operator<<(std::ostream& stream, const GameClientProcessCheck& check) {
    return stream << ToString(check);
}

}  // namespace QuendaLauncher
