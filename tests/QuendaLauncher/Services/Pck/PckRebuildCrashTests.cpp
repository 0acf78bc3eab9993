// A real child process runs a staged full rebuild and is killed before each step that changes the
// game folder: every save of the repair journal, every move of the promotion, every delete of the
// clean-up and every step of the archive library's save. Recovery then runs here, as it would at
// the next start, and the live archive is the previous one or the new one, byte for byte, with no
// working file or journal left beside it (but a valid incomplete stage kept for reuse).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "PW.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = PW::Data::Pck;
using Testing::TempDirectory;

// The digests of the live pair; the .pkx is "none" when there is none.
WrittenArchiveHashes LivePair(const fs::path& pck) {
    const fs::path pkx = Pck::PckPathUtils::GetPkxPath(pck);
    return PckPatchService::ComputeWrittenArchiveHashes(fs::exists(pck) ? std::optional(pck) : std::nullopt,
                                                        fs::exists(pkx) ? std::optional(pkx) : std::nullopt,
                                                        {});
}

// The previous archive of a scenario. Neither the rebuild nor recovery reads it, so a split pair
// is its bytes only (the library splits only archives beyond 2 GB).
void WritePrevious(const fs::path& pck, bool split) {
    Pck::PckWriter::RewriteNewArchive(
        pck, {{"data\\beta.txt", Pck::Bytes(40, 'b')}, {"old\\removed.txt", Pck::Bytes(100, 'r')}});
    if (split) {
        Testing::WriteText(Pck::PckPathUtils::GetPkxPath(pck), std::string(5000, 'x'));
    }
}

std::vector<std::string> RunToTheEnd(const fs::path& pck) {
    const Testing::ChildResult result =
        Testing::RunChild(Testing::HelperProgram("RebuildChild"), {pck.string(), "999999"});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    std::vector<std::string> steps;
    std::istringstream lines(result.Output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("step ")) {
            steps.push_back(line.substr(line.find(' ', 5) + 1));
        }
    }
    return steps;
}

TEST(PckRebuildCrash, KilledAtEveryStepTheLiveArchiveIsTheOldOrTheNewOne) {
    for (const bool split : {false, true}) {
        TempDirectory reference;
        const fs::path referencePck = reference / "interfaces.pck";
        WritePrevious(referencePck, split);
        const WrittenArchiveHashes previous = LivePair(referencePck);
        const std::vector<std::string> steps = RunToTheEnd(referencePck);
        const WrittenArchiveHashes rebuilt = LivePair(referencePck);
        ASSERT_NE(rebuilt, previous);
        EXPECT_EQ(rebuilt.PkxHash, "none");
        // The points cover each journal state and each move of the promotion.
        for (const char* step :
             {"move interfaces.pck.repairtx.json", "move interfaces.pck", "move interfaces.pck.old"}) {
            EXPECT_THAT(steps, testing::Contains(step)) << split;
        }
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "move interfaces.pck.repairtx.json"), 4) << split;
        if (split) {
            EXPECT_THAT(steps, testing::Contains("move interfaces.pkx.old"));
        }

        int oldSeen = 0;
        int newSeen = 0;
        for (std::size_t stopAt = 1; stopAt <= steps.size(); ++stopAt) {
            const std::string point = (split ? "split, before " : "before ") + steps[stopAt - 1];
            TempDirectory folder;
            const fs::path pck = folder / "interfaces.pck";
            WritePrevious(pck, split);
            {
                Testing::RunningChild child(Testing::HelperProgram("RebuildChild"),
                                            {pck.string(), std::to_string(stopAt)});
                ASSERT_TRUE(Testing::WaitUntil([&] { return fs::exists(pck.string() + ".stopped"); }))
                    << point;
                child.Signal(SIGKILL);
                EXPECT_EQ(child.Wait().Signal, SIGKILL) << point;
            }
            fs::remove(pck.string() + ".stopped");

            PckPatchService service(std::make_shared<Pck::PckArchiveService>());
            service.RecoverPendingTransaction(pck, {});
            const WrittenArchiveHashes live = LivePair(pck);
            EXPECT_TRUE(live == previous || live == rebuilt) << point;
            oldSeen += live == previous;
            newSeen += live == rebuilt;
            // The verification that follows recovery at a start opens the archive, which also
            // removes the temporary file of a journal save that was cut short.
            EXPECT_EQ(service.ReadPckIndex(pck, {}).size(), live == previous ? 2u : 3u) << point;

            // Only the live pair is left, except a valid incomplete stage kept for reuse.
            std::vector<std::string> expected = {"interfaces.pck"};
            if (live == previous && split) {
                expected.push_back("interfaces.pkx");
            }
            const fs::path journal = PckPatchService::GetRepairJournalPath(pck);
            if (fs::exists(journal)) {
                EXPECT_EQ(PckTransactionJournals::LoadRepairJournal(journal).State(),
                          RepairTransactionState::Staging)
                    << point;
                expected.insert(expected.end(), {"interfaces.pck.new", "interfaces.pck.repairtx.json"});
                std::sort(expected.begin(), expected.end());
            }
            EXPECT_EQ(Testing::FileNames(folder.Path()), expected) << point;
        }
        EXPECT_GT(oldSeen, 0);
        EXPECT_GT(newSeen, 0);
    }
}

}  // namespace
}  // namespace QuendaLauncher
