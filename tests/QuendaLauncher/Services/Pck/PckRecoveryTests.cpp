/*
 * Rebuilds on disk what a stopped replacement or in-place append leaves behind, runs recovery over
 * it, and compares the folder listing and file contents with what must survive. GameFolder lays
 * out the live, staged and parked files with a repair journal, and InterruptedAppend adds the
 * journal and backup of an append. Tests start from those states, alter the files or the journal,
 * and call recovery once or twice. The outcome is told by content: the staged archive is a real
 * one whose entry reads "new", while the previous pair is usually plain text such as "old pck". A
 * listing is compared in full, so a leftover file fails a test just as a lost one does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using Journals = PckTransactionJournals;
using Platform::FileOperation;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::LogRecorder;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

using Snapshot = std::map<std::string, std::string>;

// Every file under a folder with its content, by relative path.
Snapshot Contents(const fs::path& folder) {
    Snapshot files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        // Directories are skipped, so an empty subfolder leaves no trace in a snapshot.
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), folder).string()] = ReadText(item.path());
        }
    }
    return files;
}

// The entry name is fixed because EntryOf reads it back by the same name, and the lookup of a kept
// stage asks for it as data/file.txt. Change it in all three places together.
void WriteArchive(const fs::path& path, const std::string& content) {
    Pck::PckWriter::RewriteNewArchive(path, {{"data\\file.txt", Pck::Bytes(content.begin(), content.end())}});
}

// The content of the one entry of an archive written by WriteArchive.
std::string EntryOf(const fs::path& path) {
    // Reads through an archive service of its own, not the one inside GameFolder, so the check
    // does not lean on an archive that the service under test has open.
    Pck::PckArchiveService archives;
    Pck::PckMutableArchive archive = archives.OpenArchive(path, {});
    const Pck::Bytes bytes = archives.ReadFile(archive, "data\\file.txt", {});
    archive.Dispose();
    return std::string(bytes.begin(), bytes.end());
}

// The game folder is a subfolder of the temporary root, which leaves room beside it for the moved
// or copied folder of a later test. Members are initialised in the order they are declared, and
// each path is built from the one before it, so root, folder and live must keep this order.
struct GameFolder {
    TempDirectory root;
    fs::path folder = root / "game";
    fs::path live = folder / "interfaces.pck";
    fs::path pkx = folder / "interfaces.pkx";
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};

    GameFolder() { fs::create_directories(folder); }
    fs::path operator/(const std::string& name) const { return folder / name; }

    // The previous pair stands whole at the live names.
    void ExpectPrevious(const fs::path& at, bool split, const std::string& context) const {
        // The folder is a parameter because a moved or copied game folder is checked at its new
        // place. With split false the .pkx is not looked at, so a caller that needs it gone has to
        // compare the listing as well.
        EXPECT_EQ(ReadText(at / "interfaces.pck"), "old pck") << context;
        if (split) {
            EXPECT_EQ(ReadText(at / "interfaces.pkx"), "old pkx") << context;
        }
    }

    // A transaction whose staged archive is complete, with the previous pair live. Nothing here
    // reads the previous pair, so plain bytes stand for it.
    PckRepairTransactionJournal Staged(bool livePkx = false) {
        WriteText(live, "old pck");
        if (livePkx) {
            WriteText(pkx, "old pkx");
        }
        auto journal = Journals::CreateRepairJournal(PckWorkingPaths::For(live));
        // The new archive has no .pkx even when the previous one does. Promoting it over a split
        // pair must therefore also clear the old .pkx, and the folder ends with interfaces.pck
        // alone.
        WriteArchive(folder / "interfaces.pck.new", "new");
        // Saved after the staged archive is written, so the journal on disk does not announce a
        // stage that is not there. The returned copy lets a test set another state and save it
        // over this one.
        journal.SetState(RepairTransactionState::StagedReady);
        Journals::SaveRepairJournal(journal);
        return journal;
    }
    // The same, stopped in the promotion after the live pair was parked.
    PckRepairTransactionJournal BackedUp(bool livePkx = false) {
        auto journal = Staged(livePkx);
        // The state is saved before the two renames, .pkx first and .pck second. The staged
        // archive stays at its .new name, so recovery finds both a valid new archive and the
        // parked pair, and the tests built on this check which one it picks.
        journal.SetState(RepairTransactionState::BackedUp);
        Journals::SaveRepairJournal(journal);
        if (livePkx) {
            fs::rename(pkx, folder / "interfaces.pkx.old");
        }
        fs::rename(live, folder / "interfaces.pck.old");
        return journal;
    }
};

// The two answers are independent. A journal belongs to the archive but is not a working file,
// surfaces.pck.new is a working file of another archive, and the live name itself is neither. Case
// does not matter, as the row in capitals shows, and a name without .pck or .pkx in it, such as
// interfaces.tmp.new, matches nothing.
TEST(PckRecovery, NamesOfWorkingFilesAndOfTheirArchive) {
    struct Case {
        const char* name;
        bool working;
        bool belongs;  // to game/interfaces.pck
    };
    const Case cases[] = {
        {"interfaces.pck.new", true, true},
        {"INTERFACES.PKX.OLD", true, true},
        {"interfaces.pck.5f3a.tmp.new", true, true},
        {"interfacesx.stage.tmp.pck", true, false},  // another archive's stem
        {"interfaces.1.stage.x.tmp.pkx", true, true},
        {"interfaces.1.bak.x.tmp.pck", true, true},
        {"interfaces.1.stage.pck", false, true},  // a local source of inner files, never deleted
        {"interfaces.pck.repairtx.json", false, true},
        {"interfaces.pck.inplacetx.bak", false, true},
        {"surfaces.pck.new", true, false},
        {"interfaces.pck", false, false},
        {"interfaces.tmp.new", false, false},
    };
    // Nothing is created at this path: the names are judged by their text.
    const fs::path archive = "/g/interfaces.pck";
    for (const Case& c : cases) {
        EXPECT_EQ(PckRecovery::IsTransactionWorkingFile(c.name), c.working) << c.name;
        EXPECT_EQ(PckRecovery::BelongsToArchive(c.name, archive), c.belongs) << c.name;
    }
}

TEST(PckRecovery, WithoutAJournalOrphansOfThisArchiveAreDeleted) {
    GameFolder g;
    WriteArchive(g.live, "live");
    // Three of these count as deleted orphans: the .pck.new, the .x.tmp.new, and the .pck.old,
    // whose live file exists. The surfaces file belongs to another archive, the .1.stage.pck is a
    // source of inner files, and the in-place backup is removed by a different step, so it is not
    // part of the 3 in the log line below.
    for (const char* name : {"interfaces.pck.new", "interfaces.pck.x.tmp.new", "interfaces.pck.old",
                             "surfaces.pck.new", "interfaces.1.stage.pck", "interfaces.pck.inplacetx.bak"}) {
        WriteText(g / name, "x");
    }
    // A backup whose live file is missing is the only copy of it.
    WriteText(g / "interfaces.pkx.old", "only copy");
    LogRecorder log;
    g.service.RecoverPendingTransaction(g.live, {});
    // The in-place backup goes too, with the in-place recovery that comes first: without its
    // journal it restores nothing.
    EXPECT_EQ(Testing::FileNames(g.folder),
              (std::vector<std::string>{"interfaces.1.stage.pck", "interfaces.pck", "interfaces.pkx.old",
                                        "surfaces.pck.new"}));
    EXPECT_THAT(log.StartingWith("Deleted orphaned PCK transaction files: "),
                ElementsAre("Deleted orphaned PCK transaction files: 3"));
    // Counted before the second recovery, which meets the same parked .pkx again.
    EXPECT_EQ(log.Count(LogLevel::Warning, "Kept PCK backup because its live file is missing: "), 1);

    // A file that cannot be deleted is reported and the others still go.
    WriteText(g / "interfaces.pck.new", "x");
    WriteText(g / "interfaces.pck.y.tmp.new", "x");
    // Only the delete of this one name fails; the other orphan shows that the sweep goes on after
    // a failure.
    Platform::ScopedFileFault locked([&](FileOperation operation, const fs::path& path) {
        return operation == FileOperation::Remove && path.filename() == "interfaces.pck.new" ? EBUSY : 0;
    });
    g.service.RecoverPendingTransaction(g.live, {});
    EXPECT_TRUE(fs::exists(g / "interfaces.pck.new"));
    EXPECT_FALSE(fs::exists(g / "interfaces.pck.y.tmp.new"));
    EXPECT_EQ(log.Count(LogLevel::Warning, "Failed to delete orphaned PCK transaction file "), 1);
}

// A promotion stopped after the new .pkx moved in and before the new .pck did, its journal lost:
// the parked .pkx belongs to the parked .pck, which is kept while the live .pck is missing.
TEST(PckRecovery, WithoutAJournalAParkedPairStaysWholeWhileItsLiveFileIsMissing) {
    // Judged by its own live name the parked .pkx would look replaced, since a new interfaces.pkx
    // stands there. The missing interfaces.pck has to decide for both halves, or the previous
    // archive would lose its .pkx. Without a journal the valid .new archive is not promoted
    // either: it is swept as an orphan, and the live .pck stays missing.
    GameFolder g;
    WriteText(g / "interfaces.pck.old", "old pck");
    WriteText(g / "interfaces.pkx.old", "old pkx");
    WriteText(g.pkx, "new pkx");
    WriteArchive(g / "interfaces.pck.new", "new");
    g.service.RecoverPendingTransaction(g.live, {});
    EXPECT_EQ(Testing::FileNames(g.folder),
              (std::vector<std::string>{"interfaces.pck.old", "interfaces.pkx", "interfaces.pkx.old"}));
    EXPECT_EQ(ReadText(g / "interfaces.pkx.old"), "old pkx");
}

TEST(PckRecovery, EachJournalStateEndsWithOneWholeArchive) {
    struct Case {
        const char* name;
        std::function<void(GameFolder&)> setUp;
        bool promoted;                   // the new archive is live, else the previous pair
        std::vector<std::string> files;  // what is left in the folder
    };
    const std::vector<std::string> settled = {"interfaces.pck"};
    const Case cases[] = {
        {"staged-ready, valid: promoted", [](GameFolder& g) { g.Staged(); }, true, settled},
        {"STAGED-READY in capitals, with the previous pair split",
         [](GameFolder& g) {
             // The state text is written directly because SetState takes an enum value and gives
             // no say over the spelling. Recovery must read it without regard to case; taken as
             // unknown, it would end in a rollback instead of a promotion.
             auto journal = g.Staged(/*livePkx=*/true);
             journal.state = std::string("STAGED-READY");
             Journals::SaveRepairJournal(journal);
         },
         true, settled},
        {"staged-ready, staged archive broken: cleaned",
         [](GameFolder& g) {
             // The file is spoiled after the journal has declared it ready, so recovery has to
             // check the archive itself and not trust the state. The previous pair was not moved
             // yet, so cleaning the stage is enough.
             g.Staged();
             WriteText(g / "interfaces.pck.new", "not an archive");
         },
         false, settled},
        {"backed-up, live missing: backups restored",
         [](GameFolder& g) { g.BackedUp(/*livePkx=*/true); },
         false,
         {"interfaces.pck", "interfaces.pkx"}},
        {"promoted, new pair live: clean-up only",
         [](GameFolder& g) {
             // Here the new archive is already at the live name and the previous one still at
             // .old, so the parked file is all that is left to clear.
             auto journal = g.BackedUp();
             fs::rename(g / "interfaces.pck.new", g.live);
             journal.SetState(RepairTransactionState::Promoted);
             Journals::SaveRepairJournal(journal);
         },
         true, settled},
        {"promoted with the live .pck missing: rolled back",
         [](GameFolder& g) {
             // The valid new archive is still at .new, yet the expected end is the previous one: a
             // promoted state without a live .pck is treated as a promotion that failed, not as
             // one to finish.
             auto journal = g.BackedUp();
             journal.SetState(RepairTransactionState::Promoted);
             Journals::SaveRepairJournal(journal);
         },
         false, settled},
        {"unknown state: rolled back",
         [](GameFolder& g) {
             auto journal = g.BackedUp();
             journal.state = std::string("half-way");
             Journals::SaveRepairJournal(journal);
         },
         false, settled},
    };
    for (const Case& c : cases) {
        GameFolder g;
        c.setUp(g);
        // Each case gets an orphan no journal slot names, so the listing below also fails if a
        // state's path ends without the sweep.
        WriteText(g / "interfaces.pck.z.tmp.new", "orphan");
        g.service.RecoverPendingTransaction(g.live, {});
        if (c.promoted) {
            EXPECT_EQ(EntryOf(g.live), "new") << c.name;
        } else {
            // The existence test only tells ExpectPrevious whether there is a .pkx to read. A
            // split pair that came back without its .pkx is caught by the listing check that
            // follows.
            g.ExpectPrevious(g.folder, fs::exists(g.pkx), c.name);
        }
        EXPECT_EQ(Testing::FileNames(g.folder), c.files) << c.name;
    }
}

TEST(PckRecovery, AValidIncompleteStageIsKeptForReuse) {
    GameFolder g;
    // The staged file is a whole, readable archive, but the state goes back to Staging, which says
    // it was not marked complete. Recovery may then neither promote it nor delete it, while the
    // unrelated .tmp.new file still goes.
    auto journal = g.Staged();
    journal.SetState(RepairTransactionState::Staging);
    Journals::SaveRepairJournal(journal);
    WriteText(g / "interfaces.pck.z.tmp.new", "orphan");
    LogRecorder log;
    g.service.RecoverPendingTransaction(g.live, {});
    EXPECT_EQ(Testing::FileNames(g.folder), (std::vector<std::string>{"interfaces.pck", "interfaces.pck.new",
                                                                      "interfaces.pck.repairtx.json"}));
    EXPECT_EQ(log.Count(LogLevel::Info, "Pending PCK working archive is incomplete and will be kept"), 1);
    g.ExpectPrevious(g.folder, false, "staging");
}

// A kept stage serves inner files while it is cached, is checked again at every recovery, and
// once it turns bad neither a lookup nor the next recovery trips over the cached copy.
TEST(PckRecovery, AKeptStageServesUntilItTurnsBadAndIsThenCleaned) {
    GameFolder g;
    auto journal = g.Staged();
    journal.SetState(RepairTransactionState::Staging);
    Journals::SaveRepairJournal(journal);
    const fs::path stage = g / "interfaces.pck.new";
    // Size 3 and the digest are those of "new". The live file holds the plain text "old pck" and
    // is no archive, so a hit can come only from the stage.
    const auto lookUp = [&] {
        return g.service.TryLoadInnerFileFromLocalSources(
            g.folder, g.live, "data/file.txt", 3, PckFixtures::Sha256Hex(PckFixtures::ToBytes("new")), {});
    };
    LogRecorder log;
    // The second round recovers after a lookup has already used the stage, which is when a copy
    // held open could get in the way of checking it again.
    for (int round = 0; round < 2; ++round) {
        g.service.RecoverPendingTransaction(g.live, {});
        EXPECT_EQ(lookUp(), PckFixtures::ToBytes("new")) << round;
    }
    EXPECT_EQ(log.Count(LogLevel::Info, "Pending PCK working archive is incomplete and will be kept"), 2);

    // The file changes behind the service's back. The lookup must answer with no value instead of
    // throwing or serving the earlier bytes, and the next recovery must see the damage and clean
    // the stage.
    WriteText(stage, "no longer an archive");
    EXPECT_EQ(lookUp(), std::nullopt);
    g.service.RecoverPendingTransaction(g.live, {});
    EXPECT_EQ(log.Count(LogLevel::Warning, "Pending PCK working archive is not valid and will be cleaned"),
              1);
    EXPECT_EQ(Testing::FileNames(g.folder), std::vector<std::string>{"interfaces.pck"});
    g.ExpectPrevious(g.folder, false, "cleaned");
    EXPECT_EQ(lookUp(), std::nullopt);
}

// The journal keeps the paths of the folder it was written in. After the game folder was moved
// or copied, recovery acts on the archive where it now is and never on the old place.
TEST(PckRecovery, AMovedOrCopiedGameFolderRecoversWhereItIsNow) {
    for (const bool copy : {false, true}) {
        GameFolder g;
        g.BackedUp(/*livePkx=*/true);
        const fs::path now = g.root / "moved";
        if (copy) {
            fs::copy(g.folder, now, fs::copy_options::recursive);
        } else {
            fs::rename(g.folder, now);
        }
        // After a copy the first folder still holds the journal and the parked files at exactly
        // the paths the journal stores. Recovery that followed those paths would change this
        // folder, which the comparison with the snapshot would show. After a move there is nothing
        // to record, and the later check is that the folder was not created again.
        const Snapshot before = fs::exists(g.folder) ? Contents(g.folder) : Snapshot{};
        g.service.RecoverPendingTransaction(now / "interfaces.pck", {});
        g.ExpectPrevious(now, true, copy ? "copied" : "moved");
        EXPECT_EQ(Testing::FileNames(now), (std::vector<std::string>{"interfaces.pck", "interfaces.pkx"}))
            << copy;
        if (copy) {
            EXPECT_EQ(Contents(g.folder), before);
        } else {
            EXPECT_FALSE(fs::exists(g.folder));
        }
    }
}

// A journal that names another archive is not acted on: it is discarded, and the only copy of
// this archive parked under its backup name stays.
TEST(PckRecovery, AJournalOfAnotherArchiveIsDiscardedWithoutLosingABackup) {
    struct Case {
        const char* name;
        std::function<void(const GameFolder&, PckRepairTransactionJournal&)> alter;
    };
    const Case cases[] = {
        {"names another archive",
         [](const GameFolder& g, PckRepairTransactionJournal& j) {
             // The whole journal is replaced, so each of its paths is about surfaces.pck although
             // the file lies under the journal name of interfaces.pck.
             j = Journals::CreateRepairJournal(PckWorkingPaths::For(g / "surfaces.pck"));
             j.hadLivePck = true;
         }},
        {"a working path is another archive's live file",
         [](const GameFolder& g, PckRepairTransactionJournal& j) {
             // Restoring from this slot would move the live file of surfaces.pck to the name
             // interfaces.pck.
             j.backupPckPath = (g / "surfaces.pck").string();
         }},
        {"the staged slot names the backup",
         [](const GameFolder& g, PckRepairTransactionJournal& j) {
             // Cleaning the staged slot would delete interfaces.pck.old, the only copy of this
             // archive.
             j.stagedPckPath = (g / "interfaces.pck.old").string();
         }},
    };
    for (const Case& c : cases) {
        GameFolder g;
        WriteArchive(g / "surfaces.pck", "surfaces");
        WriteText(g / "surfaces.pck.old", "surfaces backup");
        WriteText(g / "interfaces.pck.old", "only copy");
        auto journal = Journals::CreateRepairJournal(PckWorkingPaths::For(g.live));
        c.alter(g, journal);
        // Set after the alteration, because the first case replaces the journal and would drop a
        // state set earlier.
        journal.SetState(RepairTransactionState::BackedUp);
        // Written as text to a chosen name. SaveRepairJournal is given nothing but the journal, so
        // where it saves depends on the paths inside, which these cases have changed.
        WriteText(g / "interfaces.pck.repairtx.json", P2PJsonContext::Serialize(journal));
        LogRecorder warnings(LogLevel::Warning);
        g.service.RecoverPendingTransaction(g.live, {});
        EXPECT_EQ(warnings.Count(LogLevel::Warning,
                                 "Discarding PCK transaction journal that names another archive: "),
                  1)
            << c.name;
        // No interfaces.pck appears: with the journal discarded, the backup is neither restored
        // nor deleted. The backup of surfaces.pck stays too, although its live file exists,
        // because this recovery is for interfaces.pck.
        EXPECT_EQ(Testing::FileNames(g.folder),
                  (std::vector<std::string>{"interfaces.pck.old", "surfaces.pck", "surfaces.pck.old"}))
            << c.name;
        EXPECT_EQ(ReadText(g / "interfaces.pck.old"), "only copy") << c.name;
        EXPECT_EQ(EntryOf(g / "surfaces.pck"), "surfaces") << c.name;
    }
}

// Two slots that name one file cannot both be right; moving it into the first slot would
// delete what may be the only copy of the previous archive.
TEST(PckRecovery, AJournalNamingOneFileForTwoSlotsLeavesThatFileAlone) {
    GameFolder g;
    // The legacy migration test has a file of this name renamed to .new. Here the name must stay
    // as it is, so the journal has to be turned down before any such rename.
    WriteText(g / "interfaces.pck.staging", "only copy");
    auto journal = Journals::CreateRepairJournal(PckWorkingPaths::For(g.live));
    journal.hadLivePck = true;
    journal.stagedPckPath = (g / "interfaces.pck.staging").string();
    journal.backupPckPath = (g / "interfaces.pck.staging").string();
    journal.SetState(RepairTransactionState::BackedUp);
    WriteText(g / "interfaces.pck.repairtx.json", P2PJsonContext::Serialize(journal));
    LogRecorder warnings(LogLevel::Warning);
    g.service.RecoverPendingTransaction(g.live, {});
    EXPECT_EQ(
        warnings.Count(LogLevel::Warning, "Discarding PCK transaction journal that names another archive: "),
        1);
    EXPECT_EQ(Testing::FileNames(g.folder), (std::vector<std::string>{"interfaces.pck.staging"}));
    EXPECT_EQ(ReadText(g / "interfaces.pck.staging"), "only copy");
}

// A journal written on another system, in another folder, with names of an earlier scheme: the
// files beside the archive are settled, and the journal is saved back with this folder's paths.
TEST(PckRecovery, AJournalWithForeignPathsIsReRootedBeforeItsNamesAreMigrated) {
    GameFolder g;
    auto journal = g.Staged();
    journal.SetState(RepairTransactionState::Staging);
    // The stage gets the earlier name on the disk too, so that recovery has a real file to rename
    // to interfaces.pck.new.
    fs::rename(g / "interfaces.pck.new", g / "interfaces.stage.tmp.pck");
    // Where the backslash is not a path separator, such a string is one single file name to
    // std::filesystem. The last part has to be cut out at the backslash before it can be matched
    // with a file in this folder.
    const std::string windows = "C:\\Games\\ridazar\\";
    journal.livePckPath = windows + "interfaces.pck";
    journal.livePkxPath = windows + "interfaces.pkx";
    journal.stagedPckPath = windows + "interfaces.stage.tmp.pck";
    journal.stagedPkxPath = windows + "interfaces.pkx.new";
    journal.backupPckPath = windows + "interfaces.pck.old";
    journal.backupPkxPath = windows + "interfaces.pkx.old";
    WriteText(g / "interfaces.pck.repairtx.json", P2PJsonContext::Serialize(journal));
    g.service.RecoverPendingTransaction(g.live, {});
    EXPECT_EQ(Testing::FileNames(g.folder), (std::vector<std::string>{"interfaces.pck", "interfaces.pck.new",
                                                                      "interfaces.pck.repairtx.json"}));
    EXPECT_EQ(EntryOf(g / "interfaces.pck.new"), "new");
    const auto saved = Journals::LoadRepairJournal(g / "interfaces.pck.repairtx.json");
    EXPECT_EQ(std::string(Json::Text(saved.livePckPath)), g.live.string());
    EXPECT_EQ(std::string(Json::Text(saved.stagedPckPath)), g.live.string() + ".new");
    EXPECT_EQ(std::string(Json::Text(saved.backupPkxPath)), g.pkx.string() + ".old");
}

TEST(PckRecovery, AFailedPromotionDuringRecoveryKeepsThePreviousArchive) {
    GameFolder g;
    g.Staged(/*livePkx=*/true);
    {
        // Each move to the live name fails while the fault is in place, the one that would put the
        // previous .pck back included. The inner scope ends the fault, so the second recovery is
        // the one that can restore the pair.
        Platform::ScopedFileFault fault([&](FileOperation operation, const fs::path& path) {
            return operation == FileOperation::Move && path == g.live ? EIO : 0;
        });
        EXPECT_THROW(g.service.RecoverPendingTransaction(g.live, {}), IoError);
    }
    g.service.RecoverPendingTransaction(g.live, {});
    g.ExpectPrevious(g.folder, true, "after a failed promotion");
    EXPECT_EQ(Testing::FileNames(g.folder), (std::vector<std::string>{"interfaces.pck", "interfaces.pkx"}));
}

TEST(PckRecovery, AnUnreadableJournalFailsAndStays) {
    GameFolder g;
    WriteArchive(g.live, "live");
    // This is well-formed JSON that holds no journal. Unlike a broken in-place journal, which is
    // discarded with a warning, it makes recovery throw, and the file stays.
    WriteText(g / "interfaces.pck.repairtx.json", "null");
    EXPECT_THROW(g.service.RecoverPendingTransaction(g.live, {}), InvalidOperationError);
    EXPECT_TRUE(fs::exists(g / "interfaces.pck.repairtx.json"));
}

// An unsplit archive whose append was interrupted: the journal says what to restore.
struct InterruptedAppend {
    GameFolder g;
    fs::path journal = g / "interfaces.pck.inplacetx.json";
    fs::path backup = g / "interfaces.pck.inplacetx.bak";
    // This text is 40 bytes long and its first 12 are the header. The appended version has those
    // 12 overwritten and 21 bytes added, 61 in all, so a revert must both cut the file back to 40
    // and write the header again.
    std::string original = "HEADER-BYTES and the rest of the archive";
    std::string appended = "XXXXXXXXXXXX and the rest of the archive and an appended tail";

    // storedLive is only the path recorded inside the journal; the files themselves are in g. The
    // default of 12 covers exactly the overwritten bytes, and a shorter value records too little
    // to undo them.
    InterruptedAppend(const fs::path& storedLive, std::size_t headerLength = 12) {
        Journals::WriteInPlaceJournal(
            journal, storedLive, static_cast<std::int64_t>(original.size()),
            std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<long>(headerLength)),
            false, {}, 0, 0, std::nullopt);
        WriteText(backup, "side file");
        WriteText(g.live, appended);
    }
};

// Each row ends with the journal and the backup gone, whether or not the archive was reverted.
// What differs is the live file: 40 bytes again after a revert, or still the 61 appended ones. A
// null warning means that nothing may be logged at warning level.
TEST(PckInPlaceRecovery, RevertsOnlyWhatTheJournalCanRestore) {
    struct Case {
        const char* name;
        fs::path storedLive;  // relative to the test's root
        std::size_t headerLength;
        bool reverted;
        const char* warning;
    };
    const Case cases[] = {
        {"its own archive", "game/interfaces.pck", 12, true,
         "Recovering interrupted in-place PCK append, reverting: "},
        {"written in another folder (moved game folder)", "old place/interfaces.pck", 12, true,
         "Recovering interrupted in-place PCK append, reverting: "},
        {"written with Windows separators", "C:\\Games\\ridazar\\interfaces.pck", 12, true,
         "Recovering interrupted in-place PCK append, reverting: "},
        {"naming another archive", "game/surfaces.pck", 12, false,
         "In-place PCK journal names another archive, discarding: "},
        {"a 4-byte header", "game/interfaces.pck", 4, false, nullptr},
    };
    for (const Case& c : cases) {
        // This root is a different temporary folder from the one inside t, so no stored path
        // equals the live path. The rows that are reverted match by file name, which is what lets
        // a moved game folder recover.
        TempDirectory root;
        InterruptedAppend t(root / c.storedLive, c.headerLength);
        LogRecorder warnings(LogLevel::Warning);
        t.g.service.Recovery().RecoverInPlaceTransaction(PckWorkingPaths::For(t.g.live), {});
        EXPECT_EQ(ReadText(t.g.live), c.reverted ? t.original : t.appended) << c.name;
        EXPECT_FALSE(fs::exists(t.journal)) << c.name;
        EXPECT_FALSE(fs::exists(t.backup)) << c.name;
        if (c.warning) {
            EXPECT_THAT(warnings.Lines(), ElementsAre(HasSubstr(c.warning))) << c.name;
        } else {
            EXPECT_THAT(warnings.Lines(), testing::IsEmpty()) << c.name;
        }
    }
}

TEST(PckInPlaceRecovery, ABrokenJournalIsDiscardedAndALockedTargetKeepsIt) {
    {
        InterruptedAppend t("/elsewhere/interfaces.pck");
        // Replaces the journal the fixture wrote. With nothing readable to restore from, the
        // journal and the backup are both dropped.
        WriteText(t.journal, "{not json");
        LogRecorder warnings(LogLevel::Warning);
        t.g.service.Recovery().RecoverInPlaceTransaction(PckWorkingPaths::For(t.g.live), {});
        EXPECT_FALSE(fs::exists(t.journal));
        EXPECT_FALSE(fs::exists(t.backup));
        EXPECT_EQ(warnings.Count(LogLevel::Warning, "In-place PCK journal unreadable, discarding ("), 1);
    }
    InterruptedAppend t("/elsewhere/interfaces.pck");
    LogRecorder errors(LogLevel::Error);
    {
        Platform::ScopedFileFault locked([&](FileOperation operation, const fs::path& path) {
            return operation == FileOperation::Write && path == t.g.live ? EBUSY : 0;
        });
        // The failed write does not reach the caller as an exception; it shows in the error log
        // and in the files kept. Deleting the journal here would leave the appended archive with
        // no record of how to undo it.
        t.g.service.Recovery().RecoverInPlaceTransaction(PckWorkingPaths::For(t.g.live), {});
    }
    EXPECT_EQ(
        errors.Count(LogLevel::Error, "In-place PCK recovery FAILED, keeping journal+backup for retry: "), 1);
    EXPECT_TRUE(fs::exists(t.journal));
    EXPECT_TRUE(fs::exists(t.backup));
    EXPECT_EQ(ReadText(t.g.live), t.appended);
    // The fault ended with its scope, so the kept journal is enough for this second attempt to
    // restore the 40 bytes.
    t.g.service.Recovery().RecoverInPlaceTransaction(PckWorkingPaths::For(t.g.live), {});
    EXPECT_EQ(ReadText(t.g.live), t.original);
}

// An append writes its backup before its journal and deletes it after: a stop between the two
// leaves the backup alone, with nothing in the live files to restore.
TEST(PckInPlaceRecovery, ABackupWithoutItsJournalIsDeletedAndTheArchiveLeftAlone) {
    GameFolder g;
    WriteText(g.live, "live archive");
    WriteText(g / "interfaces.pck.inplacetx.bak", "metadata region");
    g.service.Recovery().RecoverInPlaceTransaction(PckWorkingPaths::For(g.live), {});
    // The snapshot compares names and contents together: the backup is gone and its bytes were not
    // written into the live file.
    EXPECT_EQ(Contents(g.folder), (Snapshot{{"interfaces.pck", "live archive"}}));
}

TEST(PckRecovery, LegacyFileNamesAreMigratedJournalByJournal) {
    TempDirectory root;
    // The archive lies one level below the folder given to the migration, which therefore has to
    // look into subfolders for journals.
    const fs::path sub = root / "ridazar" / "interfaces.pck";
    WriteText(sub, "live");
    auto journal = Journals::CreateRepairJournal(PckWorkingPaths::For(sub));
    const fs::path legacy = sub.parent_path() / "interfaces.pck.staging";
    WriteText(legacy, "staged");
    journal.stagedPckPath = legacy.string();
    Journals::SaveRepairJournal(journal);
    // This journal cannot be parsed. It must cost one warning and not stop the migration of the
    // other, whichever of the two is reached first.
    WriteText(root / "broken.pck.repairtx.json", "{");
    LogRecorder log;
    PckRecovery::MigrateLegacyTransactionFiles(root.Path());
    EXPECT_EQ(ReadText(sub.string() + ".new"), "staged");
    EXPECT_FALSE(fs::exists(legacy));
    // The journal is found again through its live path, which the migration leaves as it was. The
    // staged path inside must follow the renamed file, or a later recovery would look for the
    // stage under a name that is gone.
    EXPECT_EQ(
        std::string(Json::Text(
            Journals::LoadRepairJournal(PckTransactionJournals::RepairJournalPath(journal)).stagedPckPath)),
        sub.string() + ".new");
    EXPECT_EQ(log.Count(LogLevel::Info, "PCK transaction file names migrated: "), 1);
    EXPECT_EQ(log.Count(LogLevel::Warning, "Failed to migrate PCK transaction file names: "), 1);
}

}  // namespace
}  // namespace QuendaLauncher
