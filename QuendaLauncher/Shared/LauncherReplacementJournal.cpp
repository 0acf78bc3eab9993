/*
 * Keeps a line-based journal of a launcher replacement and undoes the replacement when it did not
 * finish. Each Record method appends its lines, sets the matching fields and rewrites the whole
 * journal, and Load parses the lines back into the same fields. RecoverInterruptedReplacement
 * takes the store's lock, loads the journal and, unless the run committed, restores the
 * executable, then the entries and created folders in reverse order. The store is removed last
 * because the journal and copies in it are needed to repeat an undo that stopped midway.
 */
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Load compares the entire first line with this text, so a journal with a different trailing
// number is rejected.
constexpr std::string_view Heading = "launcher-replacement-journal 1";
// A journal of a run holds one line per file of the launcher; far below this.
constexpr std::uintmax_t MaxJournalBytes = 16 * 1024 * 1024;
constexpr std::size_t MaxEntries = 1000000;

[[noreturn]] void ThrowDamaged(const fs::path& file, std::string_view why) {
    throw InvalidDataError("The update journal '" + file.string() + "' is damaged: " + std::string(why));
}

// "word rest" → rest, when the line starts with word and a space.
std::optional<std::string_view> After(std::string_view line, std::string_view word) {
    // The rest must not be empty: "target" has 6 characters, so a line needs at least 8 to match.
    // "target " alone gives nothing, and Load then reports an unknown record.
    if (line.size() <= word.size() + 1 || !line.starts_with(word) || line[word.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(word.size() + 1);
}

}  // namespace

LauncherReplacementJournal::LauncherReplacementJournal(fs::path targetFolder)
    : targetFolder_(std::move(targetFolder)) {}

// Numbering the copies keeps files of the same name from different folders apart, and a decimal
// name cannot collide with "journal" or "lock" in the same folder.
fs::path LauncherReplacementJournal::CopyPath(std::size_t index) const {
    return StoreFolder() / std::to_string(index);
}

std::string LauncherReplacementJournal::Relative(const fs::path& path) const {
    // Purely lexical, so a file that does not exist yet can be recorded. With the target folder
    // C:/App, the path C:/App/lib/../a.dll becomes a.dll; the result is empty when no relative
    // form exists, as for a path on another drive.
    const fs::path relative = path.lexically_normal().lexically_relative(targetFolder_.lexically_normal());
    if (relative.empty()) {
        throw InvalidOperationError("'" + path.string() + "' is not inside the launcher folder.");
    }
    return NormalizeRelativePath(relative.generic_string());
}

// Writes from lines_ rather than from the parsed fields, so the records keep the order in which
// they were added, which Load depends on.
void LauncherReplacementJournal::Save() const {
    std::string content(Heading);
    content += '\n';
    for (const auto& line : lines_) {
        content += line;
        content += '\n';
    }
    WriteFileAtomically(StoreFolder() / FileName, content);
}

void LauncherReplacementJournal::CreateStoreFolder() const {
    Platform::CreateDirectories(StoreFolder());
    Platform::FlushDirectory(targetFolder_);
}

// Three lines go out in one Save, so the file does not announce a move without its paths.
// "executable-moved" has to come after the other two, since Load rejects it while either path is
// unset.
void LauncherReplacementJournal::RecordExecutableMove(const fs::path& target, const fs::path& backup) {
    lines_.push_back("target " + Relative(target));
    lines_.push_back("backup " + Relative(backup));
    lines_.push_back("executable-moved");
    target_ = target;
    backup_ = backup;
    executableMoved_ = true;
    Save();
}

// The index is the entry's position, so the third entry with a copy reads "entry 2 copy
// lib/a.dll". The returned reference points into entries_ and may dangle after the next
// RecordEntry, when the vector grows.
const ReplacementJournalEntry& LauncherReplacementJournal::RecordEntry(const fs::path& path, bool hasCopy) {
    const std::size_t index = entries_.size();
    lines_.push_back("entry " + std::to_string(index) + (hasCopy ? " copy " : " none ") + Relative(path));
    entries_.push_back({path, index, hasCopy});
    Save();
    return entries_.back();
}

// Record a parent before its subfolder: recovery walks this list backwards and removes a folder
// only when it is empty.
void LauncherReplacementJournal::RecordCreatedFolder(const fs::path& folder) {
    lines_.push_back("folder " + Relative(folder));
    createdFolders_.push_back(folder);
    Save();
}

void LauncherReplacementJournal::RecordExecutableRestored() {
    lines_.push_back("executable-restored");
    executableRestored_ = true;
    Save();
}

// Has to be the last record of a run; Load treats a line after it as damage.
void LauncherReplacementJournal::RecordCommitted() {
    lines_.push_back("committed");
    committed_ = true;
    Save();
}

std::optional<LauncherReplacementJournal> LauncherReplacementJournal::Load(const fs::path& targetFolder) {
    LauncherReplacementJournal journal(targetFolder);
    std::error_code error;
    if (!fs::is_directory(journal.StoreFolder(), error)) {
        return std::nullopt;
    }
    const fs::path file = journal.StoreFolder() / FileName;
    if (!fs::exists(file, error)) {
        return journal;
    }
    const std::string content = Platform::ReadFile(file, MaxJournalBytes);
    std::istringstream lines(content);
    std::string line;
    if (!std::getline(lines, line) || line != Heading) {
        ThrowDamaged(file, "unknown heading");
    }
    const auto resolve = [&](std::string_view relative) { return ResolveUnderRoot(targetFolder, relative); };
    while (std::getline(lines, line)) {
        if (journal.committed_) {
            ThrowDamaged(file, "a record follows the end of the run");
        }
        if (const auto rest = After(line, "target")) {
            journal.target_ = resolve(*rest);
        } else if (const auto rest = After(line, "backup")) {
            journal.backup_ = resolve(*rest);
        } else if (line == "executable-moved") {
            // Recovery dereferences Target and Backup on the strength of ExecutableMoved alone, so
            // this check is what guarantees that both are set.
            if (!journal.target_ || !journal.backup_) {
                ThrowDamaged(file, "the executable's move names no paths");
            }
            journal.executableMoved_ = true;
        } else if (line == "executable-restored") {
            if (!journal.executableMoved_) {
                ThrowDamaged(file, "an executable restored that was never moved");
            }
            journal.executableRestored_ = true;
        } else if (const auto rest = After(line, "folder")) {
            journal.createdFolders_.push_back(resolve(*rest));
        } else if (const auto rest = After(line, "entry")) {
            // The number must equal the count of entries read so far, because CopyPath finds the
            // saved copy by it. With two entries read, "entry 2 copy lib/a.dll" is stripped of
            // "entry", "2" and "copy" in turn, leaving the path; a gap or a repeated number is
            // refused.
            const std::string expected = std::to_string(journal.entries_.size());
            const auto kind = After(*rest, expected);
            if (journal.entries_.size() >= MaxEntries || !kind) {
                ThrowDamaged(file, "entries out of order");
            }
            const auto copy = After(*kind, "copy");
            const auto none = After(*kind, "none");
            if (!copy && !none) {
                ThrowDamaged(file, "an entry of unknown kind");
            }
            journal.entries_.push_back(
                {resolve(copy ? *copy : *none), journal.entries_.size(), copy.has_value()});
        } else if (line == "committed") {
            journal.committed_ = true;
        } else {
            ThrowDamaged(file, "an unknown record");
        }
        // Kept so that a record added after loading, as recovery does with "executable-restored",
        // rewrites the journal with its earlier lines intact.
        journal.lines_.push_back(line);
    }
    return journal;
}

bool ReplacementRecovery::Changed(const fs::path& path) const {
    // Compares normalized text without looking at the disk, so it also works for files the
    // recovery removed. A relative and an absolute spelling of one file do not match.
    const fs::path wanted = path.lexically_normal();
    return std::any_of(ChangedFiles.begin(), ChangedFiles.end(),
                       [&](const fs::path& changed) { return changed.lexically_normal() == wanted; });
}

std::optional<fs::path> LauncherToStartAfterRecovery(const ReplacementRecovery& recovery,
                                                     const fs::path& runningExecutable) {
    if (!recovery.Changed(runningExecutable)) {
        return std::nullopt;
    }
    std::error_code error;
    if (fs::is_regular_file(runningExecutable, error)) {
        return runningExecutable;
    }
    // The running file can be gone because the interrupted run had created it and the recovery
    // deleted it again.
    if (recovery.Target && fs::is_regular_file(*recovery.Target, error)) {
        return recovery.Target;
    }
    return std::nullopt;
}

void RestoreExecutableFromBackup(const fs::path& target, const fs::path& backup) {
    std::error_code error;
    if (!fs::exists(backup, error)) {
        throw NotFoundError("The previous launcher backup is missing.", nullptr, ENOENT, backup);
    }
    // One rename replaces the target: there is no moment without an executable.
    Platform::ReplaceFile(backup, target);
    // Flushed before returning, so that the rename is on disk before the recovery records the
    // executable as restored.
    Platform::FlushDirectory(target.parent_path());
}

void RestoreJournalEntry(const LauncherReplacementJournal& journal, const ReplacementJournalEntry& entry,
                         const std::function<void(const std::string& line)>& log) {
    if (entry.HasCopy) {
        CopyFileOverAtomically(journal.CopyPath(entry.Index), entry.Path);
    } else if (Platform::RemoveFile(entry.Path)) {
        Platform::FlushDirectory(entry.Path.parent_path());
    }
    const std::string name = entry.Path.filename().string();
    SweepStoppedWrites(
        entry.Path.parent_path(), [&](std::string_view written) { return written == name; }, log);
}

void RemoveCreatedFolder(const fs::path& folder) {
    std::error_code error;
    // A folder that is gone, still has content or cannot be queried is passed over without an
    // error, which lets a repeated recovery get past it.
    if (fs::is_directory(folder, error) && fs::is_empty(folder, error)) {
        Platform::CheckFault(Platform::FileOperation::Remove, folder);
        // A false result without an error code means the folder had already vanished, which counts
        // as done.
        if (!fs::remove(folder, error) && error) {
            ThrowSystemError(error, "Could not remove the folder '" + folder.string() + "'", folder);
        }
        Platform::FlushDirectory(folder.parent_path());
    }
}

void RemoveReplacementStore(const fs::path& targetFolder) {
    const fs::path store = targetFolder / LauncherReplacementJournal::StoreFolderName;
    Platform::CheckFault(Platform::FileOperation::Remove, store);
    std::error_code error;
    fs::remove_all(store, error);
    if (error) {
        ThrowSystemError(error, "Could not delete the rollback store '" + store.string() + "'", store);
    }
    Platform::FlushDirectory(targetFolder);
}

std::optional<ReplacementRecovery> RecoverInterruptedReplacement(
    const fs::path& targetFolder, const std::function<void(const std::string& line)>& log) {
    const fs::path store = targetFolder / LauncherReplacementJournal::StoreFolderName;
    std::error_code error;
    if (!fs::is_directory(store, error)) {
        return std::nullopt;
    }
    // Declared at function scope so that the lock is held until the recovery returns, through the
    // undo steps and the removal of the store.
    std::optional<Platform::FileLock> lock;
    try {
        lock.emplace(store / LauncherReplacementJournal::LockName, std::try_to_lock);
    } catch (const NotFoundError&) {
        return std::nullopt;  // The run that owned the store removed it meanwhile.
    }
    if (!lock->Held()) {
        log("An update in progress holds " + store.string() + "; it is left to that update.");
        return std::nullopt;
    }
    auto journal = LauncherReplacementJournal::Load(targetFolder);
    if (!journal) {
        return std::nullopt;
    }
    ReplacementRecovery recovery;
    recovery.Committed = journal->Committed();
    recovery.Target = journal->Target();
    if (!recovery.Committed) {
        // The backup can be missing for two harmless reasons: the run stopped after announcing the
        // move but before making it, or an earlier recovery renamed the backup and stopped before
        // recording that. In both cases the target is already in place.
        if (journal->ExecutableMoved() && !journal->ExecutableRestored() &&
            fs::exists(*journal->Backup(), error)) {
            RestoreExecutableFromBackup(*journal->Target(), *journal->Backup());
            recovery.ExecutableRestored = true;
            recovery.ChangedFiles.push_back(*journal->Target());
        }
        // Runs even when no backup was found above; otherwise a file that an entry puts under the
        // backup name would be taken for the moved executable on the next attempt.
        if (journal->ExecutableMoved() && !journal->ExecutableRestored()) {
            // Before the entries: one of them may put an older backup back under the backup name.
            journal->RecordExecutableRestored();
        }
        const auto& entries = journal->Entries();
        // Newest first, so a path recorded more than once ends with its oldest state: if entries 0
        // and 3 name the same file, 3 is applied first and 0 then brings back the content from
        // before the run.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            RestoreJournalEntry(*journal, *entry, log);
            ++recovery.RestoredEntries;
            recovery.ChangedFiles.push_back(entry->Path);
        }
        const auto& folders = journal->CreatedFolders();
        // Backwards, so that "lib/x", recorded after "lib", is removed first and leaves "lib"
        // empty for its own turn.
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
            RemoveCreatedFolder(*folder);
        }
    }
    RemoveReplacementStore(targetFolder);
    return recovery;
}

}  // namespace QuendaLauncher
