#pragma once
// The two per-user registry values that remember the launcher folder and the game folder across
// installs and uninstalls, with the fallbacks used when they are missing. Reads and writes never
// fail: a missing, refused or damaged value reads as none, and a failed write is ignored.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class InstallationPathRegistry {
public:
    static constexpr std::string_view KeyPath = "SOFTWARE\\Tarnesk";
    static constexpr std::string_view LauncherInstallLocationName = "LauncherInstallLocation";
    static constexpr std::string_view GameInstallLocationName = "GameInstallLocation";
    // The launcher's uninstall entry, written by setup; only read here.
    static constexpr std::string_view UninstallKeyPath =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarneskLauncher";
    static constexpr std::string_view UninstallLocationName = "InstallLocation";
    static constexpr std::string_view SettingsFileName = "settings.json";

    // The registered launcher folder (the remembered one, else the uninstall entry's) that is not
    // a game client's folder, or none.
    static std::optional<std::string> GetLauncherInstallLocation();
    // The installation root ("…/Tarnesk") of the registered launcher folder, or none.
    static std::optional<std::string> GetRegisteredInstallationRoot();
    // The game folder to offer when no settings exist yet. An installed launcher (the running one,
    // or one whose program is in programFolder) trusts only a remembered folder inside its own
    // installation root; otherwise the older installation named by the uninstall entry is searched.
    static std::optional<std::string> GetGameInstallLocation();
    static std::optional<std::string> GetGameInstallLocation(const std::filesystem::path& programFolder);

    // Remembers the full path of the launcher folder.
    static void SetLauncherInstallLocation(std::string_view folder);
    // Remembers the game folder in its normalised form; blank or unusable folders are not written.
    static void SetGameInstallLocation(std::string_view folder);
    // Before a launcher folder is removed: remembers the game folder its settings name, else the
    // client folder of an older layout inside it, else the launcher folder when it holds the client.
    static void RememberGameInstallLocation(const std::filesystem::path& launcherFolder);

    // The "installPath" of a settings file as the settings read it (empty when the file has none);
    // none when the file is missing, its value is null, or the file cannot be read as settings.
    static std::optional<std::string> ReadInstallPathSetting(const std::filesystem::path& settingsFile);

    // A text value of the current user's hive, or none.
    static std::optional<std::string> ReadValue(std::string_view keyPath, std::string_view name);
    // Stores a text value under KeyPath; blank text is not written.
    static void WriteValue(std::string_view name, std::string_view text);
};

}  // namespace QuendaLauncher
