/*
 * Edits one key of an INI-style text in place, working on code points so that the text around the
 * value passes through as it was. Sync is the core: it checks the folder and the new code, reads
 * the settings, compares the stored language with the new and the previous code, and only then has
 * SetUiValue build the new text, which it writes by way of a temporary file. ReadUiValue and
 * SetUiValue recognise headers and key lines with the same helpers. SyncAfterLauncherChange wraps
 * Sync and turns its exceptions into a logged warning.
 */
#include "QuendaLauncher/Services/GameClient/GameLanguageSync.h"

#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ClientSettingsFile.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UiSection = "UI";
constexpr std::string_view LanguageKey = "Language";

bool IsLineBreak(char32_t c) {
    return c == U'\r' || c == U'\n';
}

std::size_t SkipWhiteSpace(std::u32string_view line, std::size_t at) {
    return ClientSettingsFile::Skip(line, at, IsWhiteSpace);
}

// The name of a "[name]" header line (white space before it allowed), without surrounding white
// space; nothing for other lines and for "[]".
std::optional<std::u32string_view> HeaderName(std::u32string_view line) {
    const std::size_t open = SkipWhiteSpace(line, 0);
    if (open == line.size() || line[open] != U'[') {
        return std::nullopt;
    }
    const std::size_t close = line.find(U']', open + 1);
    if (close == std::u32string_view::npos || close == open + 1) {
        return std::nullopt;
    }
    return TrimWhiteSpace(line.substr(open + 1, close - open - 1));
}

// Answers two questions with one parse: isHeader tells whether the line opens some section, the
// return value whether that section is [UI]. Callers need both, because a header of another
// section ends the one they are in.
bool IsUiHeader(std::u32string_view line, bool& isHeader) {
    const auto name = HeaderName(line);
    isHeader = name.has_value();
    return name && ClientSettingsFile::EqualsAsciiWord(*name, UiSection);
}

// Where a "key = value" line keeps its value: the value starts after the white space that follows
// "=" and runs up to a comment (";" or "#") or the line's end.
struct KeyLine {
    std::size_t ValueStart = 0;
    std::size_t ValueEnd = 0;
};

// For "Language = en ; note" the value range is 11 to 14: it starts at the "e" and stops at the
// ";", so it takes in the space before the comment. ReadUiValue trims that space off.
std::optional<KeyLine> MatchKeyLine(std::u32string_view line, std::string_view key) {
    auto at = ClientSettingsFile::AfterKeyAndEquals(line, key, IsWhiteSpace);
    if (!at) {
        return std::nullopt;
    }
    // White space after "=" stops at the line's carriage return: the new value goes before it.
    const std::size_t start =
        ClientSettingsFile::Skip(line, *at, [](char32_t c) { return IsWhiteSpace(c) && !IsLineBreak(c); });
    std::size_t end = start;
    while (end < line.size() && line[end] != U';' && line[end] != U'#' && !IsLineBreak(line[end])) {
        ++end;
    }
    return KeyLine{start, end};
}

// Puts a line feed between the lines and none after the last. Carriage returns are still part of
// the lines here, so CRLF text needs no case of its own.
std::u32string Join(const std::vector<std::u32string>& lines) {
    std::u32string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += U'\n';
        }
        text += lines[i];
    }
    return text;
}

bool IsBlankLine(std::u32string_view line) {
    return TrimWhiteSpace(line).empty();
}

// Widens byte by byte, which is right only for ASCII such as the section and key names. The
// language code goes through FromUtf8 instead.
std::u32string AsciiText(std::string_view text) {
    return std::u32string(text.begin(), text.end());
}

// Language codes are letters, digits, "-" and "_" ("en", "pt-BR"); anything else could break the
// line it is written into or add lines of its own.
bool IsLanguageCode(std::string_view code) {
    constexpr std::size_t MaxLength = 35;
    if (code.empty() || code.size() > MaxLength) {
        return false;
    }
    for (const char c : code) {
        // The plain ranges do not depend on the locale, and every byte of a multi-byte UTF-8
        // character falls outside them.
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

// Rewords InvalidDataError so that the message names the file and says it was not changed. Other
// failures pass through as they are.
ClientSettingsText ReadSettings(const fs::path& path) {
    ClientSettingsText text;
    try {
        text = ClientSettingsFile::Read(path, /*acceptUtf16=*/true);
    } catch (const InvalidDataError& failure) {
        throw InvalidDataError(path.filename().string() +
                               " was left as it is, it is not text the language can be written into: " +
                               BoundForMessage(failure.what()));
    }
    if (text.Text.find(U'\0') != std::u32string::npos) {
        // Single-byte text holds no NUL; such a file is in another encoding or not text at all.
        throw InvalidDataError(
            path.filename().string() +
            " was left as it is, it holds NUL characters and is not single-byte or UTF-16 text");
    }
    return text;
}

}  // namespace

std::string_view GameLanguageSync::ResultName(Result result) {
    switch (result) {
        case Result::Written:
            return "Written";
        case Result::Unchanged:
            return "Unchanged";
        case Result::KeptGameChoice:
            return "KeptGameChoice";
        case Result::NoGame:
            return "NoGame";
    }
    return "Unknown";
}

// Each header line sets inside anew, so keys of other sections are passed over and a second [UI]
// section further down is searched as well. The first matching line ends the search even when its
// value is empty; Sync treats that empty text as no choice made.
std::optional<std::u32string> GameLanguageSync::ReadUiValue(std::u32string_view text, std::string_view key) {
    bool inside = false;
    for (const std::u32string_view line : ClientSettingsFile::SplitAtLineFeeds(text)) {
        bool isHeader = false;
        const bool isUi = IsUiHeader(line, isHeader);
        if (isHeader) {
            inside = isUi;
            continue;
        }
        if (inside) {
            if (const auto match = MatchKeyLine(line, key)) {
                return std::u32string(
                    TrimWhiteSpace(line.substr(match->ValueStart, match->ValueEnd - match->ValueStart)));
            }
        }
    }
    return std::nullopt;
}

std::u32string GameLanguageSync::SetUiValue(std::u32string_view text, std::string_view key,
                                            std::u32string_view value) {
    // One CRLF anywhere makes the whole text count as CRLF. A text without one, an empty text
    // included, gets plain line feeds.
    const bool crlf = text.find(U"\r\n") != std::u32string_view::npos;
    const std::u32string_view newline = crlf ? U"\r\n" : U"\n";
    std::vector<std::u32string> lines;
    for (const std::u32string_view line : ClientSettingsFile::SplitAtLineFeeds(text)) {
        lines.emplace_back(line);
    }

    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool isHeader = false;
        if (IsUiHeader(lines[i], isHeader)) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        std::u32string appended(text);
        // Without this break the new header would be glued to the last line and not be recognised:
        // "a=1" has to become "a=1", "[UI]" and "Language = de" on three lines.
        if (!appended.empty() && appended.back() != U'\n') {
            appended += newline;
        }
        appended += U"[" + AsciiText(UiSection) + U"]";
        appended += newline;
        appended += AsciiText(key) + U" = ";
        appended += value;
        appended += newline;
        return appended;
    }

    std::size_t end = header + 1;
    for (; end < lines.size(); ++end) {
        bool isHeader = false;
        IsUiHeader(lines[end], isHeader);
        if (isHeader) {
            break;
        }
        if (const auto match = MatchKeyLine(lines[end], key)) {
            std::u32string& line = lines[end];
            // Only the value range is exchanged, so the key's spelling, the spacing after "=", a
            // comment and the carriage return stay: "language = en\r" becomes "language = de\r".
            line = line.substr(0, match->ValueStart) + std::u32string(value) + line.substr(match->ValueEnd);
            return Join(lines);
        }
    }
    // Walks back over the blank lines that close the section but never above the line after its
    // header. With the header at index 4, a key at 5, blank lines at 6 and 7 and the next header
    // at 8, end is 8 and insertAt comes down to 6.
    std::size_t insertAt = end;
    while (insertAt > header + 1 && IsBlankLine(lines[insertAt - 1])) {
        --insertAt;
    }
    std::u32string added = AsciiText(key) + U" = " + std::u32string(value);
    // The text was split at line feeds only, so the new line must bring its own carriage return;
    // Join supplies the line feed.
    if (crlf) {
        added += U'\r';
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(added));
    return Join(lines);
}

GameLanguageSync::Result GameLanguageSync::Sync(const fs::path& gameFolder, std::string_view previousCode,
                                                std::string_view newCode) {
    if (IsBlank(gameFolder.string())) {
        return Result::NoGame;
    }
    if (!IsLanguageCode(newCode)) {
        throw ArgumentError(
            "The language code '" + BoundForMessage(newCode, 40) + "' is not one the game can use.",
            "newCode");
    }
    const fs::path settings = TarneskClientSettings::GetSystemSettingsPath(gameFolder);
    std::error_code error;
    const bool settingsExist = fs::exists(settings, error);
    if (!settingsExist && !fs::exists(gameFolder, error)) {
        return Result::NoGame;
    }

    // An existing game folder without a settings file starts from empty text, and the file is then
    // created with just the [UI] section and its language line.
    ClientSettingsText file = settingsExist ? ReadSettings(settings) : ClientSettingsText{};
    // The leading mark is cut off so that the first line begins with its own text, and it is put
    // back in front when the new text is built.
    const std::size_t mark = ClientSettingsFile::LeadingMarkLength(file.Text);
    const std::u32string_view body = std::u32string_view(file.Text).substr(mark);

    const std::optional<std::u32string> current = ReadUiValue(body, LanguageKey);
    const bool currentBlank = !current || TrimWhiteSpace(*current).empty();
    // A missing or empty value counts as "en". Changing the launcher to "en" is then Unchanged,
    // and no language line is added.
    const std::string effective = currentBlank ? std::string("en") : ToUtf8(TrimWhiteSpace(*current));
    if (ToUpperInvariant(effective) == ToUpperInvariant(newCode)) {
        return Result::Unchanged;
    }
    // A stored language that is neither the new nor the previous code was not set by this sync's
    // last change, so it is kept. With previous "en" and new "de", a stored "fr" stays while "EN"
    // is replaced; a blank value holds no choice and is replaced whatever the previous code was.
    if (!currentBlank && ToUpperInvariant(effective) != ToUpperInvariant(previousCode)) {
        return Result::KeptGameChoice;
    }

    // The view in body points into file.Text, so it has to be used up before the assignment
    // replaces that text and must not be read afterwards.
    file.Text = file.Text.substr(0, mark) + SetUiValue(body, LanguageKey, FromUtf8(newCode));
    Platform::CreateDirectories(settings.parent_path());
    fs::path temporary = settings;
    temporary += ".language.tmp";
    // A temporary file a stopped write left behind is ours; the write creates it anew.
    Platform::RemoveFile(temporary);
    ClientSettingsFile::Write(settings, file, temporary);
    return Result::Written;
}

std::optional<GameLanguageSync::Result> GameLanguageSync::SyncAfterLauncherChange(
    const fs::path& gameFolder, std::string_view previousCode, std::string_view newCode) {
    try {
        const Result result = Sync(gameFolder, previousCode, newCode);
        Logger::Info("Game language after launcher change " + std::string(previousCode) + " -> " +
                     std::string(newCode) + ": " + std::string(ResultName(result)));
        return result;
    } catch (const std::exception& failure) {
        Logger::Warning("Game language not updated: " + BoundForMessage(failure.what()));
        // An empty optional means that the sync failed. That differs from NoGame, where there was
        // nothing to update.
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
