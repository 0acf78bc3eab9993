/*
 * Keeps the on-disk records that let a stopped archive change be undone or finished, and does the
 * file work they describe. A replacement copies the live pair to a stage; promotion then takes the
 * repair journal from Staging through BackedUp to Promoted while the old pair is parked as
 * backups, and clean-up reads that state to keep the new pair or roll back. An append into the
 * live files has a separate in-place journal holding the old header, lengths and metadata backup,
 * which the revert puts back. Either journal must reach the disk before the change it covers and
 * go only once that is settled.
 */
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/PckInPlaceTransactionJournal.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
using namespace PckSupport;
using Quenda::Data::Pck::PckPathUtils;
using Quenda::Data::Pck::PckSaveProgress;
using Quenda::Data::Pck::PckSaveProgressSink;

namespace {

// ReadSafeHeader saves at most this many leading bytes and RevertInPlaceAppend writes back at most
// as many, so the two must share the value.
constexpr std::size_t kSafeHeaderLength = 12;
// Block size of the stage copy, the metadata backup and its restore; it bounds their memory use
// whatever the size of the archive.
constexpr std::size_t kCopyBufferSize = 4 * 1024 * 1024;
// An in-place journal is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxJournalBytes = 1 << 20;

// Compares the text with letter case ignored and resolves nothing: "a/../b.pck" and "b.pck" count
// as different paths.
bool SamePath(std::string_view a, std::string_view b) {
    return ToUpperInvariant(a) == ToUpperInvariant(b);
}

// A move or delete changes the folder, which an fsync of the file itself does not cover; until the
// folder is flushed, a power loss may bring the old names back. A bare file name has no parent
// path and is skipped.
void FlushFolderOf(const fs::path& path) {
    if (path.has_parent_path()) {
        Platform::FlushDirectory(path.parent_path());
    }
}

// A file opened through the file layer, closed on every exit.
class File {
public:
    File(const fs::path& path, Platform::OpenMode mode)
        : path_(path), file_(Platform::OpenFile(path, mode)) {}

    // Reads on from the descriptor's own position and may deliver fewer bytes than asked for;
    // callers loop and take 0 as the end of the file.
    std::size_t Read(std::span<std::uint8_t> buffer) {
        return Platform::ReadSome(file_.Get(), reinterpret_cast<char*>(buffer.data()), buffer.size(), path_);
    }
    // Fills the whole buffer or throws. pread leaves the descriptor's position alone, so this does
    // not disturb a sequence of Read calls.
    void ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t count = ::pread(file_.Get(), buffer.data() + done, buffer.size() - done,
                                          offset + static_cast<std::int64_t>(done));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                // At the end of the file pread returns 0 without setting errno, so whatever errno
                // holds then is stale and 0 is passed instead.
                throw IoError("Unexpected end of '" + path_.string() + "'", nullptr, count < 0 ? errno : 0,
                              path_);
            }
            done += static_cast<std::size_t>(count);
        }
    }
    // pwrite may take only part of the bytes, so the loop goes on where it stopped: if 4 of 10
    // bytes at offset 100 were taken, the next call writes 6 bytes at 104. Neither the
    // descriptor's position nor written_ moves.
    void WriteAt(std::span<const std::uint8_t> bytes, std::int64_t offset) {
        Platform::CheckFault(Platform::FileOperation::Write, path_);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::pwrite(file_.Get(), bytes.data() + done, bytes.size() - done,
                                           offset + static_cast<std::int64_t>(done));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                ThrowSystemError(errno, "Could not write '" + path_.string() + "'", path_);
            }
            done += static_cast<std::size_t>(count);
        }
    }
    // Sequential writes from the start of the file.
    void Write(std::span<const std::uint8_t> bytes) {
        WriteAt(bytes, written_);
        // Counts only bytes that came through Write, and only once the whole span is stored, since
        // WriteAt throws otherwise.
        written_ += static_cast<std::int64_t>(bytes.size());
    }
    std::int64_t Length() const {
        // The seek leaves the descriptor's position at the end, so a Read after this would find
        // nothing.
        const off_t end = ::lseek(file_.Get(), 0, SEEK_END);
        if (end < 0) {
            ThrowSystemError(errno, "Could not measure '" + path_.string() + "'", path_);
        }
        return end;
    }
    // Cuts the file, or extends it with zero bytes when length exceeds its size; a negative length
    // makes ftruncate fail and so throws.
    void SetLength(std::int64_t length) {
        Platform::CheckFault(Platform::FileOperation::Write, path_);
        if (::ftruncate(file_.Get(), length) != 0) {
            ThrowSystemError(errno, "Could not set the length of '" + path_.string() + "'", path_);
        }
    }
    void Sync() {
        if (::fsync(file_.Get()) != 0) {
            ThrowSystemError(errno, "Could not flush '" + path_.string() + "'", path_);
        }
    }

private:
    fs::path path_;
    Platform::Descriptor file_;
    std::int64_t written_ = 0;
};

// A file that is already gone is no error, which lets a clean-up that stopped part-way run again
// from the start.
void RemoveIfExists(const fs::path& path) {
    if (Exists(path)) {
        Platform::RemoveFile(path);
    }
}

// True when the file moved.
bool MoveLegacyTransactionFile(const std::string& from, const fs::path& to) {
    // Names that differ only in letter case count as the current name, so such a file is not
    // moved.
    if (from.empty() || SamePath(from, to.string()) || !Exists(from)) {
        return false;
    }
    if (Exists(to)) {
        Logger::Warning("PCK transaction migration kept legacy file because target already exists: " + from);
        return false;
    }
    if (to.has_parent_path()) {
        Platform::CreateDirectories(to.parent_path());
    }
    Platform::MoveNoReplace(from, to);
    FlushFolderOf(to);
    return true;
}

// Settles one backup at clean-up. With the new pair in place it is done with. A file this
// transaction parked is deleted when the previous file stands at the live name again, else put
// back there. A backup this transaction did not park is the only copy of an older file, and
// whatever stands at the live name belongs to the failed new pair: it stays where it is.
void SettleBackup(const fs::path& backup, const fs::path& live, bool hadLive, bool newPairInPlace) {
    if (!Exists(backup) || (!newPairInPlace && !hadLive)) {
        return;
    }
    // newPairInPlace has to be tested first: when the new pair has no overflow file, the live .pkx
    // is rightly absent, and going by Exists(live) alone would put the old overflow back beside
    // the new archive.
    if (newPairInPlace || Exists(live)) {
        Platform::RemoveFile(backup);
        return;
    }
    Logger::Warning("PCK backup restored to its live name during clean-up: " + live.string());
    Platform::MoveNoReplace(backup, live);
}

}  // namespace

// The key is the upper-cased path text as given, with no normalising. Add and Contains must
// therefore be fed the same form of path, such as the absolute, lexically normal one
// AddKeptWorkingPaths uses.
void PathSetIgnoringCase::Add(const fs::path& path) {
    keys_.insert(ToUpperInvariant(path.string()));
}

bool PathSetIgnoringCase::Contains(const fs::path& path) const {
    return keys_.contains(ToUpperInvariant(path.string()));
}

// Builds the record in memory only; nothing is protected until SaveRepairJournal writes it.
// stagedHasPkx is not set here, yet promotion and clean-up decide by it, so it must match the
// finished stage before promotion.
PckRepairTransactionJournal PckTransactionJournals::CreateRepairJournal(const PckWorkingPaths& paths) {
    PckRepairTransactionJournal journal;
    journal.transactionId = Guid::New().ToCompactString();
    journal.livePckPath = paths.LivePck.string();
    journal.livePkxPath = paths.LivePkx.string();
    journal.stagedPckPath = paths.StagedPck.string();
    journal.stagedPkxPath = paths.StagedPkx.string();
    journal.backupPckPath = paths.BackupPck.string();
    journal.backupPkxPath = paths.BackupPkx.string();
    // Taken before anything moves. Roll-back and clean-up use these two flags to tell a backup
    // parked by this transaction from one an older transaction left, so they must not be refreshed
    // later.
    journal.hadLivePck = Exists(paths.LivePck);
    journal.hadLivePkx = Exists(paths.LivePkx);
    journal.SetState(RepairTransactionState::Staging);
    return journal;
}

fs::path PckTransactionJournals::RepairJournalPath(const PckRepairTransactionJournal& journal) {
    // Worked out from the live path alone, not from transactionId, so an archive has one repair
    // journal name and saving again replaces the earlier record.
    return PckWorkingPaths::For(journal.LivePckPath()).RepairJournal;
}

void PckTransactionJournals::SaveRepairJournal(const PckRepairTransactionJournal& journal) {
    // Recovery depends on this file while the live names may be empty, so it is never left torn.
    WriteFileAtomically(RepairJournalPath(journal), P2PJsonContext::Serialize(journal));
}

PckRepairTransactionJournal PckTransactionJournals::LoadRepairJournal(const fs::path& journalPath) {
    const std::string invalid = "Invalid transaction journal: " + journalPath.string();
    auto journal = P2PJsonContext::Deserialize<PckRepairTransactionJournal>(
        Platform::ReadFile(journalPath, kMaxJournalBytes));
    // Text that yields no journal object is refused here, so callers never go on with an empty
    // record whose paths would all be blank.
    if (!journal) {
        throw InvalidOperationError(invalid);
    }
    return std::move(*journal);
}

void PckTransactionJournals::RemoveStoppedJournalWrites(const fs::path& archivePath) {
    const PckWorkingPaths paths = PckWorkingPaths::For(archivePath);
    const fs::path folder = paths.LivePck.parent_path();
    std::error_code error;
    // Best effort: a folder that cannot be listed ends the loop, and a file that cannot be deleted
    // is left, both without an error. Only temporary siblings of the two journals go; the journals
    // themselves stay.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (IsTemporarySiblingOf(paths.RepairJournal, it->path()) ||
            IsTemporarySiblingOf(paths.InPlaceJournal, it->path())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Brings the paths in the journal, and the files they name, to the current naming scheme derived
// from the live .pck path. The journal is changed in memory only; a true result means it differs
// or a file moved, so the caller has to save it.
bool PckTransactionJournals::MigrateLegacyJournalPaths(PckRepairTransactionJournal& journal) {
    bool changed = false;
    const fs::path livePck = journal.LivePckPath();
    const fs::path currentPkx = PckPathUtils::GetPkxPath(livePck);
    // The overflow path is only corrected in the record; no live file is moved here.
    if (!SamePath(Json::Text(journal.livePkxPath), currentPkx.string())) {
        journal.livePkxPath = currentPkx.string();
        changed = true;
    }
    const PckWorkingPaths current = PckWorkingPaths::For(livePck);
    struct Slot {
        Json::String* Field;
        fs::path Current;
    };
    const Slot slots[] = {{&journal.stagedPckPath, current.StagedPck},
                          {&journal.stagedPkxPath, current.StagedPkx},
                          {&journal.backupPckPath, current.BackupPck},
                          {&journal.backupPkxPath, current.BackupPkx}};
    for (const Slot& slot : slots) {
        // Uses the old field values, so this loop must finish before the next one overwrites them.
        // The |= does not short-circuit, so a slot is tried even after an earlier one has moved.
        changed |= MoveLegacyTransactionFile(std::string(Json::Text(*slot.Field)), slot.Current);
    }
    for (const Slot& slot : slots) {
        // The field is repointed even when its file was missing or was kept at the old name
        // because the target existed; from here on the journal speaks only of the current names.
        if (!SamePath(Json::Text(*slot.Field), slot.Current.string())) {
            *slot.Field = slot.Current.string();
            changed = true;
        }
    }
    return changed;
}

void PckTransactionJournals::AddKeptWorkingPaths(const PckRepairTransactionJournal& journal,
                                                 PathSetIgnoringCase& keep) {
    for (const Json::String* field :
         {&journal.stagedPckPath, &journal.stagedPkxPath, &journal.backupPckPath, &journal.backupPkxPath}) {
        if (!Json::Text(*field).empty()) {
            // Made absolute and normal because the set compares plain text; a relative or dotted
            // spelling would fail to match and the file would lose its protection.
            keep.Add(fs::absolute(PathOf(*field)).lexically_normal());
        }
    }
}

// Swaps the staged pair in for the live pair by renames alone, so no archive data is copied here.
// If a step throws, the journal holds the last state that was saved, and CleanupRepairTransaction
// or RollbackRepairTransaction can work from it.
void PckTransactionJournals::PromoteStagedArchive(PckRepairTransactionJournal& journal) {
    const fs::path livePck = PathOf(journal.livePckPath);
    const fs::path livePkx = PathOf(journal.livePkxPath);
    const fs::path stagedPck = PathOf(journal.stagedPckPath);
    const fs::path stagedPkx = PathOf(journal.stagedPkxPath);
    const fs::path backupPck = PathOf(journal.backupPckPath);
    const fs::path backupPkx = PathOf(journal.backupPkxPath);

    // Backups of an earlier transaction go first, while the journal still says the live pair is
    // untouched, so a roll-back never takes one of them for this transaction's backup.
    DeleteBackupUnlessOnlyCopy(backupPck, livePck);
    DeleteBackupUnlessOnlyCopy(backupPkx, livePkx);

    // The record in memory follows the file: a caller that cleans up after a failed save acts on
    // the state that recovery would find.
    const auto record = [&journal](RepairTransactionState state) {
        // The new state goes into a copy that is saved first. If the save throws, the caller's
        // journal keeps the old state.
        PckRepairTransactionJournal next = journal;
        next.SetState(state);
        SaveRepairJournal(next);
        journal = std::move(next);
    };

    // The journal names the step before any live file moves: a stop from here on rolls back
    // from the backups instead of promoting again (which would clear them first).
    record(RepairTransactionState::BackedUp);

    // The flag and the file are both checked: the journal may say there was an overflow file, but
    // only one that is still there can be parked. MoveNoReplace is used so that a backup still at
    // the target is not overwritten.
    if (journal.hadLivePkx && Exists(livePkx)) {
        Platform::MoveNoReplace(livePkx, backupPkx);
    }
    if (journal.hadLivePck && Exists(livePck)) {
        Platform::MoveNoReplace(livePck, backupPck);
    }
    // Puts the parked names on the disk before the new files take the live names, so the old pair
    // can be found under its backup names after a power loss.
    FlushFolderOf(livePck);

    if (journal.stagedHasPkx && Exists(stagedPkx)) {
        Platform::MoveNoReplace(stagedPkx, livePkx);
    } else {
        // With no staged overflow, a .pkx still at the live name does not belong to the new
        // archive and must not be paired with it.
        RemoveIfExists(livePkx);
    }
    // The main file goes last, so a new .pck at the live name means its overflow file has already
    // been dealt with.
    Platform::MoveNoReplace(stagedPck, livePck);
    FlushFolderOf(livePck);

    record(RepairTransactionState::Promoted);
    CleanupRepairTransaction(journal);
}

// Works file by file from the backups that exist, so it fits a promotion stopped at any step. If
// only the overflow had been parked, the .pkx goes back and the live .pck, having no backup, is
// left untouched. The journal and the stage stay; CleanupRepairTransaction removes those.
void PckTransactionJournals::RollbackRepairTransaction(const PckRepairTransactionJournal& journal) {
    const fs::path livePck = PathOf(journal.livePckPath);
    const fs::path livePkx = PathOf(journal.livePkxPath);
    const fs::path backupPck = PathOf(journal.backupPckPath);
    const fs::path backupPkx = PathOf(journal.backupPkxPath);

    bool restoredPck = false;
    if (journal.hadLivePck && Exists(backupPck)) {
        RemoveIfExists(livePck);
        Platform::MoveNoReplace(backupPck, livePck);
        restoredPck = true;
    }
    if (journal.hadLivePkx && Exists(backupPkx)) {
        RemoveIfExists(livePkx);
        Platform::MoveNoReplace(backupPkx, livePkx);
    } else if (restoredPck && !journal.hadLivePkx && Exists(livePkx)) {
        // The previous archive had no overflow file: the one at the live name belongs to the new
        // pair that was just replaced, and would be read as part of the restored archive.
        Platform::RemoveFile(livePkx);
    }
    FlushFolderOf(livePck);
}

void PckTransactionJournals::CleanupRepairTransaction(const PckRepairTransactionJournal& journal) {
    const fs::path livePck = PathOf(journal.livePckPath);
    const fs::path livePkx = PathOf(journal.livePkxPath);
    const RepairTransactionState state = journal.State();
    // The recorded state alone is not enough: the new files must also stand at the live names, the
    // .pkx only if the stage had one. Otherwise a Promoted journal is handled like a half-done
    // promotion and the backups are used.
    const bool newPairInPlace = state == RepairTransactionState::Promoted && Exists(livePck) &&
                                (!journal.stagedHasPkx || Exists(livePkx));
    // In the Staging state no live file has moved yet, so there is nothing to roll back and only
    // the stage is discarded.
    if (!newPairInPlace &&
        (state == RepairTransactionState::BackedUp || state == RepairTransactionState::Promoted)) {
        // A promotion that stopped half-way may have put part of the new pair beside the parked
        // previous one; the previous pair goes back whole before any backup is deleted.
        RollbackRepairTransaction(journal);
    }
    RemoveIfExists(PathOf(journal.stagedPckPath));
    RemoveIfExists(PathOf(journal.stagedPkxPath));
    // An append into the stage that stopped part-way left its undo record; with the stage gone it
    // would be applied to the next stage of this name.
    if (const fs::path staged = PathOf(journal.stagedPckPath); !staged.empty()) {
        RemoveIfExists(Quenda::Data::Pck::PckSaveRecovery::AppendUndoPath(staged));
    }
    DeleteStageTempFiles(journal);
    SettleBackup(PathOf(journal.backupPckPath), livePck, journal.hadLivePck, newPairInPlace);
    SettleBackup(PathOf(journal.backupPkxPath), livePkx, journal.hadLivePkx, newPairInPlace);
    // The journal goes after the stage and the backups. If a step above throws, it is still there
    // and the clean-up can be repeated.
    RemoveIfExists(RepairJournalPath(journal));
    FlushFolderOf(livePck);
}

// Returns true only when it deleted the backup. A backup whose live file is missing may be the
// last copy of that file and is kept.
bool PckTransactionJournals::DeleteBackupUnlessOnlyCopy(const fs::path& backup, const fs::path& live) {
    if (!Exists(backup) || !Exists(live)) {
        return false;
    }
    Platform::RemoveFile(backup);
    return true;
}

void PckTransactionJournals::DeleteStageTempFiles(const PckRepairTransactionJournal& journal) {
    const fs::path staged = PathOf(journal.stagedPckPath);
    const fs::path folder = staged.parent_path();
    std::error_code error;
    // An empty stage path, or one without a folder part, would leave no definite folder to search,
    // so nothing is deleted.
    if (staged.empty() || folder.empty() || !fs::is_directory(folder, error)) {
        return;
    }
    // "<stem>.*.tmp.*": the stem, a dot, anything, ".tmp.", anything.
    const std::string prefix = ToUpperInvariant(staged.stem().string() + ".");
    // Matches are gathered first and deleted afterwards, so the folder does not change while it is
    // being listed.
    std::vector<fs::path> matches;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (!item.is_regular_file(error)) {
            continue;
        }
        const std::string name = ToUpperInvariant(item.path().filename().string());
        // The search starts at the prefix's own final dot, so that dot may also open ".TMP.". For
        // a stage "a.new.pck" the prefix is "A.NEW.", and both "a.new.tmp.1" and "a.new.pck.tmp.1"
        // match.
        if (name.starts_with(prefix) && name.find(".TMP.", prefix.size() - 1) != std::string::npos) {
            matches.push_back(item.path());
        }
    }
    for (const auto& path : matches) {
        Platform::RemoveFile(path);
    }
}

// Copies the live pair block by block into the stage, which can then be changed without touching
// the live files. A stop request or an error leaves a partial stage behind for clean-up to delete.
void PckTransactionJournals::CopyLiveArchiveToStage(const PckRepairTransactionJournal& journal,
                                                    const PckSaveProgressSink& progress,
                                                    std::stop_token token) {
    const fs::path livePck = PathOf(journal.livePckPath);
    const fs::path livePkx = PathOf(journal.livePkxPath);
    const fs::path stagedPck = PathOf(journal.stagedPckPath);
    const fs::path stagedPkx = PathOf(journal.stagedPkxPath);
    if (stagedPck.has_parent_path()) {
        Platform::CreateDirectories(stagedPck.parent_path());
    }
    // Decided by the file on disk, not by journal.hadLivePkx, and used for both the total and the
    // copying so that the progress adds up.
    const bool copyPkx = Exists(livePkx);
    const auto lengthOf = [](const fs::path& path) { return static_cast<std::int64_t>(fs::file_size(path)); };
    const std::int64_t total = lengthOf(livePck) + (copyPkx ? lengthOf(livePkx) : 0);
    const std::string fileName = livePck.filename().string();

    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    const auto started = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
            .count();
    };
    std::int64_t copied = 0;
    std::int64_t lastReport = -250;
    const auto report = [&] {
        lastReport = elapsedMs();
        // Empty input counts as finished, which also avoids dividing by zero. With 3 MiB of 12 MiB
        // copied this gives 25; the product is formed in 64 bits before the cast.
        const int percent = total == 0 ? 100 : static_cast<int>(copied * 100 / total);
        Quenda::Data::Pck::ReportSaveProgress(progress, "Staging", fileName,
                                              static_cast<int>(copied / (1 << 20)),
                                              static_cast<int>(total / (1 << 20)), percent);
    };
    report();
    const auto copy = [&](const fs::path& from, const fs::path& to) {
        File source(from, Platform::OpenMode::Read);
        File target(to, Platform::OpenMode::Create);
        for (;;) {
            // Checked before each block, so a stop takes effect after at most one more buffer of
            // copying.
            ThrowIfStopRequested(token);
            const std::size_t count = source.Read(buffer);
            if (count == 0) {
                break;
            }
            target.Write(std::span<const std::uint8_t>(buffer).first(count));
            copied += static_cast<std::int64_t>(count);
            // Limits reports to one per 250 ms or more; the call after both copies makes sure the
            // final figure is shown.
            if (elapsedMs() - lastReport > 249) {
                report();
            }
        }
        target.Sync();
    };
    copy(livePck, stagedPck);
    if (copyPkx) {
        copy(livePkx, stagedPkx);
    } else {
        // An overflow file left from an earlier stage would otherwise be taken for part of this
        // one.
        RemoveIfExists(stagedPkx);
    }
    FlushFolderOf(stagedPck);
    report();
    Logger::Info(fmt::format("PCK step: {} copied, {} MB in {:.0f}s", fileName, copied / (1 << 20),
                             static_cast<double>(elapsedMs()) / 1000.0));
}

void PckTransactionJournals::WriteInPlaceJournal(const fs::path& journalPath, const fs::path& livePath,
                                                 std::int64_t originalLength,
                                                 std::span<const std::uint8_t> safeHeader, bool hasPkx,
                                                 const fs::path& pkxPath, std::int64_t pkxOriginalLength,
                                                 std::uint32_t metadataOffset,
                                                 const std::optional<fs::path>& metadataBackupPath) {
    // Written in the form journals have always had on disk, which PckInPlaceTransactionJournal's
    // contract reads: the overflow's members only for a split archive, text unescaped.
    nlohmann::ordered_json root;
    root["livePckPath"] = livePath.string();
    root["originalLength"] = originalLength;
    root["safeHeaderBase64"] = ToBase64(safeHeader);
    root["hasPkx"] = hasPkx;
    // The metadata members matter only for a split archive: RevertInPlaceAppend restores that
    // region in its split branch, while the single-file branch needs just the header and the
    // original length.
    if (hasPkx) {
        root["pkxPath"] = pkxPath.string();
        root["pkxOriginalLength"] = pkxOriginalLength;
        root["metadataOffset"] = metadataOffset;
        if (metadataBackupPath && !metadataBackupPath->empty()) {
            root["metadataBackupPath"] = metadataBackupPath->string();
        }
    }
    // Recovery trusts this file to undo the append, so it is never seen half-written.
    WriteFileAtomically(journalPath, root.dump());
}

InPlaceJournal PckTransactionJournals::ReadInPlaceJournal(const fs::path& journalPath) {
    const auto record = P2PJsonContext::Deserialize<PckInPlaceTransactionJournal>(
        Platform::ReadFile(journalPath, kMaxJournalBytes));
    if (!record) {
        throw InvalidDataError("In-place journal is not a JSON object: " + journalPath.string());
    }
    InPlaceJournal journal;
    journal.TargetPath = std::string(Json::Text(record->livePckPath));
    // A missing length becomes -1, which cannot be confused with a real length of 0. It has to be
    // ruled out before a revert, because the revert writes the header before it sets the length.
    journal.OriginalLength = record->originalLength.value.value_or(-1);
    // A missing header leaves SafeHeader empty, while text that does not decode is an error.
    if (record->safeHeaderBase64.value) {
        auto decoded = FromBase64(*record->safeHeaderBase64.value);
        if (!decoded) {
            throw InvalidDataError("In-place journal safe header is not Base64: " + journalPath.string());
        }
        journal.SafeHeader = std::move(*decoded);
    }
    journal.HasPkx = record->hasPkx.value.value_or(false);
    journal.PkxPath = record->pkxPath;
    journal.PkxOriginalLength = record->pkxOriginalLength.value.value_or(0);
    journal.MetadataOffset = record->metadataOffset.value.value_or(0);
    journal.MetadataBackupPath = record->metadataBackupPath;
    return journal;
}

// Has to run before the append changes the header. A file shorter than the header gives just the
// bytes it has: 5 bytes in, 5 bytes out.
std::vector<std::uint8_t> PckTransactionJournals::ReadSafeHeader(const fs::path& pckPath) {
    File file(pckPath, Platform::OpenMode::Read);
    std::vector<std::uint8_t> header(kSafeHeaderLength);
    std::size_t done = 0;
    while (done < header.size()) {
        const std::size_t count = file.Read(std::span<std::uint8_t>(header).subspan(done));
        if (count == 0) {
            break;
        }
        done += count;
    }
    header.resize(done);
    return header;
}

void PckTransactionJournals::BackupMetadataRegion(const fs::path& pckPath, std::uint32_t metadataOffset,
                                                  std::int64_t pckLength, const fs::path& backupPath) {
    // The region runs from metadataOffset to the end of the file: offset 1000 in a 5000-byte file
    // gives 4000 bytes. A length of 0 is allowed and produces an empty backup; an offset past the
    // end is refused.
    const std::int64_t length = pckLength - static_cast<std::int64_t>(metadataOffset);
    if (length < 0 || length > INT32_MAX) {
        throw OverflowError("The metadata region of '" + pckPath.string() +
                            "' does not fit a 32-bit length.");
    }
    // In blocks: the region may be a few hundred megabytes.
    File source(pckPath, Platform::OpenMode::Read);
    File target(backupPath, Platform::OpenMode::Create);
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::int64_t>(length, kCopyBufferSize)));
    for (std::int64_t done = 0; done < length;) {
        const auto block = std::span<std::uint8_t>(buffer).first(
            static_cast<std::size_t>(std::min<std::int64_t>(length - done, kCopyBufferSize)));
        // The region is read at its place in the archive but stored from the start of the backup,
        // so the revert has to add metadataOffset again.
        source.ReadAt(block, metadataOffset + done);
        target.Write(block);
        done += static_cast<std::int64_t>(block.size());
    }
    // The copy is on the disk on return, so a journal naming it can be written next.
    target.Sync();
}

// Puts back fixed bytes at fixed places and sets fixed lengths, so a revert that stopped part-way
// can be run again as long as the journal and the metadata backup remain.
void PckTransactionJournals::RevertInPlaceAppend(const fs::path& pckPath,
                                                 std::span<const std::uint8_t> safeHeader,
                                                 std::int64_t originalLength, bool split,
                                                 const fs::path& pkxPath, std::int64_t pkxOriginalLength,
                                                 std::uint32_t metadataOffset,
                                                 const std::optional<fs::path>& metadataBackupPath) {
    const auto header = safeHeader.first(std::min(kSafeHeaderLength, safeHeader.size()));
    // A single file is restored by its header and its old length: an archive of 1000 bytes grown
    // to 1500 gets its header back and is cut to 1000. Nothing between the header and the old end
    // is rewritten.
    if (!split) {
        File pck(pckPath, Platform::OpenMode::ReadWrite);
        pck.WriteAt(header, 0);
        pck.SetLength(originalLength);
        // The journal is deleted next; the revert must be on the disk before it goes.
        pck.Sync();
        return;
    }
    if (Exists(pckPath)) {
        // The saved region may be a few hundred megabytes: it goes back in blocks.
        std::optional<File> backup;
        if (metadataBackupPath && !metadataBackupPath->empty() && Exists(*metadataBackupPath)) {
            backup.emplace(*metadataBackupPath, Platform::OpenMode::Read);
        }
        File pck(pckPath, Platform::OpenMode::ReadWrite);
        if (backup) {
            std::vector<std::uint8_t> buffer(kCopyBufferSize);
            // The first byte of the backup belongs at metadataOffset. For an offset of 1000 and a
            // 5 MiB backup read in full blocks, 4 MiB go to 1000 and the last 1 MiB to 1000 + 4
            // MiB.
            std::int64_t at = metadataOffset;
            for (std::size_t count; (count = backup->Read(buffer)) > 0;) {
                pck.WriteAt(std::span<const std::uint8_t>(buffer).first(count), at);
                at += static_cast<std::int64_t>(count);
            }
        }
        pck.WriteAt(header, 0);
        pck.Sync();
    }
    if (Exists(pkxPath)) {
        File pkx(pkxPath, Platform::OpenMode::ReadWrite);
        // Only ever shortened: with 5000 recorded, 5200 bytes are cut to 5000, but 4800 stay as
        // they are, since setting the length would pad the file with zeros that look like data.
        if (pkx.Length() > pkxOriginalLength) {
            pkx.SetLength(pkxOriginalLength);
        }
        pkx.Sync();
    }
}

}  // namespace QuendaLauncher
