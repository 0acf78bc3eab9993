// A journal is read only for what it says happened (state, flags, which names were used); every
// path the recovery acts on is derived from the archive being recovered. A game folder that was
// moved or copied after a crash therefore recovers where it now is and never touches the old
// place, and a journal that names another archive is discarded without acting on it.

#include "QuendaLauncher/Services/Pck/PckRecovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
using namespace PckSupport;
using Quenda::Data::Pck::PckPathUtils;
using Journals = PckTransactionJournals;

namespace {

bool SameName(std::string_view a, std::string_view b) {
    return ToUpperInvariant(a) == ToUpperInvariant(b);
}

// The last part of a stored path, whichever separator it was written with.
std::string FileNameOf(std::string_view storedPath) {
    const std::size_t slash = storedPath.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? storedPath : storedPath.substr(slash + 1));
}

// A working name of an earlier scheme for the archive: one of its own names ("<name>.pck.…"),
// never a live file, a journal, or a current working name (which belongs to its own slot: a
// staged slot naming the backup would move the only copy of the previous archive away).
bool IsLegacyWorkingName(const std::string& name, const PckWorkingPaths& paths) {
    if (!PckRecovery::BelongsToArchive(name, paths.LivePck)) {
        return false;
    }
    for (const fs::path& reserved :
         {paths.LivePck, paths.LivePkx, paths.RepairJournal, paths.InPlaceJournal, paths.InPlaceBackup,
          paths.StagedPck, paths.StagedPkx, paths.BackupPck, paths.BackupPkx}) {
        if (SameName(name, reserved.filename().string())) {
            return false;
        }
    }
    return true;
}

// The repair journal of the archive whose working paths are given, its paths re-rooted beside the
// archive. The stored paths only tell which file names the transaction used: a working name is
// accepted when it is the current name of its slot or a legacy working name of this archive, in
// whatever folder it was stored. nullopt when the journal names another archive, or one file for
// two slots (moving it into the first would throw away what the other slot parked there).
// `rebased` tells whether anything had to change.
std::optional<PckRepairTransactionJournal> OwnJournal(PckRepairTransactionJournal journal,
                                                      const PckWorkingPaths& paths, bool& rebased) {
    const fs::path& live = paths.LivePck;
    rebased = false;
    const std::string storedLive(Json::Text(journal.livePckPath));
    if (storedLive.empty() || !SameName(FileNameOf(storedLive), live.filename().string())) {
        return std::nullopt;
    }
    const fs::path folder = live.parent_path();
    const fs::path& livePkx = paths.LivePkx;
    struct Slot {
        Json::String* Field;
        fs::path Current;
    };
    const std::array<Slot, 4> slots = {{{&journal.stagedPckPath, paths.StagedPck},
                                        {&journal.stagedPkxPath, paths.StagedPkx},
                                        {&journal.backupPckPath, paths.BackupPck},
                                        {&journal.backupPkxPath, paths.BackupPkx}}};
    std::vector<std::string> names;
    for (const Slot& slot : slots) {
        const std::string stored(Json::Text(*slot.Field));
        if (stored.empty()) {
            continue;
        }
        const std::string name = FileNameOf(stored);
        if (!SameName(name, slot.Current.filename().string()) && !IsLegacyWorkingName(name, paths)) {
            return std::nullopt;
        }
        if (std::ranges::any_of(names, [&name](const std::string& seen) { return SameName(seen, name); })) {
            return std::nullopt;
        }
        names.push_back(name);
    }
    const auto set = [&rebased](Json::String& field, const fs::path& value) {
        if (std::string(Json::Text(field)) != value.string()) {
            field = value.string();
            rebased = true;
        }
    };
    set(journal.livePckPath, live);
    set(journal.livePkxPath, livePkx);
    for (const Slot& slot : slots) {
        const std::string stored(Json::Text(*slot.Field));
        if (!stored.empty()) {
            set(*slot.Field, folder / FileNameOf(stored));
        }
    }
    return journal;
}

std::string StoredLiveName(const PckRepairTransactionJournal& journal) {
    return BoundForMessage(Json::Text(journal.livePckPath));
}

}  // namespace

PckRecovery::PckRecovery(PckVerifier& verifier) : verifier_(verifier) {}

bool PckRecovery::IsTransactionWorkingFile(std::string_view fileName) {
    const std::string name = ToUpperInvariant(fileName);
    const auto contains = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
    const bool tmpArchive = name.ends_with(".TMP.PCK") || name.ends_with(".TMP.PKX");
    return name.ends_with(".PCK.NEW") || name.ends_with(".PKX.NEW") || name.ends_with(".PCK.OLD") ||
           name.ends_with(".PKX.OLD") || (contains(".TMP.NEW") && (contains(".PCK.") || contains(".PKX."))) ||
           (contains(".STAGE.") && tmpArchive) || (contains(".BAK.") && tmpArchive);
}

bool PckRecovery::BelongsToArchive(std::string_view fileName, const fs::path& archivePath) {
    const std::string name = ToUpperInvariant(fileName);
    const std::string pck = ToUpperInvariant(archivePath.filename().string());
    const std::string pkx = ToUpperInvariant(PckPathUtils::GetPkxPath(archivePath).filename().string());
    const std::string stem = ToUpperInvariant(archivePath.stem().string());
    if (name.starts_with(pck + ".") || name.starts_with(pkx + ".")) {
        return true;
    }
    return name.starts_with(stem + ".") &&
           (name.find(".STAGE.") != std::string::npos || name.find(".BAK.") != std::string::npos);
}

void PckRecovery::CleanupOrphanedTransactionFilesForArchive(const PckWorkingPaths& paths,
                                                            const PathSetIgnoringCase& keep) {
    const fs::path& live = paths.LivePck;
    const fs::path folder = live.parent_path();
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return;
    }
    std::vector<fs::path> candidates;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (item.is_regular_file(error) && IsTransactionWorkingFile(name) && BelongsToArchive(name, live) &&
            !keep.Contains(item.path())) {
            candidates.push_back(item.path());
        }
    }
    // A parked .pkx belongs to the parked .pck: while that one is kept, the pair stays whole.
    const bool pckParked = !Exists(live) && Exists(paths.BackupPck);
    const std::string parkedPkx = paths.BackupPkx.filename().string();
    int deleted = 0;
    for (const fs::path& path : candidates) {
        try {
            if (ToUpperInvariant(path.extension().string()) == ".OLD") {
                // A backup whose live file is missing is the only copy of it.
                if ((pckParked && SameName(path.filename().string(), parkedPkx)) ||
                    !Journals::DeleteBackupUnlessOnlyCopy(path, path.parent_path() / path.stem())) {
                    Logger::Warning("Kept PCK backup because its live file is missing: " + path.string());
                    continue;
                }
            } else {
                Platform::RemoveFile(path);
            }
            ++deleted;
            Logger::Debug("Deleted orphaned PCK transaction file: " + path.string());
        } catch (const std::exception& failure) {
            Logger::Warning(fmt::format("Failed to delete orphaned PCK transaction file {}: {}",
                                        path.string(), failure.what()));
        }
    }
    if (deleted > 0) {
        Logger::Info(fmt::format("Deleted orphaned PCK transaction files: {}", deleted));
    }
}

void PckRecovery::RecoverPendingTransaction(const PckWorkingPaths& paths, std::stop_token token) {
    ThrowIfStopRequested(token);
    // An append stopped after the library finished it but before its journal went reads as the new
    // archive, yet the next writer would undo it. Settled here, a verification that follows sees
    // what every later writer will see.
    RecoverInPlaceTransaction(paths, token);
    const fs::path& live = paths.LivePck;
    const fs::path& journalPath = paths.RepairJournal;
    if (!Exists(journalPath)) {
        CleanupOrphanedTransactionFilesForArchive(paths, {});
        return;
    }
    const PckRepairTransactionJournal stored = Journals::LoadRepairJournal(journalPath);
    bool changed = false;
    std::optional<PckRepairTransactionJournal> own = OwnJournal(stored, paths, changed);
    if (!own) {
        // Acting on it would move or delete files of an archive this journal does not describe.
        // Its own working files are left alone; a backup there is never deleted while it is the
        // only copy of its archive.
        Logger::Warning(
            fmt::format("Discarding PCK transaction journal that names another archive: {} (names {})",
                        journalPath.string(), StoredLiveName(stored)));
        Platform::RemoveFile(journalPath);
        CleanupOrphanedTransactionFilesForArchive(paths, {});
        return;
    }
    PckRepairTransactionJournal journal = std::move(*own);
    changed |= Journals::MigrateLegacyJournalPaths(journal);
    if (changed) {
        Journals::SaveRepairJournal(journal);
    }

    PathSetIgnoringCase keep;
    Journals::AddKeptWorkingPaths(journal, keep);
    CleanupOrphanedTransactionFilesForArchive(paths, keep);

    Logger::Warning(fmt::format("Recovering pending PCK transaction for {} (state={})",
                                paths.Archive.string(), BoundForMessage(Json::Text(journal.state))));
    const RepairTransactionState state = journal.State();
    const fs::path stagedPck = PathOf(journal.stagedPckPath);
    const fs::path stagedPkx = PathOf(journal.stagedPkxPath);
    if (state == RepairTransactionState::StagedReady || state == RepairTransactionState::Staging) {
        journal.stagedHasPkx = Exists(stagedPkx);
        try {
            verifier_.ValidateWrittenArchive(stagedPck, token);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& failure) {
            Logger::Warning("Pending PCK working archive is not valid and will be cleaned: " +
                            std::string(failure.what()));
            Journals::CleanupRepairTransaction(journal);
            return;
        }
        if (state == RepairTransactionState::Staging) {
            Logger::Info("Pending PCK working archive is incomplete and will be kept for local reuse: " +
                         stagedPck.string());
            return;
        }
        try {
            Journals::PromoteStagedArchive(journal);
        } catch (const std::exception&) {
            // The record follows the last state saved; a promotion that stopped half-way is rolled
            // back whole (the backups are not deleted while they are the only copy). When even that
            // fails, the journal stays for the next recovery.
            try {
                Journals::CleanupRepairTransaction(journal);
            } catch (const std::exception& cleanup) {
                Logger::Warning("PCK transaction clean-up after a failed promotion failed: " +
                                std::string(cleanup.what()));
            }
            throw;
        }
        return;
    }
    const fs::path livePkx = PathOf(journal.livePkxPath);
    if (state == RepairTransactionState::Promoted && Exists(live) &&
        (!journal.stagedHasPkx || Exists(livePkx))) {
        Journals::CleanupRepairTransaction(journal);
        return;
    }
    Journals::RollbackRepairTransaction(journal);
    Journals::CleanupRepairTransaction(journal);
}

void PckRecovery::RecoverInPlaceTransaction(const PckWorkingPaths& paths, std::stop_token token) {
    ThrowIfStopRequested(token);
    const fs::path& live = paths.LivePck;
    const fs::path& journalPath = paths.InPlaceJournal;
    const fs::path& backupPath = paths.InPlaceBackup;
    if (!Exists(journalPath)) {
        // The backup is written before its journal and deleted after it: alone, it belongs to an
        // append that stopped before its journal stood, or after it was done with, and nothing
        // is left to restore from it.
        if (Exists(backupPath)) {
            Platform::RemoveFile(backupPath);
            Logger::Debug("Deleted orphaned PCK transaction file: " + backupPath.string());
        }
        return;
    }
    const auto discard = [&] {
        Platform::RemoveFile(journalPath);
        Platform::RemoveFile(backupPath);
    };
    InPlaceJournal journal;
    try {
        journal = Journals::ReadInPlaceJournal(journalPath);
    } catch (const std::exception& failure) {
        Logger::Warning("In-place PCK journal unreadable, discarding (" + BoundForMessage(failure.what()) +
                        ")");
        discard();
        return;
    }
    const fs::path& livePkx = paths.LivePkx;
    // The stored paths must be this archive's own names; the files acted on are the derived ones.
    const auto names = [](const std::optional<std::string>& stored, const fs::path& expected) {
        return !stored || stored->empty() || SameName(FileNameOf(*stored), expected.filename().string());
    };
    if (!journal.TargetPath.empty() &&
        (!names(journal.TargetPath, live) || !names(journal.PkxPath, livePkx) ||
         !names(journal.MetadataBackupPath, backupPath))) {
        Logger::Warning(fmt::format("In-place PCK journal names another archive, discarding: {} (names {})",
                                    journalPath.string(), BoundForMessage(journal.TargetPath)));
        discard();
        return;
    }
    const bool restorable = journal.SafeHeader && journal.SafeHeader->size() >= 12 &&
                            journal.OriginalLength >= 12 && !journal.TargetPath.empty() && Exists(live);
    if (!restorable) {
        discard();
        return;
    }
    try {
        Logger::Warning(fmt::format("Recovering interrupted in-place PCK append, reverting: {} (split={})",
                                    live.string(), journal.HasPkx ? "True" : "False"));
        Journals::RevertInPlaceAppend(live, *journal.SafeHeader, journal.OriginalLength, journal.HasPkx,
                                      livePkx, journal.PkxOriginalLength, journal.MetadataOffset, backupPath);
        discard();
    } catch (const std::exception& failure) {
        Logger::Error(fmt::format("In-place PCK recovery FAILED, keeping journal+backup for retry: {} ({})",
                                  live.string(), failure.what()));
    }
}

void PckRecovery::SettleInPlaceJournalBeforeReplacing(const PckWorkingPaths& paths, std::stop_token token) {
    // An in-place journal describes the live files as they were before an append. Left beside a
    // replaced archive, a later recovery would "revert" the new archive with it into corruption.
    // The recovery that each writer runs just before has tried to undo it; one still standing
    // could not be undone.
    ThrowIfStopRequested(token);
    const fs::path& journal = paths.InPlaceJournal;
    if (Exists(journal)) {
        throw IoError("An interrupted in-place change of " + paths.LivePck.string() +
                          " could not be undone; the archive is not replaced while its journal stands: " +
                          journal.string(),
                      nullptr, 0, journal);
    }
    // An append of the library's own that stopped part-way left its undo record beside the live
    // archive, applied at the archive's next opening. It must be applied now, to the archive it
    // was made for: once a new archive stands at the live name, it would cut that one to the old
    // length and write the old head over it.
    CallArchiveLibrary([&] { Quenda::Data::Pck::PckSaveRecovery::Settle(paths.LivePck); });
    Journals::RemoveStoppedJournalWrites(paths.LivePck);
}

void PckRecovery::MigrateLegacyTransactionFiles(const fs::path& gameFolder) {
    std::error_code error;
    if (gameFolder.empty() || !fs::is_directory(gameFolder, error)) {
        return;
    }
    constexpr std::string_view suffix = PckWorkingPaths::RepairJournalSuffix;
    std::vector<fs::path> journals;
    for (const auto& item : fs::recursive_directory_iterator(gameFolder)) {
        const std::string name = item.path().filename().string();
        if (item.is_regular_file(error) && name.size() > suffix.size() &&
            SameName(std::string_view(name).substr(name.size() - suffix.size()), suffix)) {
            journals.push_back(item.path());
        }
    }
    for (const fs::path& journalPath : journals) {
        try {
            const std::string name = journalPath.filename().string();
            const PckWorkingPaths paths =
                PckWorkingPaths::For(journalPath.parent_path() / name.substr(0, name.size() - suffix.size()));
            const fs::path& live = paths.LivePck;
            bool changed = false;
            const PckRepairTransactionJournal stored = Journals::LoadRepairJournal(journalPath);
            std::optional<PckRepairTransactionJournal> journal = OwnJournal(stored, paths, changed);
            if (!journal) {
                throw InvalidDataError("The journal names another archive: " + StoredLiveName(stored));
            }
            if (Journals::MigrateLegacyJournalPaths(*journal)) {
                Journals::SaveRepairJournal(*journal);
                Logger::Info("PCK transaction file names migrated: " + live.string());
            }
        } catch (const std::exception& failure) {
            Logger::Warning(fmt::format("Failed to migrate PCK transaction file names: {} ({})",
                                        journalPath.string(), failure.what()));
        }
    }
}

}  // namespace QuendaLauncher
