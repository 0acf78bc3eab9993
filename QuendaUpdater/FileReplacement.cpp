/*
 * Puts a staged launcher in place of the installed one: first the executable, which is moved, then
 * the other top-level files, then the folders, which are copied. ReplaceLauncherFiles runs these
 * steps, and the rollback store hears of each change before it is made, so an interrupted run
 * leaves a record of what it touched. RestoreBackup is the way back for the executable and tells
 * the store only afterwards. While files are replaced, AffectedPath is set before work on a path
 * and cleared only on success, so after an exception it still names the path that failed.
 */
#include "QuendaUpdater/FileReplacement.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaUpdater/FileRetry.h"

namespace QuendaUpdater {

namespace fs = std::filesystem;

namespace {

// Eight attempts mean seven growing pauses between them, 0.5 s up to 3.5 s, so a restore waits up
// to 14 s in all before it gives up.
constexpr int RestoreBackupAttempts = 8;

// The files (or folders) directly inside folder, sorted so that every run copies, saves and
// numbers them in the same order.
std::vector<fs::path> ListEntries(const fs::path& folder, bool folders) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        QuendaLauncher::ThrowSystemError(error, "Could not list the folder '" + folder.string() + "'",
                                         folder);
    }
    std::vector<fs::path> found;
    for (const auto& entry : entries) {
        std::error_code statusError;
        const auto status = entry.symlink_status(statusError);
        // The status is that of the entry itself, not of a link's target, so a symbolic link
        // counts as neither file nor folder and is not copied.
        if (!statusError && (folders ? fs::is_directory(status) : fs::is_regular_file(status))) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

void ReplaceFile(const fs::path& source, const fs::path& destination, UpdateRollback* store, int attempts,
                 const ReplacementContext& context) {
    context.AffectedPath = destination.string();
    if (store != nullptr) {
        // Called once, outside the retry, and before the copy: afterwards the old content would no
        // longer be there to save.
        store->BeforeReplace(destination);
    }
    RetryFileOp([&] { QuendaLauncher::CopyFileOverAtomically(source, destination); },
                "copy " + source.filename().string(), attempts, context.Log, context.Clock);
    context.AffectedPath.reset();
}

void CopyDirectory(const fs::path& source, const fs::path& destination, UpdateRollback& store,
                   const ReplacementContext& context) {
    context.AffectedPath = destination.string();
    std::error_code error;
    if (!fs::is_directory(destination, error)) {
        // Recorded before it exists: a run cut off between the two steps then leaves a record
        // without a folder, not a folder nobody knows to remove.
        store.BeforeCreateFolder(destination);
        QuendaLauncher::Platform::CreateDirectories(destination);
        QuendaLauncher::Platform::FlushDirectory(destination.parent_path());
    }
    context.AffectedPath.reset();
    for (const fs::path& file : ListEntries(source, false)) {
        ReplaceFile(file, destination / file.filename(), &store, NestedCopyAttempts, context);
    }
    // Each call creates its own folder before it descends, so a new tree a/b/c is recorded as a,
    // then a/b, then a/b/c, and every parent exists when its child is created.
    for (const fs::path& folder : ListEntries(source, true)) {
        CopyDirectory(folder, destination / folder.filename(), store, context);
    }
}

bool IsThisProcessImage(const fs::path& path) {
    try {
        const fs::path running = QuendaLauncher::Platform::CurrentExecutablePath();
        if (running.empty()) {
            return false;
        }
        // Both paths are made absolute and normalised first, so bin/../Updater.exe and updater.exe
        // compare equal when taken from the same current directory. Links are not resolved.
        return QuendaLauncher::EqualsIgnoringAsciiCase(fs::absolute(path).lexically_normal().string(),
                                                       fs::absolute(running).lexically_normal().string());
    } catch (const std::exception&) {
        return false;
    }
}

void RestoreBackup(const fs::path& target, const fs::path& backup, UpdateRollback* store,
                   const ReplacementContext& context) {
    std::error_code error;
    // Checked outside the retry, so a missing backup fails at once instead of after all the
    // pauses.
    if (!fs::exists(backup, error)) {
        throw QuendaLauncher::NotFoundError("The previous launcher backup is missing.", nullptr, ENOENT,
                                            backup);
    }
    RetryFileOp([&] { QuendaLauncher::RestoreExecutableFromBackup(target, backup); },
                "restore main exe backup", RestoreBackupAttempts, context.Log, context.Clock);
    if (store != nullptr) {
        // Reached only when the restore went through; if the last attempt throws, the store is not
        // told of any restore.
        store->AfterExecutableRestored();
    }
    context.Log.Log("Rollback complete: restored previous launcher executable");
}

void ReplaceLauncherFiles(const ReplacementPaths& paths, UpdateRollback& store, bool& executableBackedUp,
                          const ReplacementContext& context) {
    namespace Platform = QuendaLauncher::Platform;
    context.AffectedPath = paths.TargetPath.string();
    std::error_code error;
    // Without an installed executable there is nothing to back up: this block is passed over and
    // executableBackedUp keeps the caller's value.
    if (fs::is_regular_file(paths.TargetPath, error)) {
        // A backup left by an earlier run is saved first: a rollback then puts it back as it was,
        // and once the move is recorded the backup can only be the executable of this run.
        if (fs::exists(paths.BackupPath, error)) {
            store.BeforeReplace(paths.BackupPath);
        }
        RetryFileOp(
            [&] {
                // The move below does not overwrite, so an older backup has to give up its name
                // first.
                if (Platform::RemoveFile(paths.BackupPath)) {
                    Platform::FlushDirectory(paths.TargetFolder);
                }
                // This stands inside the retry, so the store gets the same two paths again on
                // every further attempt.
                store.BeforeExecutableMove(paths.TargetPath, paths.BackupPath);
                Platform::MoveNoReplace(paths.TargetPath, paths.BackupPath);
                Platform::FlushDirectory(paths.TargetFolder);
            },
            "backup main exe", ExecutableMoveAttempts, context.Log, context.Clock);
        // Set through the reference right after the move, so the caller can read it even when a
        // later step throws, and knows that a backup exists to restore.
        executableBackedUp = true;
    }
    // Without a backup the new executable is recorded like any created file, so that a recovery
    // removes it with the rest of the run.
    if (!executableBackedUp ||
        !QuendaLauncher::EqualsIgnoringAsciiCase(paths.LaunchPath.string(), paths.TargetPath.string())) {
        // Also needed when the launch name differs from the target: with target a.exe and launch
        // b.exe, the move freed only a.exe, and a file already at b.exe needs its own entry. With
        // equal names the recorded move covers the path.
        store.BeforeReplace(paths.LaunchPath);
    }
    RetryFileOp(
        [&] {
            // This is the Platform function, which moves the staged file, not the copying
            // ReplaceFile above.
            Platform::ReplaceFile(paths.SourcePath, paths.LaunchPath);
            Platform::FlushDirectory(paths.LaunchPath.parent_path());
        },
        "move new exe", ExecutableMoveAttempts, context.Log, context.Clock);
    context.AffectedPath.reset();

    for (const fs::path& file : ListEntries(paths.SourceFolder, false)) {
        // The staged executable already has its place at LaunchPath, possibly under another name;
        // copying it here would add a second one under its staged name.
        if (QuendaLauncher::EqualsIgnoringAsciiCase(file.string(), paths.SourcePath.string())) {
            continue;
        }
        const std::string name = file.filename().string();
        const fs::path destination = paths.TargetFolder / name;
        // The updater may run from the target folder, and a system such as Windows does not let
        // the file of a running program be overwritten.
        if (IsThisProcessImage(destination)) {
            context.Log.Log("Skipped " + name + ": it is the running updater");
            continue;
        }
        // Top-level files get 8 attempts and nested ones 5, which is up to 14 s of pauses for a
        // file here against 5 s there.
        ReplaceFile(file, destination, &store, TopLevelCopyAttempts, context);
        context.Log.Log("Copied " + name);
    }
    for (const fs::path& folder : ListEntries(paths.SourceFolder, true)) {
        CopyDirectory(folder, paths.TargetFolder / folder.filename(), store, context);
        context.Log.Log("Copied directory " + folder.filename().string() + "/");
    }
}

}  // namespace QuendaUpdater
