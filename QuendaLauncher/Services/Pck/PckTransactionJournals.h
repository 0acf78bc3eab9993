#pragma once
// The two journals that make a change of a live container recoverable (their names are those of
// PckWorkingPaths):
//  - the repair journal of a staged replacement: a complete new pair is
//    written under ".new" names, the live pair is parked under ".old" names, the new pair moves
//    in, and the journal's state says how far that got;
//  - the in-place journal (with its metadata backup) of an append into the live files: what must be written
//  back to undo the append.
// Both are replaced whole on every write (temporary sibling, flush, rename, folder flush), so a
// crash never leaves a torn journal. At every step of a promotion, either the live names or the
// backup names hold a whole previous archive, and no backup is deleted while it is the only copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Quenda.Data.Pck/PckMutableArchive.h"
#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"

namespace QuendaLauncher {

// Full paths compared without regard to letter case.
class PathSetIgnoringCase {
public:
    void Add(const std::filesystem::path& path);
    bool Contains(const std::filesystem::path& path) const;
    std::size_t Size() const { return keys_.size(); }

private:
    std::unordered_set<std::string> keys_;
};

// An in-place journal as read back.
struct InPlaceJournal {
    std::string TargetPath;            // empty when the journal names none
    std::int64_t OriginalLength = -1;  // -1 when missing or not an integer
    std::optional<std::vector<std::uint8_t>> SafeHeader;
    bool HasPkx = false;
    std::optional<std::string> PkxPath;
    std::int64_t PkxOriginalLength = 0;
    std::uint32_t MetadataOffset = 0;
    std::optional<std::string> MetadataBackupPath;

    friend bool operator==(const InPlaceJournal&, const InPlaceJournal&) = default;
};

class PckTransactionJournals {
public:
    // ----- repair journal -----

    // A new transaction for the archive's full path: fresh id, derived paths, what exists of the
    // live pair now, state "staging". Not written yet.
    static PckRepairTransactionJournal CreateRepairJournal(const PckWorkingPaths& paths);
    // The journal file of the archive the journal names.
    static std::filesystem::path RepairJournalPath(const PckRepairTransactionJournal& journal);
    // Replaces the journal file as a whole: a reader or a crash at any moment finds either the
    // journal as it was or as it is now.
    static void SaveRepairJournal(const PckRepairTransactionJournal& journal);
    // Reads a journal file. The literal null fails with InvalidOperationError "Invalid
    // transaction journal: " + the path; a read error (malformed JSON: InvalidDataError)
    // propagates.
    static PckRepairTransactionJournal LoadRepairJournal(const std::filesystem::path& journalPath);
    // Brings a journal of an earlier naming scheme to the current names, moving working files
    // along (never over an existing file). True when anything changed; the caller saves then.
    static bool MigrateLegacyJournalPaths(PckRepairTransactionJournal& journal);
    // Adds the staged and backup paths (non-empty ones) to the set the orphan clean-up keeps.
    static void AddKeptWorkingPaths(const PckRepairTransactionJournal& journal, PathSetIgnoringCase& keep);

    // Swaps the validated staged pair in: parks the live pair under the backup names, moves the
    // staged pair to the live names, then cleans up. The state "backed-up" is saved before the
    // first live file moves and "promoted" once the new pair is in place.
    static void PromoteStagedArchive(PckRepairTransactionJournal& journal);
    // Puts each parked live file back. A live file is deleted only when its backup is there to
    // replace it.
    static void RollbackRepairTransaction(const PckRepairTransactionJournal& journal);
    // Removes the staged pair, the stage's temporary files, the backups and the journal. Unless
    // the journal says "promoted" and the new pair stands complete at the live names, the
    // previous pair parked under the backup names is rolled back first, and a backup whose live
    // file is missing moves back to the live name instead of being deleted.
    static void CleanupRepairTransaction(const PckRepairTransactionJournal& journal);
    // Deletes a backup unless its live file is missing, when the backup is the only copy of that
    // file. True when the backup was deleted.
    static bool DeleteBackupUnlessOnlyCopy(const std::filesystem::path& backup,
                                           const std::filesystem::path& live);
    // Files "<staged name without its last extension>.*.tmp.*" beside the staged archive.
    static void DeleteStageTempFiles(const PckRepairTransactionJournal& journal);
    // Fills the staged pair with a byte copy of the live pair, reporting phase "Staging".
    static void CopyLiveArchiveToStage(const PckRepairTransactionJournal& journal,
                                       const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                       std::stop_token token);

    // Removes the temporary files that journal writes of the archive stopped before their rename
    // left beside it. Runs whenever the patch service opens the archive, as the library settles
    // its own leftovers then.
    static void RemoveStoppedJournalWrites(const std::filesystem::path& archivePath);

    // ----- in-place journal -----

    static void WriteInPlaceJournal(const std::filesystem::path& journalPath,
                                    const std::filesystem::path& livePath, std::int64_t originalLength,
                                    std::span<const std::uint8_t> safeHeader, bool hasPkx,
                                    const std::filesystem::path& pkxPath, std::int64_t pkxOriginalLength,
                                    std::uint32_t metadataOffset,
                                    const std::optional<std::filesystem::path>& metadataBackupPath);
    static InPlaceJournal ReadInPlaceJournal(const std::filesystem::path& journalPath);
    // The first 12 bytes of the .pck (fewer when it is shorter).
    static std::vector<std::uint8_t> ReadSafeHeader(const std::filesystem::path& pckPath);
    // Copies the .pck bytes [offset, length) into the backup file, flushed to the disk.
    static void BackupMetadataRegion(const std::filesystem::path& pckPath, std::uint32_t metadataOffset,
                                     std::int64_t pckLength, const std::filesystem::path& backupPath);
    static void RevertInPlaceAppend(const std::filesystem::path& pckPath,
                                    std::span<const std::uint8_t> safeHeader, std::int64_t originalLength,
                                    bool split, const std::filesystem::path& pkxPath,
                                    std::int64_t pkxOriginalLength, std::uint32_t metadataOffset,
                                    const std::optional<std::filesystem::path>& metadataBackupPath);
};

}  // namespace QuendaLauncher
