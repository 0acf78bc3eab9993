#pragma once
// Copies the launcher package into the launcher folder so that the folder ends either fully
// installed with the new files or restored to what it held before. ".installed" is the commit
// point: it is removed before the first file is replaced and written back after the last one, so
// a stopped install never leaves a folder that passes for installed. When restoring fails too,
// the backups stay on disk with a recovery map that says what to put back.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

// A write into the launcher folder that failed: names the file (relative path) or the folder,
// and the recovery folder when the previous launcher could not be fully restored.
class LauncherInstallAccessException : public IoError {
public:
    LauncherInstallAccessException(std::filesystem::path launcherFolder, std::optional<std::string> file,
                                   std::optional<std::filesystem::path> recoveryFolder,
                                   std::exception_ptr inner);
    std::string_view TypeName() const override { return "LauncherInstallAccessException"; }

    const std::filesystem::path& LauncherFolder() const { return launcherFolder_; }
    const std::optional<std::string>& File() const { return file_; }
    const std::optional<std::filesystem::path>& RecoveryFolder() const { return recoveryFolder_; }

private:
    std::filesystem::path launcherFolder_;
    std::optional<std::string> file_;
    std::optional<std::filesystem::path> recoveryFolder_;
};

// One file of the package: where it is read from and where it goes, relative to the launcher
// folder (a file name, or a subfolder name, a backslash and a file name).
struct LauncherPackageEntry {
    std::filesystem::path Source;
    std::string RelativePath;
};

// One step of the recovery map: the file touched and its backup in the previous folder, if any.
struct LauncherRecoveryEntry {
    std::string RelativePath;
    std::optional<std::string> BackupFile;
};

class TransactionalLauncherInstall {
public:
    // Receives (percent, relative path) on the installing thread.
    using ProgressCallback = std::function<void(int percent, const std::string& relativePath)>;
    // Told the name of each step of a commit just before it is taken ("stage <path>",
    // "remove-marker", "replace <path>", "final-marker", ...), so that crash tests can stop there.
    using StepObserver = std::function<void(std::string_view step)>;

    static constexpr std::string_view ExecutableName = "tarnesk.exe";
    static constexpr std::string_view MarkerName = ".installed";
    static constexpr std::string_view LockName = ".tarnesk-install.lock";
    static constexpr std::string_view StagingPrefix = ".tarnesk-install-";
    static constexpr std::string_view ProbePrefix = ".tarnesk-install-probe-";
    static constexpr std::string_view RecoveryMapName = "recovery-map.json";
    static constexpr std::string_view MarkerBackupName = "installed-marker";

    static constexpr std::string_view MissingExecutableMessage =
        "The launcher installation package does not contain tarnesk.exe.";
    static constexpr std::string_view LockedMessage =
        "Another launcher installation may be using this folder. Close it and try again.";
    static constexpr std::string_view NeedsRecoveryMessage =
        "A previous launcher installation needs recovery. Run the complete installation package again before "
        "using this folder.";

    // Installs the package folder's files into the launcher folder, or fails with the folder as it
    // was (or, when restoring failed, without ".installed" and with the recovery files kept).
    // Installing a folder into itself only renews ".installed".
    static void Install(const std::filesystem::path& packageFolder,
                        const std::filesystem::path& launcherFolder, const ProgressCallback& progress = {},
                        const StepObserver& steps = {});

    // Creates the folder when needed and proves that a file can be written there.
    static void ProbeWriteAccess(const std::filesystem::path& launcherFolder);

    // The files of a package folder: its own files and those of its direct subfolders, each level
    // in ascending order, without markers and transaction leftovers.
    static std::vector<LauncherPackageEntry> CollectEntries(const std::filesystem::path& packageFolder);

    // The transaction itself, under the folder's install lock. A launcher update that a stopped
    // updater left unfinished in the folder is settled first (LockedMessage while an updater still
    // holds it), so no start afterwards rolls it back over the installed files.
    static void Commit(const std::vector<LauncherPackageEntry>& entries,
                       const std::filesystem::path& launcherFolder, const ProgressCallback& progress = {},
                       const StepObserver& steps = {});

    // Writes the recovery map of the steps so far into the previous folder, durably.
    static void WriteRecoveryMap(const std::filesystem::path& previousFolder,
                                 const std::vector<LauncherRecoveryEntry>& entries);
    // The recovery map's text.
    static std::string RecoveryMapText(const std::vector<LauncherRecoveryEntry>& entries);

    // Copies one file to a destination that must not exist yet and flushes it to the disk.
    static void CopyFileDurably(const std::filesystem::path& source,
                                const std::filesystem::path& destination);
};

}  // namespace QuendaLauncher
