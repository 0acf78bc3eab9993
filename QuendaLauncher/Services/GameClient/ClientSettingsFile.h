#pragma once
// The game client's settings files as text that encodes back to exactly the bytes that were read,
// so an edit changes only the characters it means to and every other byte of the file survives;
// and the line matching that the launcher's edits of those files share.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

struct ClientSettingsText {
    std::u32string Text;
    // UTF-16 little-endian behind the mark FF FE; otherwise one byte per character (ISO 8859-1).
    bool Utf16 = false;
};

class ClientSettingsFile {
public:
    // Decodes bytes: UTF-16 after FF FE when utf16 is accepted, else ISO 8859-1. Raises
    // InvalidDataError for UTF-16 of odd length or with bytes that would not be written back as read.
    static ClientSettingsText Decode(std::string_view bytes, bool acceptUtf16);
    // The bytes of the text, with FF FE in front for UTF-16.
    static std::string Encode(const ClientSettingsText& text);

    // Reads and decodes a file; a file larger than the client's settings ever are
    // (IniFileService::MaxFileBytes) is refused with InvalidDataError.
    static ClientSettingsText Read(const std::filesystem::path& path, bool acceptUtf16);
    // Writes the text through the named temporary file in the target's folder and moves it over
    // the target; on failure the temporary file is removed and the target is as it was.
    static void Write(const std::filesystem::path& path, const ClientSettingsText& text,
                      const std::filesystem::path& temporary);
    // The target's name + suffix + 32 random hexadecimal digits, beside the target.
    static std::filesystem::path TemporaryFor(const std::filesystem::path& path, std::string_view suffix);

    // The lines of a text split at line feeds (a carriage return stays at the end of its line);
    // a text ending in a line feed has an empty last line.
    static std::vector<std::u32string_view> SplitAtLineFeeds(std::u32string_view text);
    // Whether text equals the ASCII word, ASCII letters compared without regard to case.
    static bool EqualsAsciiWord(std::u32string_view text, std::string_view word);
    // The offset of the first character at or after at that is not space.
    static std::size_t Skip(std::u32string_view line, std::size_t at, bool (*isSpace)(char32_t));
    // The offset just past "space, key, space, =" at the start of the line (the key compared as
    // EqualsAsciiWord does), or nothing when the line does not set the key.
    static std::optional<std::size_t> AfterKeyAndEquals(std::u32string_view line, std::string_view key,
                                                        bool (*isSpace)(char32_t));
    // The length of a mark that begins the text and would hide a header on its first line: a
    // UTF-8 byte-order mark as it reads one byte per character, or U+FEFF; 0 when there is none.
    static std::size_t LeadingMarkLength(std::u32string_view text);
};

}  // namespace QuendaLauncher
