/*
 * Checks the on-disk journal of a repair transaction: how one is derived from the paths of a live
 * container, how it is written as JSON and how it is read back. The tests run against real files
 * in a temporary folder that is new for each test. The first three work within the process and
 * cover exact text, round trips and unusable input. The last starts a child process that saves in
 * a loop, kills it at varying moments and reads whatever journal is left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using Testing::TempDirectory;

TEST(RepairJournalFile, FreshJournalDerivesItsPathsAndWritesAllElevenProperties) {
    TempDirectory folder;
    const fs::path live = folder / "ridazar" / "configs.pck";
    Testing::WriteText(live, "pck");
    Testing::WriteText(folder / "ridazar" / "configs.pkx", "pkx");

    // The two files have to exist before this call, because hadLivePck and hadLivePkx in the
    // expected text below are true on the strength of them.
    const auto journal = PckTransactionJournals::CreateRepairJournal(PckWorkingPaths::For(live));
    const std::string base = live.string();
    const std::string pkx = (folder / "ridazar" / "configs.pkx").string();
    EXPECT_THAT(Json::Text(journal.transactionId), MatchesRegex("[0-9a-f]{32}"));
    // Comparing the whole string pins property names, their order and the lower-case state word,
    // not just the values. The transaction id differs from run to run, so it is taken from the
    // journal itself after its shape was checked.
    EXPECT_EQ(P2PJsonContext::Serialize(journal),
              R"({"transactionId":")" + *journal.transactionId + R"(","livePckPath":")" + base +
                  R"(","livePkxPath":")" + pkx + R"(","stagedPckPath":")" + base +
                  R"(.new","stagedPkxPath":")" + pkx + R"(.new","backupPckPath":")" + base +
                  R"(.old","backupPkxPath":")" + pkx +
                  R"(.old","hadLivePck":true,"hadLivePkx":true,"stagedHasPkx":false,"state":"staging"})");
    EXPECT_EQ(PckTransactionJournals::RepairJournalPath(journal), fs::path(base + ".repairtx.json"));

    // A container without a .pkx part.
    Testing::WriteText(folder / "solo.pck", "pck");
    const auto solo = PckTransactionJournals::CreateRepairJournal(PckWorkingPaths::For(folder / "solo.pck"));
    EXPECT_TRUE(solo.hadLivePck);
    EXPECT_FALSE(solo.hadLivePkx);
    // hadLivePkx is false here, so the round trip also covers a journal whose flags differ.
    EXPECT_EQ(P2PJsonContext::Deserialize<PckRepairTransactionJournal>(P2PJsonContext::Serialize(solo)),
              solo);
}

TEST(RepairJournalFile, EveryStatePersistsAndReloads) {
    TempDirectory folder;
    const fs::path live = folder / "configs.pck";
    auto journal = PckTransactionJournals::CreateRepairJournal(PckWorkingPaths::For(live));
    for (const auto state : {RepairTransactionState::Staging, RepairTransactionState::StagedReady,
                             RepairTransactionState::BackedUp, RepairTransactionState::Promoted}) {
        journal.SetState(state);
        // Flipping the flag for one state makes both of its values go through a save and a reload.
        journal.stagedHasPkx = state == RepairTransactionState::BackedUp;
        PckTransactionJournals::SaveRepairJournal(journal);
        // Each save goes over the journal of the previous state, so the reload also proves that an
        // existing file is replaced.
        const auto loaded =
            PckTransactionJournals::LoadRepairJournal(PckTransactionJournals::RepairJournalPath(journal));
        EXPECT_EQ(loaded, journal);
        EXPECT_EQ(loaded.State(), state);
        EXPECT_EQ(loaded.LivePckPath(), live);
    }
    // No temporary sibling is left behind by a completed save.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

TEST(RepairJournalFile, UnusableFilesFailWithTheirPath) {
    TempDirectory folder;
    const fs::path file = folder / "configs.pck.repairtx.json";
    // The text is valid JSON but holds no object, which is reported as InvalidOperationError with
    // the path. The two later inputs, one cut off and one with null for a bool, raise
    // InvalidDataError instead.
    Testing::WriteText(file, "null");
    try {
        PckTransactionJournals::LoadRepairJournal(file);
        FAIL() << "a null journal was loaded";
    } catch (const InvalidOperationError& failure) {
        EXPECT_EQ(std::string(failure.what()), "Invalid transaction journal: " + file.string());
    }
    Testing::WriteText(file, R"({"transactionId":"a","hadLivePck":)");
    EXPECT_THROW(PckTransactionJournals::LoadRepairJournal(file), InvalidDataError);
    Testing::WriteText(file, R"({"hadLivePck":null})");
    EXPECT_THROW(PckTransactionJournals::LoadRepairJournal(file), InvalidDataError);
}

// A process killed while it saves the journal again and again: the journal on disk is always
// one of the two complete journals it alternates between, never a torn or empty one.
TEST(RepairJournalFile, KilledWhileSavingLeavesTheOldOrTheNewJournal) {
    TempDirectory folder;
    const fs::path live = folder / "configs.pck";
    const fs::path marker = live.string() + ".started";
    const fs::path journalFile = PckWorkingPaths::For(live).RepairJournal;
    for (int round = 0; round < 12; ++round) {
        // Without this the marker of the round before would end the wait at once. The journal is
        // kept, so later rounds save over an existing one.
        fs::remove(marker);
        Testing::RunningChild child(Testing::HelperProgram("JournalWriterChild"), {live.string()});
        // Round 0 kills without any delay and still loads a journal, so the marker may appear only
        // after a first complete save.
        ASSERT_TRUE(Testing::WaitUntil([&] { return fs::exists(marker); })) << "the child never saved";
        // Spread the kills over different points of the save loop.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        child.Signal(SIGKILL);
        // Waiting for the child to end makes sure nothing is still writing when the journal is
        // read.
        const auto ended = child.Wait();
        ASSERT_EQ(ended.Signal, SIGKILL) << ended.Output;

        const auto journal = PckTransactionJournals::LoadRepairJournal(journalFile);
        const auto state = journal.State();
        ASSERT_TRUE(state == RepairTransactionState::StagedReady || state == RepairTransactionState::BackedUp)
            << journal.state.value_or("null");
        // The flag goes with the state in both journals, so a mix of the two would show up here
        // even if it parsed.
        EXPECT_EQ(journal.stagedHasPkx, state == RepairTransactionState::BackedUp);
        EXPECT_EQ(journal.LivePckPath(), live);
    }
}

}  // namespace
}  // namespace QuendaLauncher
