#pragma once
// Where the launcher and the game client live on disk: the installation root with its
// "launcher" and "ridazar" folders, the defaults, the normalisation of a folder the player
// types or picks, the safety rules for an installation folder, the write test and the clean-up
// of leftover setup folders. Free of state: only the file system is shared.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

// A folder that must not hold an installation; the message is for the player.
class UnsafeInstallationPathException : public IoError {
public:
    using IoError::IoError;
    std::string_view TypeName() const override { return "UnsafeInstallationPathException"; }
};

class InstallationFolder {
public:
    static constexpr std::string_view RootFolderName = "Tarnesk";
    static constexpr std::string_view LauncherFolderName = "launcher";
    static constexpr std::string_view GameFolderName = "ridazar";
    static constexpr std::string_view SetupFolderName = "setup";
    // In the launcher folder of an installed launcher; its content is not read.
    static constexpr std::string_view InstalledMarkerName = ".installed";
    static constexpr std::string_view SetupLeftoverPrefix = "TarneskSetup_";

    // "Tarnesk" in local application data, whether or not it exists yet; IoError when the user has
    // no local application data folder.
    static std::filesystem::path GetDefaultLauncherDirectory();
    // "setup" in GetDefaultLauncherDirectory.
    static std::filesystem::path GetSetupDirectory();
    // The installation root of the running launcher (or of a launcher whose program is in
    // programFolder): the parent of a program folder that holds ".installed"; none otherwise.
    static std::optional<std::filesystem::path> FindInstalledLauncherDirectory();
    static std::optional<std::filesystem::path> FindInstalledLauncherDirectory(
        const std::filesystem::path& programFolder);
    // "ridazar" in the running launcher's installation root, or in GetDefaultLauncherDirectory
    // when the launcher is not installed.
    static std::filesystem::path GetDefaultGamePath();
    static std::filesystem::path GetDefaultGamePath(const std::filesystem::path& programFolder);

    // The trimmed text as an absolute, lexically normal path without a trailing separator; empty
    // for blank text; the trimmed text when it cannot be made absolute.
    static std::string FullPathOrEmpty(std::string_view text);
    // The installation root that a chosen folder stands for ("…/Tarnesk"), or empty text.
    static std::string NormalizeLauncherFolder(std::string_view text);
    // The game client's folder that a chosen folder stands for (the folder itself when it is
    // nothing more), or empty text.
    static std::string NormalizePath(std::string_view text);
    // The game folder to install into for a chosen folder, or empty text.
    static std::string NormalizeGameFolder(std::string_view text);

    // Whether the folder exists and holds the game client.
    static bool HoldsGameClient(const std::filesystem::path& folder);
    // Whether path lies below folder (not the folder itself); false for a blank folder.
    static bool IsInside(std::string_view folder, std::string_view path);

    // Refuses a folder that must not hold an installation: not a local absolute path, the root,
    // a folder of the system or the user's home itself, a shared folder. Checked as written and
    // as it resolves through links. Raises UnsafeInstallationPathException with the player's message.
    static void EnsureSafeLocation(std::string_view folder);

    // None when the folder (or, when it does not exist yet, its nearest existing ancestor) takes a
    // new file; the message for the player when it refuses one (denied, read-only, full). An
    // inconclusive test reports none. Never fails.
    static std::optional<std::string> GetWriteProblem(std::string_view folder);
    // The folder, or GetDefaultLauncherDirectory when it is blank or cannot be written.
    static std::filesystem::path UsableOrDefault(const std::optional<std::string>& folder);

    // Removes the "TarneskSetup_*" folders directly in folder that were created at least an hour
    // before now; one that cannot be examined or removed is left.
    static void CleanupSetupLeftovers(const std::filesystem::path& folder,
                                      std::chrono::system_clock::time_point now);
};

}  // namespace QuendaLauncher
