#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using Testing::TempDirectory;

TEST(RepairJournal, FreshJournalDerivesItsPathsAndWritesAllElevenProperties) {
    TempDirectory folder;
    const fs::path live = folder / "ridazar" / "configs.pck";
    Testing::WriteText(live, "pck");
    Testing::WriteText(folder / "ridazar" / "configs.pkx", "pkx");

    const auto journal = PckRepairTransactionJournal::Create(live);
    const std::string base = live.string();
    const std::string pkx = (folder / "ridazar" / "configs.pkx").string();
    EXPECT_THAT(Json::Text(journal.transactionId), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(P2PJsonContext::Serialize(journal),
              R"({"transactionId":")" + *journal.transactionId + R"(","livePckPath":")" + base +
                  R"(","livePkxPath":")" + pkx + R"(","stagedPckPath":")" + base +
                  R"(.new","stagedPkxPath":")" + pkx + R"(.new","backupPckPath":")" + base +
                  R"(.old","backupPkxPath":")" + pkx +
                  R"(.old","hadLivePck":true,"hadLivePkx":true,"stagedHasPkx":false,"state":"staging"})");
    EXPECT_EQ(journal.JournalPath(), fs::path(base + ".repairtx.json"));

    // A container without a .pkx part.
    Testing::WriteText(folder / "solo.pck", "pck");
    const auto solo = PckRepairTransactionJournal::Create(folder / "solo.pck");
    EXPECT_TRUE(solo.hadLivePck);
    EXPECT_FALSE(solo.hadLivePkx);
    EXPECT_EQ(P2PJsonContext::Deserialize<PckRepairTransactionJournal>(P2PJsonContext::Serialize(solo)),
              solo);
}

TEST(RepairJournal, PkxNamesOfStagedAndBackupCopies) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/g/configs.pck", "/g/configs.pkx"},
        {"/g/configs.pck.new", "/g/configs.pkx.new"},
        {"/g/configs.PCK.OLD", "/g/configs.pkx.old"},
        {"/g/configs.pck.tmp", "/g/configs.pck.pkx"},
        {"/g/noext", "/g/noext.pkx"},
    };
    for (const auto& [pck, pkx] : cases) {
        EXPECT_EQ(PkxPathFor(pck), fs::path(pkx)) << pck;
    }
}

TEST(RepairJournal, EveryStatePersistsAndReloads) {
    TempDirectory folder;
    const fs::path live = folder / "configs.pck";
    auto journal = PckRepairTransactionJournal::Create(live);
    for (const auto state : {RepairTransactionState::Staging, RepairTransactionState::StagedReady,
                             RepairTransactionState::BackedUp, RepairTransactionState::Promoted}) {
        journal.SetState(state);
        journal.stagedHasPkx = state == RepairTransactionState::BackedUp;
        journal.Save();
        const auto loaded = PckRepairTransactionJournal::Load(journal.JournalPath());
        EXPECT_EQ(loaded, journal);
        EXPECT_EQ(loaded.State(), state);
        EXPECT_EQ(loaded.LivePckPath(), live);
    }
    // No temporary sibling is left behind by a completed save.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

TEST(RepairJournal, StateWordsAreReadWithoutRegardToCase) {
    const std::vector<std::pair<std::string, RepairTransactionState>> cases = {
        {"Staged-Ready", RepairTransactionState::StagedReady},
        {"PROMOTED", RepairTransactionState::Promoted},
        {"backed-up", RepairTransactionState::BackedUp},
        {"staged_ready", RepairTransactionState::Unknown},
        {"", RepairTransactionState::Unknown},
    };
    for (const auto& [word, state] : cases) {
        PckRepairTransactionJournal journal;
        journal.state = word;
        EXPECT_EQ(journal.State(), state) << word;
    }
}

TEST(RepairJournal, UnusableFilesFailWithTheirPath) {
    TempDirectory folder;
    const fs::path file = folder / "configs.pck.repairtx.json";
    Testing::WriteText(file, "null");
    try {
        PckRepairTransactionJournal::Load(file);
        FAIL() << "a null journal was loaded";
    } catch (const InvalidOperationError& failure) {
        EXPECT_EQ(std::string(failure.what()), "Invalid transaction journal: " + file.string());
    }
    Testing::WriteText(file, R"({"transactionId":"a","hadLivePck":)");
    EXPECT_THROW(PckRepairTransactionJournal::Load(file), InvalidDataError);
    Testing::WriteText(file, R"({"hadLivePck":null})");
    EXPECT_THROW(PckRepairTransactionJournal::Load(file), InvalidDataError);
}

TEST(RepairJournal, RepairIndexKeepsItsForm) {
    EXPECT_EQ(P2PJsonContext::Serialize(RepairIndex{}),
              R"({"pckName":"","totalFiles":0,"completedFiles":0,"startedAt":"0001-01-01T00:00:00",)"
              R"("updatedAt":null,"files":[]})");
    const std::string text =
        R"({"pckName":"configs.pck","totalFiles":5000000000,"completedFiles":1,"startedAt":"2026-03-02T10:20:30Z",)"
        R"("updatedAt":"2026-03-02T10:21:00.5Z","files":[{"path":"a\\b.txt","expectedHash":"","downloaded":true}]})";
    EXPECT_EQ(P2PJsonContext::Serialize(Testing::ReadRecord<RepairIndex>(text)), text);
}

// A process killed while it saves the journal again and again: the journal on disk is always
// one of the two complete journals it alternates between, never a torn or empty one.
TEST(RepairJournal, KilledWhileSavingLeavesTheOldOrTheNewJournal) {
    TempDirectory folder;
    const fs::path live = folder / "configs.pck";
    const fs::path marker = live.string() + ".started";
    const fs::path journalFile = PckRepairTransactionJournal::JournalPathFor(live);
    for (int round = 0; round < 12; ++round) {
        fs::remove(marker);
        Testing::RunningChild child(Testing::HelperProgram("JournalWriterChild"), {live.string()});
        ASSERT_TRUE(Testing::WaitUntil([&] { return fs::exists(marker); })) << "the child never saved";
        // Spread the kills over different points of the save loop.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        child.Signal(SIGKILL);
        const auto ended = child.Wait();
        ASSERT_EQ(ended.Signal, SIGKILL) << ended.Output;

        const auto journal = PckRepairTransactionJournal::Load(journalFile);
        const auto state = journal.State();
        ASSERT_TRUE(state == RepairTransactionState::StagedReady || state == RepairTransactionState::BackedUp)
            << journal.state.value_or("null");
        EXPECT_EQ(journal.stagedHasPkx, state == RepairTransactionState::BackedUp);
        EXPECT_EQ(journal.LivePckPath(), live);
    }
}

}  // namespace
}  // namespace QuendaLauncher
