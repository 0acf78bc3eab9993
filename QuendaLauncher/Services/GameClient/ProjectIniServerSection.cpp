/*
 * Sets the game server's host and port in the bytes of a project.ini, taking bytes and returning
 * bytes without touching a disk. The address is checked first; then the text is decoded, cut into
 * lines, edited line by line, joined and encoded again as it came. The byte-order mark is cut off
 * before decoding and put back unchanged at the end.
 */
#include "QuendaLauncher/Services/GameClient/ProjectIniServerSection.h"

#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace {

// A MarkLength of 0 also says that UTF-8 is only assumed, which is what permits the fallback to
// Latin-1 later.
struct DetectedEncoding {
    TextEncoding Encoding = TextEncoding::Utf8;
    std::size_t MarkLength = 0;
};

DetectedEncoding Detect(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        return {TextEncoding::Utf16Le, 2};
    }
    if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        return {TextEncoding::Utf16Be, 2};
    }
    if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        return {TextEncoding::Utf8, 3};
    }
    return {};
}

// Text that ends in a line feed yields a last empty piece: "a\n" gives "a" and "", so joining the
// pieces restores the final line end. Empty text gives no lines at all.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) {
        return lines;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The whole trimmed name before the first "=" must match: "Host = x" counts, while "HostName=x"
// and ";Host=x" do not.
bool IsServerKey(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return false;
    }
    const std::string_view key = Trim(line.substr(0, equals));
    return EqualsIgnoringAsciiCase(key, "host") || EqualsIgnoringAsciiCase(key, "port");
}

}  // namespace

std::string SetProjectIniServer(std::string_view bytes, std::string_view address) {
    // Only the first colon divides: "29000:alpha" gives port "29000" and host "alpha", and any
    // later colon stays in the host.
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon == address.size() - 1) {
        throw InvalidDataError("The game server address must contain port:host.");
    }
    const std::string port(address.substr(0, colon));
    const std::string host(address.substr(colon + 1));

    const DetectedEncoding detected = Detect(bytes);
    const std::string_view mark = bytes.substr(0, detected.MarkLength);
    const std::string_view body = bytes.substr(detected.MarkLength);
    // Unmarked text in a legacy code page stays as its bytes: the keys and section names the edit
    // looks at are ASCII, and Latin-1 carries every other byte through unchanged.
    TextEncoding encoding = detected.Encoding;
    std::string text;
    try {
        text = ToUtf8(DecodeText(body, encoding));
    } catch (const InvalidDataError&) {
        if (detected.MarkLength != 0) {
            throw InvalidDataError(
                "project.ini is not valid text in the encoding its byte-order mark names.");
        }
        encoding = TextEncoding::Latin1;
        text = ToUtf8(DecodeText(body, encoding));
    }

    // One separator serves every join: CRLF for empty text or text with at least one CRLF,
    // otherwise LF.
    const bool crlf = text.empty() || text.find("\r\n") != std::string::npos;
    const std::string separator = crlf ? "\r\n" : "\n";
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped, since the separator brings it back; a lone
        // CR stays part of its line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        unified += text[i];
    }

    std::vector<std::string> lines;
    bool inServer = false;
    bool added = false;
    for (std::string_view line : SplitLines(unified)) {
        const std::string_view trimmed = Trim(line);
        if (trimmed.starts_with('[') && trimmed.ends_with(']')) {
            inServer = EqualsIgnoringAsciiCase(trimmed, "[Server]");
            lines.emplace_back(line);
            // The new keys go directly under the first [Server] header. A repeated [Server]
            // section only loses its old Host and Port lines, and those keys in other sections are
            // kept.
            if (inServer && !added) {
                lines.push_back("Host=" + host);
                lines.push_back("Port=" + port);
                added = true;
            }
            continue;
        }
        if (inServer && IsServerKey(line)) {
            continue;
        }
        lines.emplace_back(line);
    }
    // The closing empty string makes the join end with a separator after the Port line.
    if (!added) {
        lines.insert(lines.end(), {"[Server]", "Host=" + host, "Port=" + port, ""});
    }

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += lines[i];
    }
    std::string result(mark);
    result += EncodeText(FromUtf8(joined), encoding);
    return result;
}

}  // namespace QuendaLauncher
