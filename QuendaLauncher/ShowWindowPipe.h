#pragma once
// The show-window pipe between starts of the launcher: a second start hands its request, one
// line "show" or "play", to the running instance, whose server passes it on to the UI thread.
// Only processes of the same user are heard; a client that sends nothing, too much or anything
// else is dropped without holding up the next one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/LocalPipe.h"

namespace QuendaLauncher {

inline constexpr std::string_view ShowWindowPipeName = "TarneskLauncher_ShowWindow";

enum class PipeCommand { Show, Play };

// "show" or "play".
std::string_view PipeCommandText(PipeCommand command);

// The command a line names: exactly "show" or "play" (case-sensitive, nothing trimmed).
std::optional<PipeCommand> ParsePipeCommand(std::string_view line);

// The first line of what a client has sent so far. The text is UTF-8 unless a byte-order mark
// selects UTF-16 or UTF-32 (little or big endian); the line ends at CR, LF or CR LF, or with the
// stream. Not complete while neither has come; complete without text when the stream ended
// before a single character.
struct DecodedPipeLine {
    bool Complete = false;
    std::optional<std::string> Text;
};
DecodedPipeLine DecodePipeLine(std::string_view received, bool endOfStream);

struct ShowWindowPipeOptions {
    std::string PipeName{ShowWindowPipeName};
    // More bytes than this without a complete line: the client is dropped.
    std::size_t MaxLineBytes = 1024;
    // A client must have sent its line within this time after it was taken.
    std::chrono::milliseconds ReadTimeout{1000};
    // Pause before the server is made again after it failed.
    std::chrono::milliseconds RetryPause{200};
    // Whether the connected process may give commands; by default only the same user may.
    std::function<bool(const Platform::PeerCredentials& peer)> AcceptPeer;
};

// Whether the peer runs as the user of this process.
bool IsSameUser(const Platform::PeerCredentials& peer);

// Serves the pipe until stop is requested, one client at a time, and calls onCommand (on the
// server's thread) for every valid command. Failures of the server make it pause and start
// again; they never end it. The read time-out and the pause run on clock.
void RunShowWindowPipeServer(std::stop_token stop, const std::function<void(PipeCommand)>& onCommand,
                             IClock& clock, const ShowWindowPipeOptions& options = {});

// Sends the command and CR LF to the running instance; fails with TimeoutError when no server
// took the connection within the time-out (on clock), or with the failure of the write.
void SendShowWindowCommand(std::string_view command, IClock& clock,
                           std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(1000),
                           std::string_view pipeName = ShowWindowPipeName);

}  // namespace QuendaLauncher
