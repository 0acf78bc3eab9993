/*
 * Installs, refreshes and uninstalls the launcher for the current user. The quiet path and the
 * setup flow work through the same steps: files are copied, then shortcuts and the uninstall entry
 * are made, then the location is remembered. A marker file in the program folder is what separates
 * an installed launcher from a setup program, and refresh and uninstall do nothing without it.
 * Uninstalling ends by handing the launcher folder to a helper copied elsewhere, since a running
 * Windows program cannot delete its own executable. The settings given at construction supply the
 * program path, process id and process starter.
 */
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/ShellShortcut.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Install/LauncherSetupFlow.h"
#include "QuendaLauncher/Services/Install/TransactionalLauncherInstall.h"
#include "QuendaLauncher/Shared/LauncherFileMigration.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/Registry.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

bool HasArgument(const std::vector<std::string>& arguments, std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

bool HoldsMarker(const fs::path& folder) {
    std::error_code error;
    // The empty check keeps a program without a known folder from finding a marker in the current
    // directory.
    return !folder.empty() && fs::exists(folder / InstallationFolder::InstalledMarkerName, error);
}

void Report(IProgress<LauncherInstallProgress>* progress, std::int32_t percent, std::string status) {
    ReportProgress(progress, LauncherInstallProgress{percent, std::move(status)});
}

std::string MessageOf(const std::exception& failure) {
    return failure.what();
}

}  // namespace

LauncherInstallationWorkflow::LauncherInstallationWorkflow(LauncherInstallationSettings settings)
    : settings_(std::move(settings)) {}

LauncherInstallationSettings LauncherInstallationWorkflow::ForRunningProgram(
    Platform::IProcessStarter& starter) {
    LauncherInstallationSettings settings;
    settings.ExecutablePath = Platform::CurrentExecutablePath();
    settings.ProcessId = Platform::CurrentProcessId();
    // Only the address is stored, so the starter must outlive each workflow built from these
    // settings. Fields not set here keep their defaults.
    settings.Starter = &starter;
    return settings;
}

fs::path LauncherInstallationWorkflow::ProgramFolder() const {
    // Without a known executable path the launcher's user-data setting decides the folder.
    // PerformUninstall does not use this fallback, so it cannot act on a guessed folder.
    return settings_.ExecutablePath.empty() ? LauncherUserDataPaths::LauncherDirectory()
                                            : settings_.ExecutablePath.parent_path();
}

bool LauncherInstallationWorkflow::IsInstallationRequired() const {
    return !HoldsMarker(ProgramFolder());
}

std::optional<int> LauncherInstallationWorkflow::TryRunQuietInstall(const std::vector<std::string>& arguments,
                                                                    std::ostream& output) {
    // Both options are required. None tells the caller that this start is not a quiet
    // installation, which is different from exit code 0.
    if (!HasArgument(arguments, "--setup-source") || !HasArgument(arguments, "--quiet")) {
        return std::nullopt;
    }
    return RunQuietInstall(arguments, output);
}

int LauncherInstallationWorkflow::RunQuietInstall(const std::vector<std::string>& arguments,
                                                  std::ostream& output) {
    // Declared outside the try block so that the failure text can name the folder. It is still
    // empty when reading the arguments is what failed.
    fs::path root;
    int exitCode = 0;
    try {
        root = GetDirectoryArgument(arguments);
        const fs::path executable = InstallIntoRoot(root, nullptr, DownloadIdStore::FromArguments(arguments));
        // The output is the only report of a quiet installation: one line with the executable and
        // exit code 0, or one line with the failure and exit code 1.
        output << "Installed: " << executable.string() << "\n";
    } catch (...) {
        output << DescribeInstallFailure(root, std::current_exception()) << "\n";
        exitCode = 1;
    }
    output.flush();
    return exitCode;
}

std::string LauncherInstallationWorkflow::GetDirectoryArgument(const std::vector<std::string>& arguments) {
    const auto dir = std::find(arguments.begin(), arguments.end(), "--dir");
    if (dir == arguments.end()) {
        return InstallationFolder::GetDefaultLauncherDirectory().string();
    }
    // A "--dir" at the very end has no value and becomes empty text, which is refused below.
    // Falling back to the default would install somewhere the caller did not ask for.
    const std::string root = std::next(dir) == arguments.end()
                                 ? std::string()
                                 : InstallationFolder::NormalizeLauncherFolder(*std::next(dir));
    if (IsBlank(root)) {
        throw ArgumentError(std::string(DirNeedsFolder), "--dir");
    }
    return root;
}

std::unique_ptr<LauncherSetupFlow> LauncherInstallationWorkflow::RunInstaller(
    const std::vector<std::string>& arguments, IClock& clock, LauncherSetupFlowOptions options,
    const std::function<ILauncherInstallWindow&(const fs::path&, std::uint64_t)>& openWindow) {
    const fs::path root =
        InstallationFolder::UsableOrDefault(InstallationPathRegistry::GetRegisteredInstallationRoot());
    // The flow works through this pointer, so the workflow must outlive the flow returned here.
    // The workflow and download id set by the caller are overwritten.
    options.Workflow = this;
    options.DownloadId = DownloadIdStore::FromArguments(arguments);
    // The window must exist before the flow, which is built around a reference to it; the folder
    // and size are worked out first because the window is opened with them.
    ILauncherInstallWindow& window = openWindow(root, MeasureLauncherSize());
    return std::make_unique<LauncherSetupFlow>(window, clock, std::move(options));
}

// Runs the installation and then verifies it. The download id is stored last, so a failed
// installation leaves none behind, and the returned path is one that was seen to exist.
fs::path LauncherInstallationWorkflow::InstallIntoRoot(const fs::path& root,
                                                       IProgress<LauncherInstallProgress>* progress,
                                                       const std::optional<std::string>& downloadId) {
    const fs::path launcherFolder = root / InstallationFolder::LauncherFolderName;
    PerformInstall(launcherFolder, progress);
    const fs::path executable = launcherFolder / ExecutableName;
    std::error_code error;
    // PerformInstall does not check that the copied files included the executable, so a source
    // folder without it is caught here rather than when the launcher is started.
    if (!fs::exists(executable, error)) {
        throw NotFoundError("tarnesk.exe was not found after installation in " + root.string(), nullptr,
                            ENOENT, executable);
    }
    if (downloadId) {
        try {
            DownloadIdStore::Write(
                LauncherUserDataPaths::GetRoot(launcherFolder) / DownloadIdStore::FolderName, *downloadId);
        } catch (const std::exception&) {
            // A missing download id never blocks setup.
        }
    }
    return executable;
}

void LauncherInstallationWorkflow::PerformInstall(const fs::path& launcherFolderText,
                                                  IProgress<LauncherInstallProgress>* progress) {
    // Made absolute first, so that the registry, the shortcuts and the uninstall command do not
    // depend on the current directory.
    const fs::path launcherFolder(InstallationFolder::FullPathOrEmpty(launcherFolderText.string()));
    const fs::path parent =
        launcherFolder.has_relative_path() ? launcherFolder.parent_path() : launcherFolder;
    // The location is checked before the first file is written, and on the parent, which is the
    // installation root, because the launcher folder is only a fixed name below it.
    InstallationFolder::EnsureSafeLocation(parent.string());
    Report(progress, 3, "Preparing the launcher folder…");
    CopyLauncherFiles(ProgramFolder(), launcherFolder, progress);
    Report(progress, 93, "Creating Tarnesk shortcuts…");
    const fs::path executable = launcherFolder / ExecutableName;
    // Passing false here and to the uninstall entry means that a failure of either is logged and
    // the installation still counts as complete; the files are already in place.
    CreateLauncherShortcuts(executable, false);
    AddUninstallEntry(launcherFolder, executable, false);
    // AddUninstallEntry remembers the location too, but only after all its registry writes
    // succeeded. This call covers the case where one of them failed.
    InstallationPathRegistry::SetLauncherInstallLocation(launcherFolder.string());
    LauncherFileMigration::Cleanup(launcherFolder);
    RepairInstalledClientServerSelection(launcherFolder);
    Report(progress, 100, "Launcher installation complete.");
    Logger::Info("Installed to: " + launcherFolder.string());
}

void LauncherInstallationWorkflow::CopyLauncherFiles(const fs::path& source, const fs::path& launcherFolder,
                                                     IProgress<LauncherInstallProgress>* progress) {
    // The reported values rise from 3 before copying to 8 here and 93 after it; the percentages
    // between come from the copy step itself.
    Report(progress, 8, "Preparing launcher files…");
    TransactionalLauncherInstall::Install(
        source, launcherFolder,
        [progress](int percent, const std::string& path) { Report(progress, percent, "Copying " + path); });
}

void LauncherInstallationWorkflow::RepairInstalledClientServerSelection(const fs::path& launcherFolder) {
    // The repair is an optional callback; without one, installing leaves the server selection
    // alone.
    if (!settings_.RepairServerSelection) {
        return;
    }
    const auto& profiles = ServerProfile::BuiltIn();
    const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                      [](const ServerProfile& p) { return p.Id == "tarnesk"; });
    if (profile == profiles.end()) {
        return;
    }
    // Covers the places a client may be in: the game folder beside the launcher, the older profile
    // folder inside it, and the launcher folder itself. The callback runs for each of them without
    // a check that a client is there, so it has to cope with folders that hold none.
    std::vector<fs::path> folders{launcherFolder.parent_path() / InstallationFolder::GameFolderName};
    if (!IsBlank(profile->ProfilePath)) {
        folders.push_back(launcherFolder / profile->ProfilePath);
    }
    folders.push_back(launcherFolder);
    for (const fs::path& folder : folders) {
        settings_.RepairServerSelection(folder, *profile);
    }
}

// When a shell folder is unknown and comes back empty, the result is a bare file name with an
// empty parent. Callers test for that, because such a path would point into the current directory.
std::vector<fs::path> LauncherInstallationWorkflow::ShortcutPaths(std::string_view displayName) {
    const std::string name = Platform::ShellShortcut::FileName(displayName);
    return {Platform::ShellShortcut::DesktopFolder() / name,
            Platform::ShellShortcut::ProgramsFolder() / name};
}

namespace {

// The desktop shortcut comes first and a failure ends the loop, so an error can leave the first
// shortcut made and the second missing.
void CreateShortcutPair(const fs::path& executable, std::string_view displayName) {
    const fs::path folder = executable.parent_path();
    for (const fs::path& shortcut : LauncherInstallationWorkflow::ShortcutPaths(displayName)) {
        if (shortcut.parent_path().empty()) {
            throw IoError("The user's shortcut folders are unknown.");
        }
        Platform::ShellShortcut::Create(shortcut, executable, folder,
                                        folder / LauncherInstallationWorkflow::IconName, displayName);
    }
}

}  // namespace

void LauncherInstallationWorkflow::CreateLauncherShortcuts(const fs::path& executable, bool throwOnFailure) {
    try {
        CreateShortcutPair(executable, LauncherShortcutName);
        Logger::Info("Launcher shortcuts created");
    } catch (const std::exception& failure) {
        Logger::Warning("Failed to create shortcuts: " + MessageOf(failure));
        // Installation passes false and carries on; RefreshInstallation passes true, so that it
        // stops before the uninstall entry is brought up to date.
        if (throwOnFailure) {
            throw;
        }
    }
}

// Unlike the launcher shortcuts, a failure here is only logged, so the caller does not learn of
// it.
void LauncherInstallationWorkflow::CreateGameShortcuts(const fs::path& executable,
                                                       std::string_view profileName) {
    try {
        CreateShortcutPair(executable, std::string(profileName) + " Launcher");
        Logger::Info("Launcher shortcuts created: " + std::string(profileName));
    } catch (const std::exception& failure) {
        Logger::Warning("Failed to create launcher shortcuts: " + MessageOf(failure));
    }
}

std::string LauncherInstallationWorkflow::UninstallCommand(const fs::path& executable) {
    // The quotes keep a path with spaces in one piece. RefreshInstallation compares the registered
    // text with this result, so a change of the format makes installed launchers rewrite their
    // entry at the next refresh.
    return "\"" + executable.string() + "\" --uninstall";
}

void LauncherInstallationWorkflow::AddUninstallEntry(const fs::path& launcherFolder,
                                                     const fs::path& executable, bool throwOnFailure) {
    try {
        RegistryStore store(RegistryHive::CurrentUser);
        // The values are written one by one, so a failure part way leaves the earlier ones in
        // place. The location is remembered only after the last write.
        store.Write(UninstallKeyPath, "DisplayName", std::string(DisplayName));
        store.Write(UninstallKeyPath, "UninstallString", UninstallCommand(executable));
        store.Write(UninstallKeyPath, "InstallLocation", launcherFolder.string());
        // The ",0" selects the first icon in the executable.
        store.Write(UninstallKeyPath, "DisplayIcon", executable.string() + ",0");
        store.Write(UninstallKeyPath, "Publisher", settings_.Publisher);
        store.Write(UninstallKeyPath, "DisplayVersion", settings_.LauncherVersion);
        // A value of 1 in these two tells Windows not to offer changing or repairing the program.
        store.Write(UninstallKeyPath, "NoModify", std::uint32_t{1});
        store.Write(UninstallKeyPath, "NoRepair", std::uint32_t{1});
        InstallationPathRegistry::SetLauncherInstallLocation(launcherFolder.string());
        Logger::Info("Uninstall registry entry added");
    } catch (const std::exception& failure) {
        Logger::Warning("Failed to add uninstall entry: " + MessageOf(failure));
        if (throwOnFailure) {
            throw;
        }
    }
}

void LauncherInstallationWorkflow::RefreshInstallation() {
    const fs::path& executable = settings_.ExecutablePath;
    // Only a program with the expected name in a marked folder may refresh. A setup program or a
    // renamed copy would otherwise register itself as the installed launcher.
    if (executable.empty() || !EqualsIgnoringAsciiCase(executable.filename().string(), ExecutableName) ||
        !HoldsMarker(executable.parent_path())) {
        return;
    }
    const RegistryStore store(RegistryHive::CurrentUser);
    const auto command = store.ReadString(UninstallKeyPath, "UninstallString");
    const auto version = store.ReadString(UninstallKeyPath, "DisplayVersion");
    // Path and version together show whether the entry fits this program. After a move from /a to
    // /b the command differs, and after an update the version does. When both match, the shortcuts
    // are left alone too, so one the player deleted does not return at each refresh.
    if (command == UninstallCommand(executable) && version == settings_.LauncherVersion) {
        return;
    }
    // Shortcuts go first and their failure is raised, so the entry stays outdated and the next
    // refresh tries both again.
    CreateLauncherShortcuts(executable, true);
    AddUninstallEntry(executable.parent_path(), executable, true);
}

void LauncherInstallationWorkflow::PerformUninstall() {
    const fs::path launcherFolder =
        settings_.ExecutablePath.empty() ? fs::path() : settings_.ExecutablePath.parent_path();
    // The marker is required because the whole folder is handed over for removal at the end; a
    // setup program started from a downloads folder must not get that far.
    if (!HoldsMarker(launcherFolder)) {
        throw InvalidOperationError(std::string(UninstallOnlyWhenInstalled));
    }
    // Must run while the launcher folder still exists, since the game folder is read from the
    // settings file inside it. The value lies under another key than the uninstall entry, so it
    // survives the deletion below and serves a later installation.
    InstallationPathRegistry::RememberGameInstallLocation(launcherFolder);
    RegistryStore(RegistryHive::CurrentUser).DeleteKey(UninstallKeyPath);

    std::vector<fs::path> shortcuts = ShortcutPaths(LauncherShortcutName);
    for (const ServerProfile& profile : ServerProfile::BuiltIn()) {
        // The built-in profile's game shortcut is the launcher shortcut itself.
        for (fs::path& path : ShortcutPaths(profile.Name + " Launcher")) {
            if (std::find(shortcuts.begin(), shortcuts.end(), path) == shortcuts.end()) {
                shortcuts.push_back(std::move(path));
            }
        }
    }
    for (const fs::path& shortcut : shortcuts) {
        // An empty parent means an unknown shell folder; removing the bare name would act on the
        // current directory.
        if (shortcut.parent_path().empty()) {
            continue;
        }
        // Each shortcut is tried on its own, so one that cannot be removed neither keeps the
        // others nor stops the uninstallation.
        try {
            Platform::RemoveFile(shortcut);
        } catch (const std::exception& failure) {
            Logger::Warning("Could not remove shortcut " + shortcut.string() + ": " + MessageOf(failure));
        }
    }
    // Kept to the end: the other steps need the files that the helper is about to remove.
    StartFolderRemoval(launcherFolder);
    Logger::Info("Uninstall initiated");
}

void LauncherInstallationWorkflow::StartFolderRemoval(const fs::path& launcherFolder) {
    // The new identifier gives each run its own folder, so an updater copy left by an earlier run
    // is not in the way of the copy, which does not replace files.
    const fs::path temporary =
        Platform::TempDirectory() /
        (std::string(InstallationFolder::SetupLeftoverPrefix) + Guid::New().ToCompactString());
    Platform::CreateDirectories(temporary);
    const fs::path source = launcherFolder / UpdaterName;
    const fs::path copy = temporary / UpdaterName;
    Platform::CopyFileNoReplace(source, copy);
    std::error_code ignored;
    // Carries the source's permissions, such as the executable bit, over to the copy as far as
    // possible. An error is ignored here; if the copy cannot run, the start below reports it.
    fs::permissions(copy, fs::status(source, ignored).permissions(), ignored);
    const Platform::ProcessStartInfo info{
        copy,
        {"--pid", std::to_string(settings_.ProcessId), "--remove-folder", launcherFolder.string()},
        temporary};
    // A process id of 0 means that nothing was started. The starter must be set in the settings,
    // as it is used here without a check.
    if (settings_.Starter->Start(info) == 0) {
        throw InvalidOperationError("Windows did not start the folder removal helper.");
    }
}

void LauncherInstallationWorkflow::StartInstalledLauncher(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // A bare file name has no parent, and the launcher would start without a definite working
    // directory.
    if (folder.empty()) {
        throw InvalidOperationError("Cannot resolve the installed launcher directory.");
    }
    const std::int32_t id = settings_.Starter->Start({executable, {}, folder});
    if (id == 0) {
        throw InvalidOperationError("Windows did not start the installed launcher.");
    }
    Logger::Info("Started installed launcher (PID " + std::to_string(id) + ")");
}

// Rethrows the stored failure to sort it by type, from the most specific to the unknown. The
// pointer must hold an exception, since rethrowing an empty one is undefined.
std::string LauncherInstallationWorkflow::DescribeInstallFailure(const fs::path& root,
                                                                 std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const LauncherInstallAccessException& access) {
        return access.what();
    } catch (const AccessDeniedError&) {
        std::string fallback;
        // Finding the default folder can fail as well. The inner try keeps that failure from
        // replacing the one being described; the suggestion is then left empty.
        try {
            fallback = InstallationFolder::GetDefaultLauncherDirectory().string();
        } catch (const std::exception&) {
        }
        return "Windows did not allow writing to " + root.string() +
               ". Close the game and the launcher if they are open, or choose another folder such as " +
               fallback + ".";
    } catch (const std::exception& other) {
        return "Installation failed: " + MessageOf(other);
    } catch (...) {
        return "Installation failed: An unknown error occurred.";
    }
}

// Adds up the files in the program folder and in its direct subfolders, without the top-level
// marker. With 10 MB at the top, 5 MB in a subfolder and 3 MB one level deeper, the result is 15
// MB.
std::uint64_t LauncherInstallationWorkflow::MeasureLauncherSize() const {
    try {
        std::uint64_t total = 0;
        const fs::path folder = ProgramFolder();
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                if (entry.path().filename() != InstallationFolder::InstalledMarkerName) {
                    total += entry.file_size();
                }
            } else if (entry.is_directory()) {
                for (const auto& inner : fs::directory_iterator(entry.path())) {
                    if (inner.is_regular_file()) {
                        total += inner.file_size();
                    }
                }
            }
        }
        return total;
    } catch (const std::exception&) {
        // The size is only passed on to the setup window, so an unreadable folder gives 0 instead
        // of stopping setup, and a partly counted total is dropped.
        return 0;
    }
}

}  // namespace QuendaLauncher
