#include "QuendaLauncher/ShowWindowPipe.h"

#include <unistd.h>

#include <array>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

struct ByteOrderMark {
    std::string_view Bytes;
    Encoding Kind;
};

// UTF-32 LE before UTF-16 LE: its mark begins with the other's.
constexpr std::array<ByteOrderMark, 5> kMarks{{
    {std::string_view("\xFF\xFE\x00\x00", 4), Encoding::Utf32Le},
    {std::string_view("\x00\x00\xFE\xFF", 4), Encoding::Utf32Be},
    {std::string_view("\xEF\xBB\xBF", 3), Encoding::Utf8},
    {std::string_view("\xFF\xFE", 2), Encoding::Utf16Le},
    {std::string_view("\xFE\xFF", 2), Encoding::Utf16Be},
}};

constexpr char32_t kReplacement = 0xFFFD;

std::uint32_t Unit(std::string_view bytes, std::size_t at, std::size_t size, bool bigEndian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : size - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

bool IsLineBreak(char32_t c) {
    return c == U'\r' || c == U'\n';
}

DecodedPipeLine DecodeUtf8(std::string_view text, bool endOfStream) {
    const auto end = text.find_first_of("\r\n");
    if (end != std::string_view::npos) {
        return {true, std::string(text.substr(0, end))};
    }
    if (!endOfStream) {
        return {};
    }
    return text.empty() ? DecodedPipeLine{true, std::nullopt} : DecodedPipeLine{true, std::string(text)};
}

DecodedPipeLine DecodeWide(std::string_view bytes, Encoding encoding, bool endOfStream) {
    const bool bigEndian = encoding == Encoding::Utf16Be || encoding == Encoding::Utf32Be;
    const std::size_t unitSize = encoding == Encoding::Utf16Le || encoding == Encoding::Utf16Be ? 2 : 4;
    std::string line;
    bool anyCharacter = false;
    std::size_t at = 0;
    while (at + unitSize <= bytes.size()) {
        char32_t c = Unit(bytes, at, unitSize, bigEndian);
        at += unitSize;
        if (unitSize == 2 && c >= 0xD800 && c <= 0xDBFF) {
            if (at + unitSize > bytes.size() && !endOfStream) {
                return {};  // the second half of the pair is still to come
            }
            const char32_t low = at + unitSize <= bytes.size() ? Unit(bytes, at, unitSize, bigEndian) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at += unitSize;
            } else {
                c = kReplacement;
            }
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = kReplacement;
        }
        if (IsLineBreak(c)) {
            return {true, line};
        }
        anyCharacter = true;
        AppendUtf8(line, c);
    }
    if (!endOfStream) {
        return {};
    }
    if (at < bytes.size()) {  // a unit cut off by the end of the stream
        anyCharacter = true;
        AppendUtf8(line, kReplacement);
    }
    return anyCharacter ? DecodedPipeLine{true, line} : DecodedPipeLine{true, std::nullopt};
}

// Reads one line from a client; nothing when the client is dropped.
std::optional<std::string> ReadClientLine(Platform::LocalPipeConnection& connection,
                                          const ShowWindowPipeOptions& options, const std::stop_token& stop) {
    const auto deadline = std::chrono::steady_clock::now() + options.ReadTimeout;
    std::string received;
    std::array<char, 512> buffer{};
    for (;;) {
        const std::size_t room = options.MaxLineBytes + 1 - received.size();
        const std::size_t got = connection.Read(buffer.data(), std::min(room, buffer.size()), deadline, stop);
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
    for (const auto& mark : kMarks) {
        if (received.starts_with(mark.Bytes)) {
            const auto rest = received.substr(mark.Bytes.size());
            return mark.Kind == Encoding::Utf8 ? DecodeUtf8(rest, endOfStream)
                                               : DecodeWide(rest, mark.Kind, endOfStream);
        }
        if (!endOfStream && received.size() < mark.Bytes.size() && mark.Bytes.starts_with(received)) {
            return {};  // may still become a byte-order mark
        }
    }
    return DecodeUtf8(received, endOfStream);
}

bool IsSameUser(const Platform::PeerCredentials& peer) {
    return peer.UserId == ::geteuid();
}

void RunShowWindowPipeServer(std::stop_token stop, const std::function<void(PipeCommand)>& onCommand,
                             const ShowWindowPipeOptions& options) {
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
                std::optional<std::string> line;
                try {
                    if (acceptPeer(connection->Peer())) {
                        line = ReadClientLine(*connection, options, stop);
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
            if (!options.Clock->WaitFor(options.RetryPause, stop)) {
                return;
            }
        }
    }
}

void SendShowWindowCommand(std::string_view command, std::chrono::milliseconds connectTimeout,
                           std::string_view pipeName, IClock& clock) {
    std::string line(command);
    line += "\r\n";
    Platform::WriteToLocalPipe(pipeName, line, connectTimeout, clock);
}

}  // namespace QuendaLauncher
