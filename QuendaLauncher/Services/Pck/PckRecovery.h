#pragma once
// Settling what interrupted archive changes left beside an archive: repair journals, in-place
// journals and orphaned working files. Every writer runs it first, so that it starts from a
// whole archive and no leftover journal can act on what it writes.

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"

namespace QuendaLauncher {

class PckRecovery {
public:
    // The verifier checks a pending stage before it is promoted.
    explicit PckRecovery(PckVerifier& verifier);

    // Undoes an interrupted append into the archive's live files, removes its orphaned working
    // files, then settles what an interrupted staged replacement of it left: finishes it, keeps a
    // valid incomplete stage for reuse, or rolls it back.
    void RecoverPendingTransaction(const PckWorkingPaths& paths, std::stop_token token);
    // Undoes an append into the live files that was interrupted, from the in-place journal.
    // A journal that cannot be acted on is discarded; a revert that fails leaves the journal for
    // the next attempt (logged, not thrown).
    void RecoverInPlaceTransaction(const PckWorkingPaths& paths, std::stop_token token);
    // Runs after RecoverPendingTransaction: fails with IoError, before anything is written, when
    // the archive's in-place journal still stands (its append could not be undone). Then settles
    // what a stopped save of the library left beside the live archive, which must not outlive it.
    void SettleInPlaceJournalBeforeReplacing(const PckWorkingPaths& paths, std::stop_token token);

    // Deletes this archive's working files (staged, backup, save temporaries) beside it that are
    // not in the keep set. A backup whose live file is missing is the only copy and stays.
    static void CleanupOrphanedTransactionFilesForArchive(const PckWorkingPaths& paths,
                                                          const PathSetIgnoringCase& keep);
    // Brings the repair journals under the game folder (all depths) to the current file names.
    static void MigrateLegacyTransactionFiles(const std::filesystem::path& gameFolder);
    // A staged, backup or temporary file name of some transaction (letter case ignored).
    static bool IsTransactionWorkingFile(std::string_view fileName);
    // Whether the file name is one of the given archive's own working names.
    static bool BelongsToArchive(std::string_view fileName, const std::filesystem::path& archivePath);

private:
    PckVerifier& verifier_;
};

}  // namespace QuendaLauncher
