#include "QuendaLauncher/Services/Telemetry/ErrorReportRedaction.h"

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Launch/GameClientStart.h"

#include <algorithm>

namespace QuendaLauncher {
namespace {

bool IsAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool EndsUrl(char c) {
    return IsAsciiSpace(c) || c == '<' || c == '>' || c == '"' || c == '\'';
}

bool EndsUserName(char c) {
    return IsAsciiSpace(c) || c == '\\' || c == '"' || c == '\'' || c == ',' || c == ';';
}

bool EndsHomePath(char c) {
    return IsAsciiSpace(c) || c == '"' || c == '\'' || c == ',' || c == ';';
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::size_t RunLength(std::string_view text, std::size_t from, bool (*ends)(char)) {
    std::size_t end = from;
    while (end < text.size() && !ends(text[end])) {
        ++end;
    }
    return end - from;
}

// "http://" or "https://" and at least one address character after it.
std::string ReplaceUrls(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t scheme = 0;
        if (StartsWithIgnoringAsciiCase(text.substr(i), "https://")) {
            scheme = 8;
        } else if (StartsWithIgnoringAsciiCase(text.substr(i), "http://")) {
            scheme = 7;
        }
        const std::size_t rest = scheme == 0 ? 0 : RunLength(text, i + scheme, EndsUrl);
        if (rest > 0) {
            out += "<http-url>";
            i += scheme + rest;
        } else {
            out += text[i++];
        }
    }
    return out;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The length of the folder's occurrence at the start of text, or 0: as written (ignoring case), or,
// for a folder of this system (one that begins with a slash), in the form a Windows program run
// under a runner gives it: a drive letter and a colon before it, and either separator in it
// (Z:\home\ann for /home/ann).
std::size_t FolderMatch(std::string_view text, std::string_view folder) {
    if (StartsWithIgnoringAsciiCase(text, folder)) {
        return folder.size();
    }
    if (folder.empty() || folder.front() != '/' || text.size() < folder.size() + 2 ||
        !IsAsciiLetter(text[0]) || text[1] != ':') {
        return 0;
    }
    for (std::size_t i = 0; i < folder.size(); ++i) {
        const char c = text[i + 2];
        const bool same = IsSeparator(folder[i]) ? IsSeparator(c) : LowerAscii(c) == LowerAscii(folder[i]);
        if (!same) {
            return 0;
        }
    }
    return folder.size() + 2;
}

std::string ReplaceFolder(std::string_view text, std::string_view folder, std::string_view with) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t length = FolderMatch(text.substr(i), folder); length > 0) {
            out.append(with);
            i += length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// X:\Users\<name> keeps the drive and "\Users\" and hides the name.
std::string ReplaceWindowsUserNames(std::string_view text) {
    constexpr std::string_view users = ":\\Users\\";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsAsciiLetter(text[i]) && StartsWithIgnoringAsciiCase(text.substr(i + 1), users)) {
            const std::size_t nameStart = i + 1 + users.size();
            const std::size_t name = RunLength(text, nameStart, EndsUserName);
            if (name > 0) {
                out.append(text.substr(i, nameStart - i)).append("[user]");
                i = nameStart + name;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// /home/…, /root/… and /Users/… up to the end of the path; so are X:\home\… and X:\root\…, the
// same folders as a Windows program under a runner names them.
std::string ReplaceHomePaths(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t prefix = 0;
        if (text[i] == '/') {
            for (const std::string_view word : {"/home/", "/root/", "/Users/"}) {
                if (text.substr(i, word.size()) == word) {
                    prefix = word.size();
                }
            }
        } else if (IsAsciiLetter(text[i]) && text.substr(i + 1, 1) == ":") {
            for (const std::string_view word : {"\\home\\", "\\root\\"}) {
                if (StartsWithIgnoringAsciiCase(text.substr(i + 2), word)) {
                    prefix = 2 + word.size();
                }
            }
        }
        const std::size_t rest = prefix == 0 ? 0 : RunLength(text, i + prefix, EndsHomePath);
        if (rest > 0) {
            out += "[path]";
            i += prefix + rest;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

std::string CutToUtf16Length(std::string_view text, std::size_t maxLength) {
    if (Utf16Length(text) <= maxLength) {
        return std::string(text);
    }
    std::size_t end = Utf16Offset(text, maxLength);
    // A character of two units that straddles the limit stays out.
    if (Utf16Length(text.substr(0, end)) > maxLength) {
        std::size_t last = 0;
        for (std::size_t at = 0; at < end; at += DecodeUtf8At(text, at).Length) {
            last = at;
        }
        end = last;
    }
    return std::string(text.substr(0, end));
}

ErrorReportRedactor::ErrorReportRedactor(const RedactedFolders& folders) {
    const std::pair<const std::filesystem::path*, std::string_view> table[] = {
        {&folders.Game, "<game>"},       {&folders.Launcher, "<launcher>"},
        {&folders.Temp, "<temp>"},       {&folders.LocalAppData, "<localappdata>"},
        {&folders.Profile, "<profile>"},
    };
    for (const auto& [path, placeholder] : table) {
        std::string text = path->string();
        if (IsBlank(text)) {
            continue;
        }
        while (!text.empty() && (text.back() == '/' || text.back() == '\\')) {
            text.pop_back();
        }
        // A drive or filesystem root would blot out every path.
        if (text.size() > 3) {
            folders_.push_back({std::move(text), placeholder});
        }
    }
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Folder& a, const Folder& b) { return a.Text.size() > b.Text.size(); });
}

std::string ErrorReportRedactor::Redact(std::string_view text, std::size_t maxLength) const {
    if (text.empty()) {
        return {};
    }
    std::string result = ReplaceUrls(RedactPasswords(text));
    for (const Folder& folder : folders_) {
        result = ReplaceFolder(result, folder.Text, folder.Placeholder);
    }
    result = ReplaceHomePaths(ReplaceWindowsUserNames(result));
    return CutToUtf16Length(result, maxLength);
}

}  // namespace QuendaLauncher
