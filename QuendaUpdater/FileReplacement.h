#pragma once
// The updater's file work: moves the installed launcher executable aside to its backup, moves the
// staged executable in, copies every other staged file and folder over the installation through
// the rollback store, and puts the backed-up executable back on failure. Every file operation is
// retried while another program holds the file for a moment.

#include <filesystem>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaUpdater/UpdateRollback.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

inline constexpr int ExecutableMoveAttempts = 5;
inline constexpr int TopLevelCopyAttempts = 8;
inline constexpr int NestedCopyAttempts = 5;

// What the replacement works with, and the path a failure message names.
struct ReplacementContext {
    UpdaterLog& Log;
    QuendaLauncher::IClock& Clock;
    // The file or folder being changed right now; none between steps.
    std::optional<std::string>& AffectedPath;
};

// The paths of one update run, all full paths.
struct ReplacementPaths {
    std::filesystem::path SourcePath;  // the staged executable
    std::filesystem::path TargetPath;  // the installed executable
    std::filesystem::path LaunchPath;  // where the new executable goes
    std::filesystem::path BackupPath;  // TargetPath + ".backup"
    std::filesystem::path SourceFolder;
    std::filesystem::path TargetFolder;
};

// Copies source over destination through a temporary sibling, after the store (when given)
// saved or recorded the destination.
void ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                 UpdateRollback* store, int attempts, const ReplacementContext& context);

// Copies a folder tree over destination; folders it creates are recorded in the store.
void CopyDirectory(const std::filesystem::path& source, const std::filesystem::path& destination,
                   UpdateRollback& store, const ReplacementContext& context);

// Whether path is the executable of the running updater (ignoring case); false when that is unknown.
bool IsThisProcessImage(const std::filesystem::path& path);

// Puts the backed-up executable back over target and records that in the store (when given).
// NotFoundError "The previous launcher backup is missing." naming the backup when there is none.
void RestoreBackup(const std::filesystem::path& target, const std::filesystem::path& backup,
                   UpdateRollback* store, const ReplacementContext& context);

// Replaces the launcher's files by the staged ones. executableBackedUp turns true once the
// installed executable was moved to its backup.
void ReplaceLauncherFiles(const ReplacementPaths& paths, UpdateRollback& store, bool& executableBackedUp,
                          const ReplacementContext& context);

}  // namespace QuendaUpdater
