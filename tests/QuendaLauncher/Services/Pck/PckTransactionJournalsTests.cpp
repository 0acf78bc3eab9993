/*
 * These tests drive two journal formats that let an interrupted change to a .pck/.pkx pair be
 * undone. A repair transaction builds a staged pair beside the live one, parks the live pair under
 * backup names and moves the staged pair in; its journal records how far that got, so rollback and
 * clean-up can restore the previous pair. An in-place append instead records the old header,
 * lengths and metadata region, and a revert writes them back. Each test works on small real files
 * in its own temporary folder and judges the outcome by file contents and directory listings.
 * Scoped file faults make a chosen move or delete fail, and the block around each one ends before
 * recovery is exercised.
 */
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Journals = PckTransactionJournals;
using Platform::FileOperation;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

std::string Text(const Json::String& value) {
    return std::string(Json::Text(value));
}

// A container folder with a live pair and a complete staged pair.
struct Transaction {
    // Declared first because the two paths below are built from it; members are initialised in
    // declaration order, so moving it down would use an unconstructed folder. It is also destroyed
    // last.
    TempDirectory folder;
    fs::path live = folder / "interfaces.pck";
    fs::path livePkx = folder / "interfaces.pkx";
    PckRepairTransactionJournal journal;

    explicit Transaction(bool livePkxExists = true, bool stagedPkx = true) {
        WriteText(live, "old pck");
        if (livePkxExists) {
            WriteText(livePkx, "old pkx");
        }
        // The live files have to exist by now: the journal notes which of them were present
        // (hadLivePck, hadLivePkx), and later steps depend on that. Creating it earlier would
        // describe an archive without a previous version.
        journal = Journals::CreateRepairJournal(PckWorkingPaths::For(live));
        WriteText(Text(journal.stagedPckPath), "new pck");
        if (stagedPkx) {
            WriteText(Text(journal.stagedPkxPath), "new pkx");
        }
        // The fixture writes the staged files itself, so it also has to record whether a staged
        // .pkx belongs to them before the state is saved as ready.
        journal.stagedHasPkx = stagedPkx;
        journal.SetState(RepairTransactionState::StagedReady);
        Journals::SaveRepairJournal(journal);
    }

    fs::path Path(const Json::String& field) const { return fs::path(Text(field)); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder.Path())) {
            names.push_back(item.path().filename().string());
        }
        // Directory iteration order is unspecified, so the names are sorted to compare with
        // literal lists. The order is by byte: "interfaces.pck" precedes "interfaces.pkx", and a
        // longer name follows its own prefix.
        std::sort(names.begin(), names.end());
        return names;
    }
    // What recovery does with a journal left in state "backed-up".
    void RecoverFromBackups() {
        // Reloads the journal from disk instead of using the in-memory one, because a restarted
        // process would have only the saved state to go by.
        const auto saved = Journals::LoadRepairJournal(PckTransactionJournals::RepairJournalPath(journal));
        // A fatal assertion returns from this helper only, so the calling test carries on to its
        // own checks without a rollback having run.
        ASSERT_EQ(saved.State(), RepairTransactionState::BackedUp);
        // Rollback comes before clean-up: it puts the backups back under the live names, after
        // which clean-up can drop the remaining working files and the journal.
        Journals::RollbackRepairTransaction(saved);
        Journals::CleanupRepairTransaction(saved);
    }
};

TEST(PckRepairTransaction, PromotionSwapsThePairsAndLeavesNoWorkingFiles) {
    for (const bool stagedPkx : {true, false}) {
        Transaction t(/*livePkxExists=*/true, stagedPkx);
        // A stale file under the backup name must neither block the parking of the live .pck nor
        // survive the promotion; the listings below would show it.
        WriteText(t.Path(t.journal.backupPckPath), "left over");
        Journals::PromoteStagedArchive(t.journal);
        EXPECT_EQ(ReadText(t.live), "new pck");
        if (stagedPkx) {
            EXPECT_EQ(ReadText(t.livePkx), "new pkx");
            EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck", "interfaces.pkx"}));
        } else {
            // The previous .pkx has to go as well, although nothing replaces it. Left behind, it
            // would sit beside a .pck it does not belong to.
            EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck"}));
        }
        // Checked on the in-memory journal, since the listing above shows that the saved one has
        // already been removed.
        EXPECT_EQ(t.journal.State(), RepairTransactionState::Promoted);
    }
}

TEST(PckRepairTransaction, PromotionOfAnUnsplitArchiveRemovesAStrayOverflowFile) {
    Transaction t(/*livePkxExists=*/false, /*stagedPkx=*/false);
    EXPECT_FALSE(t.journal.hadLivePkx);
    // The path is filled in even though no .pkx existed when the journal was created, which gives
    // the promotion a name under which to look for a stray file.
    EXPECT_EQ(Text(t.journal.livePkxPath), t.livePkx.string());
    // Written after the journal was created, so hadLivePkx stays false and the file counts as a
    // stray, not as part of the previous archive.
    WriteText(t.livePkx, "stray");
    Journals::PromoteStagedArchive(t.journal);
    EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck"}));
}

// The journal says "backed-up" before the first live file moves, so a stop at any move of the
// promotion is rolled back from the backups and the previous archive survives whole.
TEST(PckRepairTransaction, AStopAtAnyMoveOfThePromotionKeepsThePreviousArchive) {
    // A full pair takes four moves: live .pkx out, live .pck out, staged .pkx in, staged .pck in.
    // With stopAt 3, both live files are already parked and the third move throws, so the live
    // names are empty when recovery starts.
    for (int stopAt = 1; stopAt <= 4; ++stopAt) {
        Transaction t;
        int moves = 0;
        std::string stateAtFirstMove;
        {
            // The callback runs before each file operation; a non-zero errno makes that operation
            // fail, and 0 lets it go ahead.
            Platform::ScopedFileFault fault([&](FileOperation operation, const fs::path& target) {
                // Moves of archive files only; the journal's own rename is not one of them.
                if (operation != FileOperation::Move || target.extension() == ".json") {
                    return 0;
                }
                // Counting and the state check share this line: on the first archive move the
                // journal is read back from disk, which shows what a process killed at that
                // instant would leave behind.
                if (++moves == 1) {
                    stateAtFirstMove =
                        Text(Journals::LoadRepairJournal(PckTransactionJournals::RepairJournalPath(t.journal))
                                 .state);
                }
                return moves == stopAt ? EIO : 0;
            });
            EXPECT_THROW(Journals::PromoteStagedArchive(t.journal), IoError) << stopAt;
        }
        EXPECT_EQ(stateAtFirstMove, "backed-up");
        t.RecoverFromBackups();
        EXPECT_EQ(ReadText(t.live), "old pck") << stopAt;
        EXPECT_EQ(ReadText(t.livePkx), "old pkx") << stopAt;
        EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck", "interfaces.pkx"})) << stopAt;
    }
}

// A journal of an older build could say "staged-ready" while the live pair already sat under the
// backup names. Neither the clean-up after a failed validation nor a new promotion may delete
// those backups: they are the previous archive's only copy.
TEST(PckRepairTransaction, ABackupWhoseLiveFileIsMissingIsNeverDeleted) {
    const auto parkLivePair = [](Transaction& t) {
        // Parking by plain rename bypasses the journal, so it still says "staged-ready" while the
        // only copy of the old pair lies under the backup names.
        fs::rename(t.live, t.Path(t.journal.backupPckPath));
        fs::rename(t.livePkx, t.Path(t.journal.backupPkxPath));
        fs::remove(t.Path(t.journal.stagedPckPath));  // the staged archive is unusable as well
    };
    {
        Transaction t;
        parkLivePair(t);
        // Clean-up has to notice that the live names are empty and move the backups back before it
        // removes working files. The listing then holds just the pair: the staged .pkx and the
        // journal are gone too.
        Journals::CleanupRepairTransaction(t.journal);
        EXPECT_EQ(ReadText(t.live), "old pck");
        EXPECT_EQ(ReadText(t.livePkx), "old pkx");
        EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck", "interfaces.pkx"}));
    }
    {
        Transaction t;
        parkLivePair(t);
        // The staged .pck is missing, so the promotion cannot finish; what matters is that both
        // backups are still intact after it throws.
        EXPECT_ANY_THROW(Journals::PromoteStagedArchive(t.journal));
        EXPECT_EQ(ReadText(t.Path(t.journal.backupPckPath)), "old pck");
        EXPECT_EQ(ReadText(t.Path(t.journal.backupPkxPath)), "old pkx");
        // This also requires that the failed promotion had already saved "backed-up", because the
        // helper asserts that state before rolling back.
        t.RecoverFromBackups();
        EXPECT_EQ(ReadText(t.live), "old pck");
        EXPECT_EQ(ReadText(t.livePkx), "old pkx");
        EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck", "interfaces.pkx"}));
    }
    // A later transaction that found the live pair already parked (so it had no live files of
    // its own) and then failed leaves the parked pair alone.
    for (const bool promote : {false, true}) {
        Transaction t;
        parkLivePair(t);
        // Built from the same live path, so it has the same backup names as the first journal, but
        // the live files are absent now and hadLivePck comes out false. The parked files are
        // therefore not this transaction's own backups.
        auto later = Journals::CreateRepairJournal(PckWorkingPaths::For(t.live));
        ASSERT_FALSE(later.hadLivePck);
        later.stagedHasPkx = true;
        later.SetState(RepairTransactionState::StagedReady);
        Journals::SaveRepairJournal(later);
        if (promote) {
            EXPECT_ANY_THROW(Journals::PromoteStagedArchive(later));
        }
        // Run once straight from "staged-ready" and once after a failed promotion; on neither path
        // may clean-up treat the parked pair as disposable.
        Journals::CleanupRepairTransaction(later);
        EXPECT_EQ(ReadText(t.Path(later.backupPckPath)), "old pck") << promote;
        EXPECT_EQ(ReadText(t.Path(later.backupPkxPath)), "old pkx") << promote;
    }
}

// The writer whose promotion failed cleans up at once; whatever the promotion got through, that
// clean-up (and a recovery after a clean-up that failed in turn) ends with the previous archive
// whole at the live names, never with a .pck of one archive beside the .pkx of the other.
TEST(PckRepairTransaction, CleanupAfterAFailedPromotionKeepsThePreviousArchiveWhole) {
    // One way for a promotion to fail, plus an optional second failure in the clean-up that
    // follows. failingMove counts archive moves only, so its meaning shifts with livePkx: without
    // a live .pkx there is one move fewer, and the staged .pck goes in as move 3 instead of 4.
    struct Case {
        const char* name;
        bool livePkx;
        int failingMove;  // the n-th move of an archive file fails (0: none)
        bool promotedSaveFails;
        bool cleanupRemoveFails;  // the clean-up cannot delete the backup .pkx
    };
    const Case cases[] = {
        {"parking the live .pkx", true, 1, false, false},
        {"parking the live .pck", true, 2, false, false},
        {"moving the staged .pkx in", true, 3, false, false},
        {"moving the staged .pck in", true, 4, false, false},
        {"moving the staged .pck in, no previous .pkx", false, 3, false, false},
        {"saving \"promoted\", then a failed clean-up", true, 0, true, true},
    };
    for (const Case& c : cases) {
        Transaction t(c.livePkx);
        const fs::path backupPkx = t.Path(t.journal.backupPkxPath);
        int moves = 0;
        {
            Platform::ScopedFileFault fault([&](FileOperation operation, const fs::path& target) {
                if (operation != FileOperation::Move) {
                    return 0;
                }
                if (target.extension() == ".json") {
                    // While the rename of a new journal is being checked, the target still holds
                    // the old one. If that reads "backed-up", the save in progress is the one for
                    // "promoted"; if it reads "staged-ready", it is the earlier save, which has to
                    // succeed for the case to get that far.
                    const bool savingPromoted =
                        ReadText(PckTransactionJournals::RepairJournalPath(t.journal)).find("backed-up") !=
                        std::string::npos;
                    return c.promotedSaveFails && savingPromoted ? ENOSPC : 0;
                }
                // The counter goes up for each archive move, and failingMove 0 never matches
                // because the first count is 1.
                return ++moves == c.failingMove ? EIO : 0;
            });
            EXPECT_THROW(Journals::PromoteStagedArchive(t.journal), IoError) << c.name;
        }
        {
            // A second, separate fault: only deleting the backup .pkx is refused, so the rest of
            // the clean-up runs normally and can stop halfway through its work.
            Platform::ScopedFileFault fault([&](FileOperation operation, const fs::path& target) {
                return c.cleanupRemoveFails && operation == FileOperation::Remove && target == backupPkx
                           ? EACCES
                           : 0;
            });
            // The project's own error type is tolerated here; any other exception still fails the
            // test.
            try {
                Journals::CleanupRepairTransaction(t.journal);
            } catch (const LauncherError&) {
                // Recovery below acts on the journal the failed clean-up left.
            }
        }
        // A journal that is still present means the clean-up did not finish, and the next start
        // would find it. The helper then insists that it says "backed-up", the state from which a
        // rollback is possible.
        if (fs::exists(PckTransactionJournals::RepairJournalPath(t.journal))) {
            t.RecoverFromBackups();
        }
        EXPECT_EQ(ReadText(t.live), "old pck") << c.name;
        const std::vector<std::string> pair =
            c.livePkx ? std::vector<std::string>{"interfaces.pck", "interfaces.pkx"}
                      : std::vector<std::string>{"interfaces.pck"};
        // The exact listing matters as much as the contents: without a previous .pkx, a leftover
        // new one would form a mixed pair.
        EXPECT_EQ(t.Files(), pair) << c.name;
        if (c.livePkx) {
            EXPECT_EQ(ReadText(t.livePkx), "old pkx") << c.name;
        }
    }
}

TEST(PckRepairTransaction, RollbackDeletesALiveFileOnlyWhenItsBackupReplacesIt) {
    {
        // Stopped before anything moved: no backups, the live pair is the previous archive.
        Transaction t;
        t.journal.SetState(RepairTransactionState::BackedUp);
        // With no backups on disk, rollback must leave the live pair alone; deleting it first
        // would destroy the only copy of the previous archive.
        Journals::RollbackRepairTransaction(t.journal);
        EXPECT_EQ(ReadText(t.live), "old pck");
        EXPECT_EQ(ReadText(t.livePkx), "old pkx");
    }
    {
        // The new pair went live; the previous one is under the backup names.
        Transaction t;
        // The four renames reproduce a finished promotion by hand. The journal in memory still
        // says StagedReady, and rollback has to restore the old pair all the same.
        fs::rename(t.live, t.Path(t.journal.backupPckPath));
        fs::rename(t.livePkx, t.Path(t.journal.backupPkxPath));
        fs::rename(t.Path(t.journal.stagedPckPath), t.live);
        fs::rename(t.Path(t.journal.stagedPkxPath), t.livePkx);
        Journals::RollbackRepairTransaction(t.journal);
        EXPECT_EQ(ReadText(t.live), "old pck");
        EXPECT_EQ(ReadText(t.livePkx), "old pkx");
    }
    {
        // The previous archive had no overflow file: the new pair's one goes with it.
        Transaction t(/*livePkxExists=*/false);
        // Only the .pck has a backup here, since the previous archive consisted of that file
        // alone; both staged files then go live.
        fs::rename(t.live, t.Path(t.journal.backupPckPath));
        fs::rename(t.Path(t.journal.stagedPckPath), t.live);
        fs::rename(t.Path(t.journal.stagedPkxPath), t.livePkx);
        Journals::RollbackRepairTransaction(t.journal);
        EXPECT_EQ(ReadText(t.live), "old pck");
        // There is no backup to replace this file, yet it must disappear: it belongs to the new
        // archive and would otherwise stand beside the restored old .pck.
        EXPECT_FALSE(fs::exists(t.livePkx));
    }
}

TEST(PckRepairTransaction, AFailedJournalSaveLeavesThePreviousJournalWhole) {
    Transaction t;
    const std::string before = ReadText(PckTransactionJournals::RepairJournalPath(t.journal));
    t.journal.SetState(RepairTransactionState::BackedUp);
    {
        // Fails the rename that puts a new journal in place, as a full disk might. The old file
        // can survive this only if the new text is written elsewhere first and then moved over it.
        Platform::ScopedFileFault fault([](FileOperation operation, const fs::path& target) {
            return operation == FileOperation::Move && target.extension() == ".json" ? ENOSPC : 0;
        });
        EXPECT_THROW(Journals::SaveRepairJournal(t.journal), IoError);
    }
    EXPECT_EQ(ReadText(PckTransactionJournals::RepairJournalPath(t.journal)), before);
    EXPECT_EQ(Journals::LoadRepairJournal(PckTransactionJournals::RepairJournalPath(t.journal)).State(),
              RepairTransactionState::StagedReady);
    // The full listing also shows that the failed save left no temporary file behind, and that
    // both staged files are untouched.
    EXPECT_EQ(t.Files(), (std::vector<std::string>{"interfaces.pck", "interfaces.pck.new",
                                                   "interfaces.pck.repairtx.json", "interfaces.pkx",
                                                   "interfaces.pkx.new"}));
}

// Matching takes in the archive name and the ".tmp." part, and ignores case: the upper-case
// INTERFACES.PCK name is removed, while surfaces.pck's temporary stays because it belongs to
// another archive. Of the six extra files, three survive.
TEST(PckRepairTransaction, CleanupRemovesStageTemporariesOfThisArchiveOnly) {
    Transaction t;
    // The undo record of an append into the stage goes with the stage; the live archive's own
    // record stays for the archive's next opening.
    for (const char* name :
         {"interfaces.pck.1a2b.tmp.new", "INTERFACES.PCK.x.TMP.pkx", "surfaces.pck.1a2b.tmp.new",
          "interfaces.pck.keep", "interfaces.pck.new.append.bak", "interfaces.pck.append.bak"}) {
        WriteText(t.folder / name, "x");
    }
    Journals::CleanupRepairTransaction(t.journal);
    EXPECT_EQ(t.Files(),
              (std::vector<std::string>{"interfaces.pck", "interfaces.pck.append.bak", "interfaces.pck.keep",
                                        "interfaces.pkx", "surfaces.pck.1a2b.tmp.new"}));
}

TEST(PckRepairTransaction, LegacyPathsMoveToTheCurrentNamesWithoutOverwriting) {
    Transaction t(true, false);
    // Frees the current staging name so that the legacy staged file can move there. The backup
    // name is occupied further down instead, which covers the opposite case.
    fs::remove(t.Path(t.journal.stagedPckPath));
    const fs::path legacyStaged = t.folder / "interfaces.pck.staging";
    const fs::path legacyBackup = t.folder / "interfaces.pck.backup";
    WriteText(legacyStaged, "staged");
    WriteText(legacyBackup, "legacy backup");
    WriteText(t.Path(t.journal.backupPckPath), "already there");
    t.journal.stagedPckPath = legacyStaged.string();
    t.journal.backupPckPath = legacyBackup.string();
    // A wrong .pkx path; migration is expected to derive it again from the live .pck instead of
    // keeping the stored value.
    t.journal.livePkxPath = (t.folder / "other.pkx").string();

    // True means the journal was changed. The staged file is renamed to ".new", but for the backup
    // only the recorded path changes, because ".old" already exists and must not be overwritten.
    EXPECT_TRUE(Journals::MigrateLegacyJournalPaths(t.journal));
    EXPECT_EQ(Text(t.journal.livePkxPath), t.livePkx.string());
    EXPECT_EQ(Text(t.journal.stagedPckPath), t.live.string() + ".new");
    EXPECT_EQ(ReadText(t.live.string() + ".new"), "staged");
    EXPECT_EQ(Text(t.journal.backupPckPath), t.live.string() + ".old");
    EXPECT_EQ(ReadText(t.live.string() + ".old"), "already there");
    EXPECT_EQ(ReadText(legacyBackup), "legacy backup");
    // A second run finds nothing left to change, so repeating the migration is harmless.
    EXPECT_FALSE(Journals::MigrateLegacyJournalPaths(t.journal));

    PathSetIgnoringCase keep;
    Journals::AddKeptWorkingPaths(t.journal, keep);
    EXPECT_EQ(keep.Size(), 4u);
    // The whole path is upper-cased for the lookup, so it matches only if the set ignores case in
    // folder names as well as in the extension.
    EXPECT_TRUE(keep.Contains(fs::path(ToUpperInvariant(t.live.string() + ".NEW"))));
}

TEST(PckRepairTransaction, StagingCopyDuplicatesTheLivePairAndReports) {
    Transaction t;
    std::vector<Quenda::Data::Pck::PckSaveProgress> reports;
    // The fixture's staged files already hold "new pck" and "new pkx", so finding the old texts
    // afterwards shows that the copy overwrites an earlier stage.
    Journals::CopyLiveArchiveToStage(t.journal, [&](const auto& value) { reports.push_back(value); }, {});
    EXPECT_EQ(ReadText(t.Path(t.journal.stagedPckPath)), "old pck");
    EXPECT_EQ(ReadText(t.Path(t.journal.stagedPkxPath)), "old pkx");
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().Phase, "Staging");
    EXPECT_EQ(reports.back().CurrentFile, "interfaces.pck");
    EXPECT_EQ(reports.back().Percent, 100);

    // An empty pair reports 100 percent; a staged overflow file of an earlier stage goes.
    Transaction empty(false);
    // Zero bytes in total leave no ratio from which to work out a percentage, so the very first
    // report has to be 100.
    WriteText(empty.live, "");
    reports.clear();
    Journals::CopyLiveArchiveToStage(empty.journal, [&](const auto& value) { reports.push_back(value); }, {});
    EXPECT_EQ(reports.front().Percent, 100);
    // The fixture had staged a .pkx, but this live archive has none. Keeping the stale one would
    // give the staged copy an overflow file the original never had.
    EXPECT_FALSE(fs::exists(empty.Path(empty.journal.stagedPkxPath)));
}

TEST(InPlaceJournal, WrittenCompactInKeyOrderAndReadBack) {
    TempDirectory folder;
    const fs::path journal = folder / "a.pck.inplacetx.json";
    const std::vector<std::uint8_t> header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The .pkx path and the values 5 and 7 are passed but must not appear in the text, because
    // hasPkx is false. The 12 header bytes become 16 Base64 characters without padding.
    Journals::WriteInPlaceJournal(journal, "/g/a.pck", 100, header, false, "/g/a.pkx", 5, 7, std::nullopt);
    EXPECT_EQ(
        ReadText(journal),
        R"({"livePckPath":"/g/a.pck","originalLength":100,"safeHeaderBase64":"AQIDBAUGBwgJCgsM","hasPkx":false})");

    // Writes over the first journal with every value set, so the read below has to return all
    // eight fields in the order they were passed.
    Journals::WriteInPlaceJournal(journal, "/g/a.pck", 100, header, true, "/g/a.pkx", 5, 7,
                                  fs::path("/g/a.bak"));
    const InPlaceJournal read = Journals::ReadInPlaceJournal(journal);
    EXPECT_EQ(read, (InPlaceJournal{"/g/a.pck", 100, header, true, "/g/a.pkx", 5, 7, "/g/a.bak"}));
    EXPECT_EQ(fs::directory_iterator(folder.Path())->path(), journal);  // no temporary left
}

TEST(InPlaceJournal, ReadingToleratesOddValuesAndRefusesBrokenFiles) {
    TempDirectory folder;
    const fs::path journal = folder / "j.json";
    // Three values of the wrong type or range: a quoted number, 1 in place of true, and a negative
    // offset. Each falls back to its absent value (-1, false and 0) instead of being converted.
    WriteText(journal, R"({"livePckPath":"/a.pck","originalLength":"12","hasPkx":1,"metadataOffset":-3})");
    const InPlaceJournal read = Journals::ReadInPlaceJournal(journal);
    EXPECT_EQ(read.OriginalLength, -1);
    EXPECT_FALSE(read.HasPkx);
    EXPECT_FALSE(read.SafeHeader);
    EXPECT_EQ(read.MetadataOffset, 0u);
    // Objects and arrays where a number, flag or header belongs read as absent too.
    WriteText(journal, R"({"livePckPath":"/a.pck","originalLength":{"n":12},"safeHeaderBase64":["AQ=="],)"
                       R"("hasPkx":[true],"pkxOriginalLength":{},"metadataOffset":[7]})");
    EXPECT_EQ(Journals::ReadInPlaceJournal(journal),
              (InPlaceJournal{"/a.pck", -1, std::nullopt, false, std::nullopt, 0, 0, std::nullopt}));
    // Nulls read as absent, unknown members are skipped, and of two equal names the later wins.
    WriteText(journal, R"({"livePckPath":null,"originalLength":null,"note":{"a":[1]},"hasPkx":true,)"
                       R"("hasPkx":false,"metadataOffset":4294967296,"pkxPath":"/a.pkx"})");
    EXPECT_EQ(Journals::ReadInPlaceJournal(journal),
              (InPlaceJournal{"", -1, std::nullopt, false, "/a.pkx", 0, 0, std::nullopt}));
    // Paths are stricter than numbers and flags: a path of the wrong type is an error, though null
    // was accepted above. A header given as a string must be valid Base64, and the top level must
    // be an object.
    for (const char* broken : {R"({"livePckPath":5})", "[1]", "null", "not json",
                               R"({"safeHeaderBase64":"@@"})", R"({"pkxPath":true})"}) {
        WriteText(journal, broken);
        EXPECT_ANY_THROW(Journals::ReadInPlaceJournal(journal)) << broken;
    }
}

TEST(InPlaceJournal, AFailedWriteLeavesThePreviousJournal) {
    TempDirectory folder;
    const fs::path journal = folder / "a.pck.inplacetx.json";
    // Length 1 here and 2 in the failing write give the two journals different texts, so the
    // comparison below can tell which one is on disk.
    Journals::WriteInPlaceJournal(journal, "/g/a.pck", 1, {}, false, {}, 0, 0, std::nullopt);
    const std::string before = ReadText(journal);
    {
        Platform::ScopedFileFault fault([](FileOperation operation, const fs::path&) {
            return operation == FileOperation::Move ? ENOSPC : 0;
        });
        EXPECT_THROW(Journals::WriteInPlaceJournal(journal, "/g/a.pck", 2, {}, false, {}, 0, 0, std::nullopt),
                     IoError);
    }
    EXPECT_EQ(ReadText(journal), before);
    // Exactly one entry in the folder: the old journal, with no temporary from the failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

TEST(InPlaceJournal, AMetadataRegionBeyondA32BitLengthIsRefused) {
    TempDirectory folder;
    const fs::path pck = folder / "a.pck";
    const fs::path backup = folder / "a.pck.inplacetx.bak";
    WriteText(pck, "HEADER-12345data");
    // The length is that of the whole .pck, so the region to back up runs from offset to length.
    struct Case {
        std::uint32_t offset;
        std::int64_t length;
    };
    // The first region is 2^31 bytes, one more than INT32_MAX; the second is 2^40 bytes. The third
    // has its offset behind the end and gives 16 - 17 = -1, which must be refused too and not wrap
    // to a huge size.
    for (const Case& c :
         {Case{12, 12 + std::int64_t{INT32_MAX} + 1}, Case{0, std::int64_t{1} << 40}, Case{17, 16}}) {
        EXPECT_THROW(Journals::BackupMetadataRegion(pck, c.offset, c.length, backup), OverflowError)
            << c.length;
    }
    // The range check has to come before the backup file is created, or a refused call would leave
    // an empty one behind.
    EXPECT_FALSE(fs::exists(backup));
}

TEST(InPlaceJournal, RevertRestoresHeaderMetadataAndLengths) {
    TempDirectory folder;
    const fs::path pck = folder / "a.pck";
    const fs::path pkx = folder / "a.pkx";
    const fs::path backup = folder / "a.pck.inplacetx.bak";
    {
        // Unsplit: header back, appended tail cut off.
        WriteText(pck, "HEADER-12345body");
        // The header must be read before the next line overwrites it, as a real append has to save
        // it before touching the file.
        const auto header = Journals::ReadSafeHeader(pck);
        WriteText(pck, "XXXXXXXXXXXXbodyappended");
        // The original length is 12 + 4 = 16 bytes and the file now has 24, so the last 8 are cut
        // off and the 12 header bytes are written back.
        Journals::RevertInPlaceAppend(pck, header, 16, false, pkx, 0, 0, std::nullopt);
        EXPECT_EQ(ReadText(pck), "HEADER-12345body");
    }
    {
        // Split: metadata region and header back, .pck length kept, .pkx shortened.
        WriteText(pck, "HEADER-12345data|META");
        WriteText(pkx, "overflow");
        const auto header = Journals::ReadSafeHeader(pck);
        // The text before "META" is 12 + 4 + 1 = 17 bytes long and the file has 21, so the backup
        // holds bytes 17 to 20.
        Journals::BackupMetadataRegion(pck, 17, 21, backup);
        EXPECT_EQ(ReadText(backup), "META");
        WriteText(pck, "XXXXXXXXXXXXdata|NEWMETA!");
        WriteText(pkx, "overflow+appended");
        Journals::RevertInPlaceAppend(pck, header, 21, true, pkx, 8, 17, backup);
        // The four saved bytes replace "NEWM" and the rest, "ETA!", stays, because the split case
        // does not cut the .pck: it remains 25 bytes long although the recorded length is 21.
        EXPECT_EQ(ReadText(pck), "HEADER-12345data|METAETA!");
        EXPECT_EQ(ReadText(pkx), "overflow");
    }
}

TEST(InPlaceJournal, RevertWritesALargeMetadataRegionBackWithoutHoldingItInMemory) {
    // A metadata region may be a few hundred megabytes; the revert runs when the disk or the
    // process is already in trouble, so it copies it back in blocks. Both files are holes.
    TempDirectory folder;
    const fs::path pck = folder / "a.pck";
    const fs::path pkx = folder / "a.pkx";
    const fs::path backup = folder / "a.pck.inplacetx.bak";
    // The region starts at 1 MiB and is 96 MiB long, three times the memory growth allowed below,
    // so loading it whole would break the limit.
    constexpr std::uint32_t offset = 1u << 20;
    constexpr std::int64_t region = 96LL << 20;
    WriteText(pck, "HEADER-12345");
    fs::resize_file(pck, offset + region);
    WriteText(backup, "");
    fs::resize_file(backup, region);
    // Differs from the header on disk, so the final check can tell that the revert really wrote
    // it.
    std::vector<std::uint8_t> header(12, 'H');
    // ru_maxrss is a high-water mark that does not fall again, and Linux reports it in KiB. It is
    // read before and after, and the difference is what the revert added to the peak.
    const auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<std::int64_t>(usage.ru_maxrss);
    };
    const std::int64_t before = peakKiB();

    // No a.pkx is created in this test, so the revert also has to cope with a missing overflow
    // file whose recorded length is 0.
    Journals::RevertInPlaceAppend(pck, header, offset + region, true, pkx, 0, offset, backup);

    // 32 << 10 KiB is 32 MiB, which leaves room for block buffers and unrelated allocations.
    EXPECT_LT(peakKiB() - before, 32 << 10) << "KiB of peak memory added by the revert";
    // The size is still 97 MiB: the region goes back into its old place and nothing is appended or
    // cut.
    EXPECT_EQ(fs::file_size(pck), static_cast<std::uintmax_t>(offset + region));
    std::string head(12, '\0');
    std::ifstream(pck, std::ios::binary).read(head.data(), 12);
    EXPECT_EQ(head, "HHHHHHHHHHHH");
}

}  // namespace
}  // namespace QuendaLauncher
