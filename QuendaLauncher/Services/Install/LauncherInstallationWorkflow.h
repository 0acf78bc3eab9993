#pragma once
// Installs the launcher package into an installation root and removes it again: quiet setup from
// the command line, the refresh of shortcuts and uninstall entry after a self-update, the
// uninstall that hands the folder's removal to a copy of the updater, and the start of the
// installed launcher at the end of setup.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IClock;
class ILauncherInstallWindow;
class LauncherSetupFlow;
struct LauncherSetupFlowOptions;

// One step of an install as the setup window shows it.
struct LauncherInstallProgress {
    std::int32_t Percent = 0;
    std::string Status;
    friend bool operator==(const LauncherInstallProgress&, const LauncherInstallProgress&) = default;
};

struct LauncherInstallationSettings {
    // The running launcher; empty when its path is not available.
    std::filesystem::path ExecutablePath;
    // The running launcher's version, as the uninstall entry shows it.
    std::string LauncherVersion;
    // The service's web domain, the uninstall entry's publisher.
    std::string Publisher;
    std::int32_t ProcessId = 0;
    Platform::IProcessStarter* Starter = nullptr;
    // Brings the server selection of a game folder to the profile's server where a client is installed.
    std::function<void(const std::filesystem::path& gameFolder, const ServerProfile& profile)>
        RepairServerSelection;
};

class LauncherInstallationWorkflow {
public:
    static constexpr std::string_view ExecutableName = "tarnesk.exe";
    static constexpr std::string_view UpdaterName = "TarneskUpdater.exe";
    static constexpr std::string_view IconName = "Tarnesk.ico";
    static constexpr std::string_view LauncherShortcutName = "Tarnesk Launcher";
    static constexpr std::string_view DisplayName = "Tarnesk Launcher";
    static constexpr std::string_view UninstallKeyPath =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarneskLauncher";
    static constexpr std::string_view UninstallOnlyWhenInstalled =
        "Uninstall is available only from an installed launcher.";
    static constexpr std::string_view DirNeedsFolder = "--dir needs a folder.";

    explicit LauncherInstallationWorkflow(LauncherInstallationSettings settings);

    // The settings of the running program (executable, version, process id, process starter).
    static LauncherInstallationSettings ForRunningProgram(Platform::IProcessStarter& starter);

    // True when the running program's folder holds no ".installed".
    bool IsInstallationRequired() const;

    // None unless the arguments ask for quiet setup; else the exit code of RunQuietInstall.
    std::optional<int> TryRunQuietInstall(const std::vector<std::string>& arguments, std::ostream& output);
    // Installs without a window and writes one line, "Installed: <executable>" or the failure; 0 or 1.
    int RunQuietInstall(const std::vector<std::string>& arguments, std::ostream& output);
    // The installation root of quiet setup: the default one without "--dir", else the folder after it
    // as an installation root. Raises ArgumentError when "--dir" names no folder.
    static std::string GetDirectoryArgument(const std::vector<std::string>& arguments);

    // The setup window: openWindow makes it with the proposed installation root (the registered
    // one when it can be written, else the default) and the launcher's size; the returned flow
    // drives it with this workflow and the download id of the arguments for as long as it lives.
    std::unique_ptr<LauncherSetupFlow> RunInstaller(
        const std::vector<std::string>& arguments, IClock& clock, LauncherSetupFlowOptions options,
        const std::function<ILauncherInstallWindow&(const std::filesystem::path& proposedRoot,
                                                    std::uint64_t launcherSize)>& openWindow);

    // Installs into "<root>/launcher", stores the download id and returns the installed executable.
    std::filesystem::path InstallIntoRoot(const std::filesystem::path& root,
                                          IProgress<LauncherInstallProgress>* progress,
                                          const std::optional<std::string>& downloadId);
    void PerformInstall(const std::filesystem::path& launcherFolder,
                        IProgress<LauncherInstallProgress>* progress);
    void CopyLauncherFiles(const std::filesystem::path& source, const std::filesystem::path& launcherFolder,
                           IProgress<LauncherInstallProgress>* progress);
    void RepairInstalledClientServerSelection(const std::filesystem::path& launcherFolder);

    // Both launcher shortcuts, desktop first; a failure is logged and raised only when asked.
    static void CreateLauncherShortcuts(const std::filesystem::path& executable, bool throwOnFailure);
    // The shortcuts named after a server profile; a failure is only logged.
    static void CreateGameShortcuts(const std::filesystem::path& executable, std::string_view profileName);
    void AddUninstallEntry(const std::filesystem::path& launcherFolder,
                           const std::filesystem::path& executable, bool throwOnFailure);

    // After a self-update: rewrites shortcuts and the uninstall entry unless the entry already
    // names this executable and version. Failures are raised.
    void RefreshInstallation();
    void PerformUninstall();
    // Copies the updater into a new temporary folder and starts it to remove the launcher folder
    // once this process has ended.
    void StartFolderRemoval(const std::filesystem::path& launcherFolder);
    void StartInstalledLauncher(const std::filesystem::path& executable);

    static std::string DescribeInstallFailure(const std::filesystem::path& root, std::exception_ptr failure);
    // The size of the package: the files in the program's folder (not ".installed") and in its
    // direct subfolders; 0 when it cannot be measured.
    std::uint64_t MeasureLauncherSize() const;

    // The uninstall entry's command for an executable.
    static std::string UninstallCommand(const std::filesystem::path& executable);
    // Where the shortcuts of a display name live, desktop first.
    static std::vector<std::filesystem::path> ShortcutPaths(std::string_view displayName);

private:
    std::filesystem::path ProgramFolder() const;

    LauncherInstallationSettings settings_;
};

}  // namespace QuendaLauncher
