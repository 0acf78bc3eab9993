/*
 * Records each change of an update run before it is made, so that Restore can undo the run and
 * Commit can end it. The Before methods call Start, which creates the store and takes its lock.
 * That lock also marks the run as active: without it, Commit and Discard do nothing.
 */
#include "QuendaUpdater/UpdateRollback.h"

#include <mutex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaUpdater/FileRetry.h"

namespace QuendaUpdater {

namespace fs = std::filesystem;

UpdateRollback::UpdateRollback(const fs::path& targetFolder, UpdaterLog& log, QuendaLauncher::IClock& clock)
    : journal_(targetFolder), log_(log), clock_(clock) {}

void UpdateRollback::Start() {
    if (lock_) {
        return;
    }
    journal_.CreateStoreFolder();
    // The lock file lies in the store, so the folder has to exist first. try_to_lock answers at
    // once instead of waiting for the other run.
    lock_.emplace(Folder() / QuendaLauncher::LauncherReplacementJournal::LockName, std::try_to_lock);
    if (!lock_->Held()) {
        // Without this reset, a later Commit or Discard would take the store for its own and
        // remove the one the other run is using.
        lock_.reset();
        throw QuendaLauncher::InvalidOperationError("Another update of this launcher is running.");
    }
}

void UpdateRollback::BeforeReplace(const fs::path& path) {
    Start();
    std::error_code error;
    const bool exists = fs::is_regular_file(path, error);
    if (exists) {
        // The copy is named after the position its entry is about to get: with two entries
        // recorded, this one is "2". A file that does not exist yet uses up a number without a
        // copy.
        const fs::path copy = journal_.CopyPath(EntryCount());
        // A copy may be left under this number when an earlier call failed before its entry was
        // recorded.
        QuendaLauncher::Platform::RemoveFile(copy);
        QuendaLauncher::CopyFileAtomically(path, copy);
    }
    // Recorded only after the copy is complete, so the journal does not point to a missing or
    // partial one.
    journal_.RecordEntry(path, exists);
}

void UpdateRollback::BeforeCreateFolder(const fs::path& folder) {
    Start();
    journal_.RecordCreatedFolder(folder);
}

void UpdateRollback::BeforeExecutableMove(const fs::path& target, const fs::path& backup) {
    Start();
    if (!journal_.ExecutableMoved()) {
        journal_.RecordExecutableMove(target, backup);
    }
}

void UpdateRollback::AfterExecutableRestored() {
    if (lock_ && journal_.ExecutableMoved() && !journal_.ExecutableRestored()) {
        journal_.RecordExecutableRestored();
    }
}

void UpdateRollback::Restore() {
    const auto& entries = journal_.Entries();
    const auto log = [this](const std::string& line) { log_.Log(line); };
    // When a path was recorded twice, going backwards puts its oldest copy back last, which is the
    // state before the run.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        RetryFileOp([&] { QuendaLauncher::RestoreJournalEntry(journal_, *entry, log); },
                    "restore " + entry->Path.filename().string(), RestoreAttempts, log_, clock_);
    }
    const auto& folders = journal_.CreatedFolders();
    // Subfolders are recorded after their parents, so going backwards empties a parent before its
    // own turn.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        try {
            QuendaLauncher::RemoveCreatedFolder(*folder);
        } catch (const std::exception& failure) {
            // The files are back; an empty folder left over harms nothing.
            log_.Log("WARNING: Could not remove a created folder: " + std::string(failure.what()));
        }
    }
    log_.Log("Rollback complete: restored " + std::to_string(entries.size()) + " supporting file(s)");
    Discard();
}

void UpdateRollback::Commit() {
    if (!lock_) {
        return;
    }
    try {
        // Marked before the removal, so that a store left half removed is not taken for an
        // unfinished run.
        journal_.RecordCommitted();
    } catch (const QuendaLauncher::IoError& failure) {
        log_.Log("WARNING: Failed to delete rollback copies: " + std::string(failure.what()));
        return;
    } catch (const QuendaLauncher::AccessDeniedError& failure) {
        log_.Log("WARNING: Failed to delete rollback copies: " + std::string(failure.what()));
        return;
    }
    Discard();
}

void UpdateRollback::Discard() {
    if (!lock_) {
        return;
    }
    try {
        QuendaLauncher::RemoveReplacementStore(journal_.TargetFolder());
        // Released only once the store is gone. After a failed removal, this object keeps the
        // lock.
        lock_.reset();
    } catch (const QuendaLauncher::IoError& failure) {
        log_.Log("WARNING: Failed to delete rollback copies: " + std::string(failure.what()));
    } catch (const QuendaLauncher::AccessDeniedError& failure) {
        log_.Log("WARNING: Failed to delete rollback copies: " + std::string(failure.what()));
    }
}

}  // namespace QuendaUpdater
