#pragma once
// The rollback store of one update run, ".update-rollback" in the launcher folder: saved copies
// of the files the run overwrites ("0", "1", … by their position), and a journal of every change
// written to disk before the change is made, so that a run stopped at any moment can be undone by
// the next start of the updater or of the launcher.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

class UpdateRollback {
public:
    static constexpr int RestoreAttempts = 8;

    UpdateRollback(const std::filesystem::path& targetFolder, UpdaterLog& log,
                   QuendaLauncher::IClock& clock = QuendaLauncher::IClock::System());

    std::filesystem::path Folder() const { return journal_.StoreFolder(); }
    std::size_t EntryCount() const { return journal_.Entries().size(); }

    // Saves the file at path, when there is one, and records it before it is overwritten or
    // created, so that a rollback puts it back or deletes it. Fails without retries.
    void BeforeReplace(const std::filesystem::path& path);
    // Records a folder about to be created, so that a rollback removes it again when it is empty.
    void BeforeCreateFolder(const std::filesystem::path& folder);
    // Records, once, that the installed executable is about to be moved to its backup.
    void BeforeExecutableMove(const std::filesystem::path& target, const std::filesystem::path& backup);
    // Records that the executable is back from its backup, before any entry is put back: an
    // entry may restore an older backup under that name, which a recovery must then leave alone.
    void AfterExecutableRestored();

    // Puts the entries back newest first (each with retries), removes the folders the run
    // created, logs the count and removes the store. Fails with the first entry that cannot be
    // put back; the store then stays for the recovery at the next start.
    void Restore();
    // Records the end of the run, then removes the store; a store that cannot be removed stays with
    // a warning, and a later recovery only removes it.
    void Commit();

private:
    // Creates the store and takes its lock before the first record.
    void Start();
    void Discard();

    QuendaLauncher::LauncherReplacementJournal journal_;
    UpdaterLog& log_;
    QuendaLauncher::IClock& clock_;
    std::optional<QuendaLauncher::Platform::FileLock> lock_;
};

}  // namespace QuendaUpdater
