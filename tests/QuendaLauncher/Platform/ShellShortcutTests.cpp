/*
 * Checks the desktop entry files that serve as shortcuts: their text, how they are written to disk
 * and which folders they belong in. Rendered text is checked by reading the Exec line back with a
 * small parser, so the test does not fix the exact escaping, only that the target survives it.
 * Creation is then compared with the rendered text, also after a write that fails. The folder test
 * feeds different user-dirs.dirs files to the lookup of the desktop folder.
 */
#include "QuendaLauncher/Platform/ShellShortcut.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;
using Testing::FileNames;
using Testing::ReadText;
using Testing::ScopedEnvironment;
using Testing::TempDirectory;
using Testing::WriteText;

// The Exec value as the desktop reads it back: first the string escapes of the file, then the
// quoting rules of the Exec key; one argument expected.
std::string UnquoteExec(const std::string& value) {
    // The first pass undoes the escapes of the file format. Four backslashes in the file become
    // two here, and the second pass turns those two into one.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 'n'   ? '\n'
                         : next == 't' ? '\t'
                         : next == 'r' ? '\r'
                         : next == 's' ? ' '
                                       : next;
        } else {
            unescaped += value[i];
        }
    }
    EXPECT_GE(unescaped.size(), 2u);
    EXPECT_EQ(unescaped.front(), '"');
    EXPECT_EQ(unescaped.back(), '"');
    std::string argument;
    // Runs from after the opening quote to before the closing one, so the quotes are not part of
    // the argument.
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        if (unescaped[i] == '\\') {
            // Steps over the backslash, so that the character after it is taken literally.
            ++i;
        } else if (unescaped[i] == '%') {
            ++i;  // "%%" stands for one "%"
        }
        argument += unescaped[i];
    }
    return argument;
}

// Splits at each newline. Text after the last newline is dropped, so a final line counts only if
// it is ended.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(ShellShortcutTest, ExecLineReadsBackAsTheTargetWhateverItHolds) {
    // The targets hold characters with a meaning in the file or in Exec: spaces, quotes, "$",
    // backticks, "%", backslashes, and a newline followed by what looks like a second Exec key.
    for (const std::string& target : {std::string("/opt/Tarnesk/launcher/tarnesk.exe"),
                                      std::string("/home/a b/Tarnesk \"x\"/launcher/tarnesk.exe"),
                                      std::string("/home/$HOME/`id`/50%/back\\slash/tarnesk.exe"),
                                      std::string("/tmp/line\nExec=/bin/evil/tarnesk.exe")}) {
        SCOPED_TRACE(target);
        const std::string text = ShellShortcut::Render(target, "/w", "/w/Tarnesk.ico", "Tarnesk Launcher");
        // An unescaped newline in the target would give a ninth line, so the count catches it.
        const auto lines = Lines(text);
        // Nothing in a path can add a key of its own.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[0], "[Desktop Entry]");
        ASSERT_TRUE(lines[4].starts_with("Exec="));
        // Skips the five characters of "Exec=" to leave the value alone.
        EXPECT_EQ(UnquoteExec(lines[4].substr(5)), target);
    }
}

TEST(ShellShortcutTest, CreateReplacesTheFileWhole) {
    TempDirectory disk;
    // The applications folder is not made beforehand, so Create has to make it.
    const fs::path shortcut = disk / "applications" / ShellShortcut::FileName("Tarnesk Launcher");
    EXPECT_EQ(shortcut.filename(), "Tarnesk Launcher.desktop");
    ShellShortcut::Create(shortcut, "/old/tarnesk.exe", "/old", "/old/Tarnesk.ico", "Tarnesk Launcher");
    ShellShortcut::Create(shortcut, "/new/tarnesk.exe", "/new", "/new/Tarnesk.ico", "Tarnesk Launcher");
    EXPECT_EQ(ReadText(shortcut),
              ShellShortcut::Render("/new/tarnesk.exe", "/new", "/new/Tarnesk.ico", "Tarnesk Launcher"));
    // A leftover temporary file would show up in this listing.
    EXPECT_EQ(FileNames(disk / "applications"), std::vector<std::string>{"Tarnesk Launcher.desktop"});
    // The shortcut must be executable for its owner.
    EXPECT_NE(fs::status(shortcut).permissions() & fs::perms::owner_exec, fs::perms::none);

    // A failed replacement keeps the previous shortcut and leaves no temporary file.
    const ScopedFileFault full([](FileOperation operation, const fs::path&) {
        // Fails each write as a full disk would and lets other operations through with 0, so the
        // failure strikes while the new content is being written.
        return operation == FileOperation::Write ? ENOSPC : 0;
    });
    EXPECT_ANY_THROW(
        ShellShortcut::Create(shortcut, "/third/tarnesk.exe", "/third", "/third/Tarnesk.ico", "x"));
    EXPECT_EQ(ReadText(shortcut),
              ShellShortcut::Render("/new/tarnesk.exe", "/new", "/new/Tarnesk.ico", "Tarnesk Launcher"));
    EXPECT_EQ(FileNames(disk / "applications"), std::vector<std::string>{"Tarnesk Launcher.desktop"});
}

TEST(ShellShortcutTest, FoldersComeFromTheUsersXdgSettings) {
    TempDirectory disk;
    // The test root replaces the data and config folders but not HOME, which is set apart so that
    // the expected paths show which of the two was used.
    const ScopedKnownFolderRoot user(disk / "user");
    const ScopedEnvironment home("HOME", (disk / "home").c_str());
    EXPECT_EQ(ShellShortcut::ProgramsFolder(), disk / "user" / "local" / "applications");

    // Without a value for userDirs the file does not exist at all.
    struct Case {
        std::optional<std::string> userDirs;
        fs::path desktop;
    };
    // The third case ends its line with "\r\n": the carriage return must not become part of the
    // path, and the music key after it must not be taken for the desktop.
    const std::vector<Case> cases{
        {std::nullopt, disk / "home" / "Desktop"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", disk / "home" / "Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"\r\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/srv/desk"},
        // Values the desktop itself would not write are not followed.
        {"XDG_DESKTOP_DIR=\"relative/desk\"\n", disk / "home" / "Desktop"},
        {"XDG_DESKTOP_DIR=$HOME/unquoted\n", disk / "home" / "Desktop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userDirs.value_or("(none)"));
        // Clears the file of the case before, so that the case without one really has none;
        // removing a missing file is not an error.
        fs::remove(disk / "user" / "config" / "user-dirs.dirs");
        if (c.userDirs) {
            WriteText(disk / "user" / "config" / "user-dirs.dirs", *c.userDirs);
        }
        EXPECT_EQ(ShellShortcut::DesktopFolder(), c.desktop);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Platform
