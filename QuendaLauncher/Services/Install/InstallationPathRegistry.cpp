/*
 * Reads and writes the remembered launcher and game folders in the current user's registry hive,
 * and searches older places when the game folder is not remembered. All values pass through
 * ReadValue and WriteValue, which log a failure at debug level and go on. Paths are normalised
 * through InstallationFolder on the way in and again on the way out, so hand-edited values are
 * brought to the same form. The search goes from the most explicit source, a settings file, down
 * to probing folders for a client.
 */
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"

#include <system_error>
#include <type_traits>
#include <variant>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/Registry.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

// A settings file larger than this is not one the launcher wrote.
constexpr std::uintmax_t kMaxSettingsBytes = 16 * 1024 * 1024;

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Only relative profile paths may be joined to a launcher folder: joining an absolute one would
// discard the left side and probe a place outside it.
bool IsRelativeProfilePath(const ServerProfile& profile) {
    return !IsBlank(profile.ProfilePath) && fs::path(profile.ProfilePath).is_relative();
}

}  // namespace

std::optional<std::string> InstallationPathRegistry::ReadValue(std::string_view keyPath,
                                                               std::string_view name) {
    try {
        const std::optional<RegistryValue> value =
            RegistryStore(RegistryHive::CurrentUser).Read(keyPath, name);
        if (!value) {
            return std::nullopt;
        }
        // The registry value is a variant. Text is returned as it is and any other content through
        // std::to_string, so a stored number 5 reads as "5".
        return std::visit(
            [](const auto& content) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(content)>, std::string>) {
                    return content;
                } else {
                    return std::to_string(content);
                }
            },
            *value);
    } catch (const std::exception& failure) {
        Logger::Debug("Registry value " + std::string(name) + " could not be read: " + failure.what());
        return std::nullopt;
    }
}

void InstallationPathRegistry::WriteValue(std::string_view name, std::string_view text) {
    // Blank text leaves the earlier value in place, so a folder that normalises to nothing cannot
    // erase what was remembered.
    if (IsBlank(text)) {
        return;
    }
    try {
        RegistryStore(RegistryHive::CurrentUser).Write(KeyPath, name, std::string(text));
    } catch (const std::exception& failure) {
        Logger::Debug("Registry value " + std::string(name) + " could not be written: " + failure.what());
    }
}

std::optional<std::string> InstallationPathRegistry::GetLauncherInstallLocation() {
    // The order sets the priority: the launcher's own value first, the uninstall entry second. A
    // blank value moves on to the next source.
    for (const auto& [key, name] : {std::pair{KeyPath, LauncherInstallLocationName},
                                    std::pair{UninstallKeyPath, UninstallLocationName}}) {
        const std::string full = InstallationFolder::FullPathOrEmpty(ReadValue(key, name).value_or(""));
        if (full.empty()) {
            continue;
        }
        // A folder that holds the game client is never the launcher's.
        if (!Exists(full) || !InstallationFolder::HoldsGameClient(full)) {
            // A recorded folder that no longer exists is still returned; only one that holds the
            // client is passed over.
            return full;
        }
    }
    return std::nullopt;
}

std::optional<std::string> InstallationPathRegistry::GetRegisteredInstallationRoot() {
    const fs::path full(InstallationFolder::FullPathOrEmpty(GetLauncherInstallLocation().value_or("")));
    // The file-system root has no name to compare and cannot be an installation root.
    if (full.empty() || !full.has_relative_path()) {
        return std::nullopt;
    }
    const auto named = [](const fs::path& path, std::string_view name) {
        return path.has_relative_path() && EqualsIgnoringAsciiCase(path.filename().string(), name);
    };
    // Both layouts lead to the same root: the program folder inside the root gives its parent, and
    // the root gives itself. Any other folder name gives none, so a differently named folder is
    // not offered as a root.
    if (named(full, InstallationFolder::LauncherFolderName) &&
        named(full.parent_path(), InstallationFolder::RootFolderName)) {
        return full.parent_path().string();
    }
    if (named(full, InstallationFolder::RootFolderName)) {
        return full.string();
    }
    return std::nullopt;
}

std::optional<std::string> InstallationPathRegistry::GetGameInstallLocation() {
    return GetGameInstallLocation(Platform::CurrentExecutablePath().parent_path());
}

std::optional<std::string> InstallationPathRegistry::GetGameInstallLocation(const fs::path& programFolder) {
    const std::optional<fs::path> root = InstallationFolder::FindInstalledLauncherDirectory(programFolder);
    const std::string remembered =
        InstallationFolder::NormalizePath(ReadValue(KeyPath, GameInstallLocationName).value_or(""));
    // The remembered folder counts only for an installed launcher and only when it exists inside
    // that launcher's root. A value left by another installation is therefore ignored.
    if (!remembered.empty() && Exists(remembered) && root &&
        InstallationFolder::IsInside(root->string(), remembered)) {
        return remembered;
    }
    // An installed launcher stops here with none. What follows serves only a program that runs
    // without the installed marker, such as setup.
    if (root) {
        return std::nullopt;
    }
    const fs::path location(
        InstallationFolder::FullPathOrEmpty(ReadValue(UninstallKeyPath, UninstallLocationName).value_or("")));
    if (location.empty()) {
        return std::nullopt;
    }
    const std::string setting =
        InstallationFolder::NormalizePath(ReadInstallPathSetting(location / SettingsFileName).value_or(""));
    // The folder named in the settings only has to exist; it need not hold a client. If it is
    // gone, the search goes on with the folders below.
    if (!setting.empty() && Exists(setting)) {
        return setting;
    }
    // The first built-in profile whose folder holds a client wins, ahead of a client lying
    // directly in the launcher folder.
    for (const ServerProfile& profile : ServerProfile::BuiltIn()) {
        if (IsRelativeProfilePath(profile) &&
            InstallationFolder::HoldsGameClient(location / profile.ProfilePath)) {
            return (location / profile.ProfilePath).string();
        }
    }
    if (InstallationFolder::HoldsGameClient(location)) {
        return location.string();
    }
    return std::nullopt;
}

void InstallationPathRegistry::SetLauncherInstallLocation(std::string_view folder) {
    WriteValue(LauncherInstallLocationName, InstallationFolder::FullPathOrEmpty(folder));
}

void InstallationPathRegistry::SetGameInstallLocation(std::string_view folder) {
    WriteValue(GameInstallLocationName, InstallationFolder::NormalizePath(folder));
}

void InstallationPathRegistry::RememberGameInstallLocation(const fs::path& launcherFolder) {
    // An empty string means the settings file has no path, so it is treated like a missing file
    // and the folders are probed instead. A path that is present is remembered without checking
    // that it exists.
    if (const auto setting = ReadInstallPathSetting(launcherFolder / SettingsFileName);
        setting && !IsBlank(*setting)) {
        SetGameInstallLocation(*setting);
        return;
    }
    for (const ServerProfile& profile : ServerProfile::BuiltIn()) {
        if (IsRelativeProfilePath(profile) &&
            InstallationFolder::HoldsGameClient(launcherFolder / profile.ProfilePath)) {
            SetGameInstallLocation((launcherFolder / profile.ProfilePath).string());
            return;
        }
    }
    // When no client is found here either, nothing is written and the earlier remembered value
    // stays.
    if (InstallationFolder::HoldsGameClient(launcherFolder)) {
        SetGameInstallLocation(launcherFolder.string());
    }
}

std::optional<std::string> InstallationPathRegistry::ReadInstallPathSetting(const fs::path& settingsFile) {
    try {
        if (!Exists(settingsFile)) {
            return std::nullopt;
        }
        const auto setting = P2PJsonContext::Deserialize<InstallPathSetting>(
            Platform::ReadFile(settingsFile, kMaxSettingsBytes));
        // Two levels of absence collapse into one: no settings object and a null path both give
        // none.
        return setting ? setting->installPath.value : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
