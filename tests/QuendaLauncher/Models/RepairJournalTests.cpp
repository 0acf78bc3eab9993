/*
 * Checks how a repair journal's stored state word becomes an enum value, and that a repair index
 * read from JSON is written back as the same text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

TEST(RepairJournal, StateWordsAreReadWithoutRegardToCase) {
    // Letter case is forgiven but spelling is not: an underscore in place of the hyphen gives
    // Unknown, not an error.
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

TEST(RepairJournal, RepairIndexKeepsItsForm) {
    EXPECT_EQ(P2PJsonContext::Serialize(RepairIndex{}),
              R"({"pckName":"","totalFiles":0,"completedFiles":0,"startedAt":"0001-01-01T00:00:00",)"
              R"("updatedAt":null,"files":[]})");
    // The count of 5000000000 does not fit in 32 bits, and the two times must keep their Z and the
    // .5 fraction for the texts to match.
    const std::string text =
        R"({"pckName":"configs.pck","totalFiles":5000000000,"completedFiles":1,"startedAt":"2026-03-02T10:20:30Z",)"
        R"("updatedAt":"2026-03-02T10:21:00.5Z","files":[{"path":"a\\b.txt","expectedHash":"","downloaded":true}]})";
    EXPECT_EQ(P2PJsonContext::Serialize(Testing::ReadRecord<RepairIndex>(text)), text);
}

}  // namespace
}  // namespace QuendaLauncher
