#pragma once
// The durable record of one replacement of the launcher's files by the updater, kept with the
// saved copies in the rollback store ".update-rollback" of the launcher folder. Each record is on
// disk before the step it announces changes a file, so a run stopped at any moment can be undone
// from it: by the next updater run, or by the launcher when it starts.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

// A file about to be overwritten or created; its old content, when there was a file, is saved in
// the store under the decimal number Index.
struct ReplacementJournalEntry {
    std::filesystem::path Path;
    std::size_t Index = 0;
    bool HasCopy = false;
};

class LauncherReplacementJournal {
public:
    static constexpr std::string_view StoreFolderName = ".update-rollback";
    static constexpr std::string_view FileName = "journal";
    // Held by the run that writes the journal; a recovery leaves a store alone while it is held.
    static constexpr std::string_view LockName = "lock";

    explicit LauncherReplacementJournal(std::filesystem::path targetFolder);

    // The journal of the store in targetFolder; nothing when there is no store. A store without a
    // journal (its run changed nothing yet) reads as an empty journal. InvalidDataError when the
    // journal does not follow its form or names a path outside targetFolder.
    static std::optional<LauncherReplacementJournal> Load(const std::filesystem::path& targetFolder);

    const std::filesystem::path& TargetFolder() const { return targetFolder_; }
    std::filesystem::path StoreFolder() const { return targetFolder_ / StoreFolderName; }
    std::filesystem::path CopyPath(std::size_t index) const;

    const std::optional<std::filesystem::path>& Target() const { return target_; }
    const std::optional<std::filesystem::path>& Backup() const { return backup_; }
    bool ExecutableMoved() const { return executableMoved_; }
    // The backed-up executable was put back over the target: its backup name may hold an older
    // backup again (an entry restores it), which must never be moved over the target.
    bool ExecutableRestored() const { return executableRestored_; }
    const std::vector<ReplacementJournalEntry>& Entries() const { return entries_; }
    const std::vector<std::filesystem::path>& CreatedFolders() const { return createdFolders_; }
    bool Committed() const { return committed_; }

    // Each of these adds its record and writes the whole journal to disk before it returns.
    // The installed executable is about to be moved from target to backup.
    void RecordExecutableMove(const std::filesystem::path& target, const std::filesystem::path& backup);
    // path is about to be overwritten or created; with hasCopy its content is already in CopyPath.
    const ReplacementJournalEntry& RecordEntry(const std::filesystem::path& path, bool hasCopy);
    void RecordCreatedFolder(const std::filesystem::path& folder);
    // The executable is back from its backup; recorded before any entry is put back.
    void RecordExecutableRestored();
    // The run finished and keeps the new files: a recovery only removes the store.
    void RecordCommitted();

    // Creates the store folder and makes its entry durable.
    void CreateStoreFolder() const;

private:
    std::string Relative(const std::filesystem::path& path) const;
    void Save() const;

    std::filesystem::path targetFolder_;
    std::optional<std::filesystem::path> target_;
    std::optional<std::filesystem::path> backup_;
    bool executableMoved_ = false;
    bool executableRestored_ = false;
    std::vector<ReplacementJournalEntry> entries_;
    std::vector<std::filesystem::path> createdFolders_;
    bool committed_ = false;
    std::vector<std::string> lines_;
};

// The steps that undo a run. Each can run again after a stop in its middle without harm.

// Puts the backed-up executable back over target in one rename. NotFoundError "The previous
// launcher backup is missing." when there is no backup.
void RestoreExecutableFromBackup(const std::filesystem::path& target, const std::filesystem::path& backup);

// Puts the saved copy back over the entry's path through a temporary sibling, or deletes a file
// the run created, and removes temporary siblings of the path that a stopped copy left.
void RestoreJournalEntry(const LauncherReplacementJournal& journal, const ReplacementJournalEntry& entry,
                         const std::function<void(const std::string& line)>& log);

// Removes a folder the run created, when nothing is left in it.
void RemoveCreatedFolder(const std::filesystem::path& folder);

// Removes the store with everything in it and makes that durable.
void RemoveReplacementStore(const std::filesystem::path& targetFolder);

struct ReplacementRecovery {
    // The journal said the run had finished: only the store was removed.
    bool Committed = false;
    bool ExecutableRestored = false;
    std::size_t RestoredEntries = 0;
    // Every file the recovery put back or removed, the executable first.
    std::vector<std::filesystem::path> ChangedFiles;
    // The installed executable the run had moved to its backup, when the journal names it.
    std::optional<std::filesystem::path> Target;

    // Whether the recovery put back or removed the file at path.
    bool Changed(const std::filesystem::path& path) const;
};

// After a recovery changed the file of the running launcher, the launcher it must hand over to
// and end: its own path when a file is there again, else the executable the interrupted run had
// moved aside (now restored). Nothing when the recovery left the running launcher's file alone,
// or when no launcher is there to start.
std::optional<std::filesystem::path> LauncherToStartAfterRecovery(
    const ReplacementRecovery& recovery, const std::filesystem::path& runningExecutable);

// Settles a replacement that did not end in targetFolder: a committed run keeps the new files and
// loses only its store; any other run is undone (the executable from its backup, the entries
// newest first, created folders removed when empty) and then its store removed. An executable
// already put back (the journal says so) is not taken from its backup name again. Nothing when
// there is no store, or when a running updater holds it. Fails on the first step that fails;
// the store then stays for the next attempt.
std::optional<ReplacementRecovery> RecoverInterruptedReplacement(
    const std::filesystem::path& targetFolder, const std::function<void(const std::string& line)>& log);

}  // namespace QuendaLauncher
