/*
 * Turns the bytes of a settings file into editable text and back without loss. Read and Decode
 * note the encoding they found in the Utf16 flag, and Encode and Write follow it, so the flag has
 * to travel with the text. The line helpers return views or offsets into the caller's text, which
 * must outlive them.
 */
#include "QuendaLauncher/Services/GameClient/ClientSettingsFile.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view Utf16Mark = "\xFF\xFE";

}  // namespace

ClientSettingsText ClientSettingsFile::Decode(std::string_view bytes, bool acceptUtf16) {
    // ISO 8859-1 gives each byte value its own character, so this branch suits bytes of unknown
    // encoding. With UTF-16 not accepted, FF FE 41 00 becomes four characters and encodes back to
    // the same four bytes.
    if (!acceptUtf16 || !bytes.starts_with(Utf16Mark)) {
        return {DecodeText(bytes, TextEncoding::Latin1), false};
    }
    const std::string_view body = bytes.substr(Utf16Mark.size());
    if (body.size() % 2 != 0) {
        throw InvalidDataError("the UTF-16 text has an odd number of bytes");
    }
    ClientSettingsText text{DecodeText(body, TextEncoding::Utf16Le), true};
    // Encoding again proves that the round trip is exact before anyone edits the text; input the
    // decoder had to alter is refused here rather than changed on the next write.
    if (EncodeText(text.Text, TextEncoding::Utf16Le) != body) {
        throw InvalidDataError("the UTF-16 text would not be written back as it was read");
    }
    return text;
}

std::string ClientSettingsFile::Encode(const ClientSettingsText& text) {
    if (!text.Utf16) {
        // This encoding has room only for U+0000 to U+00FF, so an edit must not insert other
        // characters.
        return EncodeText(text.Text, TextEncoding::Latin1);
    }
    std::string bytes(Utf16Mark);
    bytes += EncodeText(text.Text, TextEncoding::Utf16Le);
    return bytes;
}

ClientSettingsText ClientSettingsFile::Read(const fs::path& path, bool acceptUtf16) {
    return Decode(Platform::ReadFile(path, IniFileService::MaxFileBytes), acceptUtf16);
}

void ClientSettingsFile::Write(const fs::path& path, const ClientSettingsText& text,
                               const fs::path& temporary) {
    WriteFileAtomically(path, Encode(text), temporary);
}

fs::path ClientSettingsFile::TemporaryFor(const fs::path& path, std::string_view suffix) {
    fs::path temporary = path;
    // The += extends the file name rather than adding a folder level, which keeps the temporary
    // file beside its target for the final move.
    temporary += std::string(suffix) + Guid::New().ToCompactString();
    return temporary;
}

std::vector<std::u32string_view> ClientSettingsFile::SplitAtLineFeeds(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find(U'\n'); end != std::u32string_view::npos;
         end = text.find(U'\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Runs even when nothing is left, so there is always at least one line: "a\r\nb\n" gives
    // "a\r", "b" and "", and an empty text gives one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

bool ClientSettingsFile::EqualsAsciiWord(std::u32string_view text, std::string_view word) {
    if (text.size() != word.size()) {
        return false;
    }
    const auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char keeps a byte above 7F from becoming a negative number and then
        // a huge char32_t.
        if (lower(text[i]) != lower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

std::size_t ClientSettingsFile::Skip(std::u32string_view line, std::size_t at, bool (*isSpace)(char32_t)) {
    while (at < line.size() && isSpace(line[at])) {
        ++at;
    }
    return at;
}

std::optional<std::size_t> ClientSettingsFile::AfterKeyAndEquals(std::u32string_view line,
                                                                 std::string_view key,
                                                                 bool (*isSpace)(char32_t)) {
    std::size_t at = Skip(line, 0, isSpace);
    // Skip returns at most line.size() here, so the subtraction cannot wrap around.
    if (line.size() - at < key.size() || !EqualsAsciiWord(line.substr(at, key.size()), key)) {
        return std::nullopt;
    }
    at = Skip(line, at + key.size(), isSpace);
    // Demanding "=" next rejects longer keys: for "Theme", "ThemeX=1" gives nothing, while "
    // Theme = 0" has its "=" at 8 and returns 9.
    if (at == line.size() || line[at] != U'=') {
        return std::nullopt;
    }
    return at + 1;
}

std::size_t ClientSettingsFile::LeadingMarkLength(std::u32string_view text) {
    for (const std::u32string_view mark :
         {std::u32string_view(U"\u00EF\u00BB\u00BF"), std::u32string_view(U"\uFEFF")}) {
        if (text.starts_with(mark)) {
            return mark.size();
        }
    }
    return 0;
}

}  // namespace QuendaLauncher
