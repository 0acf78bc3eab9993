#pragma once
// Shortcuts to a program in the user's desktop folder and applications menu, as freedesktop
// ".desktop" entries. A shortcut named "<name>.lnk" by the launcher is the file "<name>.desktop".

#include <filesystem>
#include <string>
#include <string_view>

namespace QuendaLauncher::Platform {

class ShellShortcut {
public:
    static constexpr std::string_view Extension = ".desktop";

    // Writes or replaces the shortcut file atomically. The target is started without arguments in
    // the working folder; the paths are stored as given, whether or not they exist.
    static void Create(const std::filesystem::path& shortcutPath, const std::filesystem::path& targetPath,
                       const std::filesystem::path& workingFolder, const std::filesystem::path& iconPath,
                       std::string_view description);

    // The text of the shortcut file that Create writes.
    static std::string Render(const std::filesystem::path& targetPath,
                              const std::filesystem::path& workingFolder,
                              const std::filesystem::path& iconPath, std::string_view description);

    // The file name of a shortcut with this display name ("Tarnesk Launcher" → "Tarnesk Launcher.desktop").
    static std::string FileName(std::string_view displayName);

    // The user's desktop folder: XDG_DESKTOP_DIR of "user-dirs.dirs" in the user's config folder,
    // else "Desktop" in the home folder. Empty when none is known.
    static std::filesystem::path DesktopFolder();
    // The user's applications menu folder: "applications" in the local application data folder.
    static std::filesystem::path ProgramsFolder();

    // One argument of an Exec line, quoted and escaped so that the desktop reads it back unchanged.
    static std::string QuoteExecArgument(std::string_view argument);
};

}  // namespace QuendaLauncher::Platform
