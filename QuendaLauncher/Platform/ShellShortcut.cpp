/*
 * Writes desktop entry files that start a program and finds the folders where they belong. Create
 * has Render produce the text, writes it to a temporary file, marks that executable and only then
 * puts it in the shortcut's place, so a failure before that last step leaves an existing shortcut
 * as it was. DesktopFolder prefers the folder named in the user's user-dirs.dirs and falls back to
 * one under the home directory. Both folder lookups return an empty path when their base directory
 * is unknown.
 */
#include "QuendaLauncher/Platform/ShellShortcut.h"

#include <unistd.h>

#include <atomic>
#include <optional>

#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

// A user-dirs file larger than this is not one the desktop wrote.
constexpr std::uintmax_t kMaxUserDirsBytes = 64 * 1024;

// A string value of a desktop entry: a line break or a backslash would end or change the value.
std::string EscapeValue(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The folder a user-dirs value names: "$HOME/…" or an absolute path; anything else is ignored.
std::optional<fs::path> UserDirsValue(std::string_view value) {
    // The size test matters for a lone quote, which is both the first and the last character.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return std::nullopt;
    }
    value = value.substr(1, value.size() - 2);
    if (value.find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::string_view home = "$HOME";
    // The character after $HOME must be a slash or the end, so "$HOMEWORK/x" is not taken for the
    // home folder.
    if (value.starts_with(home) && (value.size() == home.size() || value[home.size()] == '/')) {
        const fs::path homeFolder = HomeDirectory();
        if (homeFolder.empty()) {
            return std::nullopt;
        }
        const std::string_view rest = value.substr(home.size());
        // For "$HOME/Desktop" rest is "/Desktop"; its slash is dropped because appending an
        // absolute path would replace homeFolder instead of extending it.
        return rest.empty() || rest == "/" ? homeFolder : homeFolder / fs::path(rest.substr(1));
    }
    if (!value.empty() && value.front() == '/') {
        return fs::path(value);
    }
    return std::nullopt;
}

std::optional<fs::path> DesktopFromUserDirs() {
    const fs::path config = UserConfigDirectory();
    if (config.empty()) {
        return std::nullopt;
    }
    std::string text;
    // A missing or unreadable file is no error here: the caller then uses its default folder.
    try {
        if (!FileSize(config / "user-dirs.dirs")) {
            return std::nullopt;
        }
        text = ReadFile(config / "user-dirs.dirs", kMaxUserDirsBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    std::optional<fs::path> found;
    std::size_t start = 0;
    // When the last line is reached, end is text.size() and start becomes one more, which ends the
    // loop; a last line without a line break is therefore still examined.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with(key)) {
            // A later assignment overrides an earlier one, as it would in a shell; if the later
            // value is unusable, the result is none.
            found = UserDirsValue(line.substr(key.size()));
        }
        start = end + 1;
    }
    return found;
}

}  // namespace

std::string ShellShortcut::QuoteExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        // Inside double quotes these four characters need a backslash, so a$b becomes "a\$b" with
        // its quotes; 50% becomes "50%%".
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
        // A lone "%" would be read as a field code.
        if (c == '%') {
            quoted += '%';
        }
    }
    return quoted + "\"";
}

std::string ShellShortcut::Render(const fs::path& targetPath, const fs::path& workingFolder,
                                  const fs::path& iconPath, std::string_view description) {
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + EscapeValue(description) + "\n";
    text += "Comment=" + EscapeValue(description) + "\n";
    // Two layers apply, and their order matters: a reader first undoes the string escapes and then
    // the quoting. /opt/a$b is quoted as "/opt/a\$b" and stands in the file as "/opt/a\\$b".
    text += "Exec=" + EscapeValue(QuoteExecArgument(targetPath.string())) + "\n";
    text += "Path=" + EscapeValue(workingFolder.string()) + "\n";
    text += "Icon=" + EscapeValue(iconPath.string()) + "\n";
    text += "Terminal=false\n";
    return text;
}

std::string ShellShortcut::FileName(std::string_view displayName) {
    return std::string(displayName) + std::string(Extension);
}

void ShellShortcut::Create(const fs::path& shortcutPath, const fs::path& targetPath,
                           const fs::path& workingFolder, const fs::path& iconPath,
                           std::string_view description) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = shortcutPath.parent_path();
    CreateDirectories(folder);
    // The process id separates running launchers and the counter separates calls within one: for
    // play.desktop, process 812 uses .play.desktop.812.0.tmp, then .play.desktop.812.1.tmp. It
    // lies in the target's own folder, so replacing the shortcut needs no move to another folder.
    const fs::path temporary =
        folder / ("." + shortcutPath.filename().string() + "." + std::to_string(::getpid()) + "." +
                  std::to_string(counter++) + ".tmp");
    try {
        WriteNewFile(temporary, Render(targetPath, workingFolder, iconPath, description), true);
        // Desktops start only entries marked executable from the desktop folder.
        std::error_code ignored;
        // The mode is added before the replacement, so the shortcut does not first appear without
        // it. If it cannot be set, the shortcut is still created.
        fs::permissions(temporary, fs::perms::owner_exec, fs::perm_options::add, ignored);
        ReplaceFile(temporary, shortcutPath);
    } catch (...) {
        // Removing the leftover reports through an error code, so a failure here cannot take the
        // place of the exception being passed on.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    // This stands outside the try block: the temporary name is already gone, and the new shortcut
    // stays even if this step fails.
    FlushDirectory(folder);
}

fs::path ShellShortcut::DesktopFolder() {
    if (const auto configured = DesktopFromUserDirs()) {
        return *configured;
    }
    const fs::path home = HomeDirectory();
    return home.empty() ? fs::path() : home / "Desktop";
}

fs::path ShellShortcut::ProgramsFolder() {
    const fs::path data = LocalApplicationData();
    // Without the test, an empty base would give the relative path "applications", which depends
    // on the current folder.
    return data.empty() ? fs::path() : data / "applications";
}

}  // namespace QuendaLauncher::Platform
