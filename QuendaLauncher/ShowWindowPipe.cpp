#include "QuendaLauncher/ShowWindowPipe.h"

#include <unistd.h>

#include <array>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace {

// The first line of UTF-8 text, kept as the bytes it is (the command words are ASCII).
DecodedPipeLine FirstLine(std::string_view text, bool endOfStream) {
    const auto end = text.find_first_of("\r\n");
    if (end != std::string_view::npos) {
        return {true, std::string(text.substr(0, end))};
    }
    if (!endOfStream) {
        return {};
    }
    return text.empty() ? DecodedPipeLine{true, std::nullopt} : DecodedPipeLine{true, std::string(text)};
}

// The first line of UTF-16 or UTF-32 text. Bad units become U+FFFD rather than failing: the line
// is only compared with the command words. Until a line break comes, more bytes may still complete
// the last unit, so only the end of the stream decides it.
DecodedPipeLine FirstWideLine(std::string_view bytes, TextEncoding encoding, bool endOfStream) {
    const std::u32string text = DecodeText(bytes, encoding, InvalidBytes::Replace);
    const auto end = text.find_first_of(U"\r\n");
    if (end != std::u32string::npos) {
        return {true, ToUtf8(std::u32string_view(text).substr(0, end))};
    }
    if (!endOfStream) {
        return {};
    }
    return text.empty() ? DecodedPipeLine{true, std::nullopt} : DecodedPipeLine{true, ToUtf8(text)};
}

// Reads one line from a client by the deadline (on the clock); nothing when the client is
// dropped.
std::optional<std::string> ReadClientLine(Platform::LocalPipeConnection& connection,
                                          const ShowWindowPipeOptions& options, IClock& clock,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::stop_token& stop) {
    std::string received;
    std::array<char, 512> buffer{};
    for (;;) {
        const std::size_t room = options.MaxLineBytes + 1 - received.size();
        const std::size_t got =
            connection.Read(buffer.data(), std::min(room, buffer.size()), deadline, stop, clock);
        received.append(buffer.data(), got);
        if (received.size() > options.MaxLineBytes) {
            return std::nullopt;
        }
        const auto line = DecodePipeLine(received, got == 0);
        if (line.Complete) {
            return line.Text;
        }
    }
}

}  // namespace

std::string_view PipeCommandText(PipeCommand command) {
    return command == PipeCommand::Play ? "play" : "show";
}

std::optional<PipeCommand> ParsePipeCommand(std::string_view line) {
    if (line == "show") {
        return PipeCommand::Show;
    }
    if (line == "play") {
        return PipeCommand::Play;
    }
    return std::nullopt;
}

DecodedPipeLine DecodePipeLine(std::string_view received, bool endOfStream) {
    for (const TextEncoding encoding : MarkedEncodings) {
        const std::string_view mark = ByteOrderMark(encoding);
        if (received.starts_with(mark)) {
            const auto rest = received.substr(mark.size());
            return encoding == TextEncoding::Utf8 ? FirstLine(rest, endOfStream)
                                                  : FirstWideLine(rest, encoding, endOfStream);
        }
        if (!endOfStream && received.size() < mark.size() && mark.starts_with(received)) {
            return {};  // may still become a byte-order mark
        }
    }
    return FirstLine(received, endOfStream);
}

bool IsSameUser(const Platform::PeerCredentials& peer) {
    return peer.UserId == ::geteuid();
}

void RunShowWindowPipeServer(std::stop_token stop, const std::function<void(PipeCommand)>& onCommand,
                             IClock& clock, const ShowWindowPipeOptions& options) {
    const auto acceptPeer = options.AcceptPeer ? options.AcceptPeer : IsSameUser;
    while (!stop.stop_requested()) {
        try {
            Platform::LocalPipeListener listener(options.PipeName);
            for (;;) {
                auto connection = listener.Accept(stop);
                if (!connection) {
                    return;
                }
                // A misbehaving client is its own problem: it is dropped and the next one served.
                // The client's time starts when it is taken.
                const auto deadline = clock.SteadyNow() + options.ReadTimeout;
                std::optional<std::string> line;
                try {
                    if (acceptPeer(connection->Peer())) {
                        line = ReadClientLine(*connection, options, clock, deadline, stop);
                    }
                } catch (const CancelledError&) {
                    return;
                } catch (const std::exception&) {
                }
                if (const auto command = line ? ParsePipeCommand(*line) : std::nullopt) {
                    onCommand(*command);
                }
            }
        } catch (const std::exception&) {
            if (!clock.WaitFor(options.RetryPause, stop)) {
                return;
            }
        }
    }
}

void SendShowWindowCommand(std::string_view command, IClock& clock, std::chrono::milliseconds connectTimeout,
                           std::string_view pipeName) {
    std::string line(command);
    line += "\r\n";
    Platform::WriteToLocalPipe(pipeName, line, connectTimeout, clock);
}

}  // namespace QuendaLauncher
