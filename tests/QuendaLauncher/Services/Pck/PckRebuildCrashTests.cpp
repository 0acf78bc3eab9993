// A real child process runs a staged full rebuild and is killed before each step that changes the
// game folder: every save of the repair journal, every move of the promotion, every delete of the
// clean-up and every step of the archive library's save, with and without a .pkx on either side.
// Recovery then runs here, as it would at the next start, and the live archive is the previous one
// or the new one, byte for byte, with no working file or journal left beside it (but a valid
// incomplete stage kept for reuse).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SparseFiles.h"
#include "tests/fixtures/StopPoint.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using Testing::SameArchive;
using Testing::TempDirectory;
using Testing::WorkFolder;

// Where the archive library's save moves stored bytes to the .pkx in a scenario with a split
// archive; the library splits on its own only past 2 GB. The main file of a split archive is
// still 2 GB long, almost all of it a hole.
constexpr std::int64_t kSwitchPoint = 40;

// The previous archive of a scenario, split or not.
void WritePrevious(const fs::path& pck, bool split) {
    fs::create_directories(pck.parent_path());
    Pck::PckWriteOptions options;
    if (split) {
        options.TempWriter.SwitchPoint = kSwitchPoint;
    }
    Pck::PckWriter::RewriteNewArchive(
        pck, {{"data\\beta.txt", Pck::Bytes(400, 'b')}, {"old\\removed.txt", Pck::Bytes(1000, 'r')}}, 0,
        Pck::DefaultDescription, options);
}

std::vector<std::string> ChildArguments(const fs::path& pck, std::size_t stopAt, bool newSplit) {
    std::vector<std::string> arguments = {pck.string(), std::to_string(stopAt)};
    if (newSplit) {
        arguments.push_back(std::to_string(kSwitchPoint));
    }
    return arguments;
}

std::vector<std::string> RunToTheEnd(const fs::path& pck, bool newSplit) {
    const Testing::ChildResult result =
        Testing::RunChild(Testing::HelperProgram("RebuildChild"), ChildArguments(pck, 999999, newSplit));
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    return TestChildren::PrintedSteps(result.Output);
}

struct Scenario {
    bool previousSplit;
    bool newSplit;
};

class PckRebuildCrash : public testing::TestWithParam<Scenario> {};

TEST_P(PckRebuildCrash, KilledAtEveryStepTheLiveArchiveIsTheOldOrTheNewOne) {
    const Scenario scenario = GetParam();
    TempDirectory reference(WorkFolder());
    const fs::path previous = reference / "previous" / "interfaces.pck";
    const fs::path rebuilt = reference / "rebuilt" / "interfaces.pck";
    WritePrevious(previous, scenario.previousSplit);
    WritePrevious(rebuilt, scenario.previousSplit);
    ASSERT_EQ(fs::exists(Pck::PckPathUtils::GetPkxPath(previous)), scenario.previousSplit);
    const std::vector<std::string> steps = RunToTheEnd(rebuilt, scenario.newSplit);
    ASSERT_FALSE(SameArchive(rebuilt, previous));
    ASSERT_EQ(fs::exists(Pck::PckPathUtils::GetPkxPath(rebuilt)), scenario.newSplit);

    // The points cover each journal state and each move of the promotion, the staged .pkx's
    // included.
    std::vector<std::string> moves = {"move interfaces.pck.repairtx.json", "move interfaces.pck",
                                      "move interfaces.pck.old"};
    if (scenario.previousSplit) {
        moves.push_back("move interfaces.pkx.old");
    }
    if (scenario.newSplit) {
        moves.insert(moves.end(), {"save swap-pkx-placed", "move interfaces.pkx"});
    }
    for (const std::string& step : moves) {
        EXPECT_THAT(steps, testing::Contains(step));
    }
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "move interfaces.pck.repairtx.json"), 4);

    // Children run a few at a time: past the closing log line each one reads a split archive's
    // 2 GB main file for its digest.
    struct Run {
        std::string point;
        std::unique_ptr<TempDirectory> folder;
        fs::path pck;
        std::unique_ptr<Testing::RunningChild> child;
    };
    const std::size_t batch = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    int oldSeen = 0;
    int newSeen = 0;
    for (std::size_t first = 1; first <= steps.size(); first += batch) {
        std::vector<Run> runs;
        for (std::size_t stopAt = first; stopAt < first + batch && stopAt <= steps.size(); ++stopAt) {
            Run run;
            run.point = "before " + steps[stopAt - 1] + " (" + std::to_string(stopAt) + ")";
            run.folder = std::make_unique<TempDirectory>(WorkFolder());
            run.pck = *run.folder / "interfaces.pck";
            WritePrevious(run.pck, scenario.previousSplit);
            run.child = std::make_unique<Testing::RunningChild>(
                Testing::HelperProgram("RebuildChild"), ChildArguments(run.pck, stopAt, scenario.newSplit));
            runs.push_back(std::move(run));
        }
        for (Run& run : runs) {
            const fs::path marker = run.pck.string() + ".stopped";
            ASSERT_TRUE(Testing::WaitUntil([&] { return fs::exists(marker); })) << run.point;
            run.child->Signal(SIGKILL);
            EXPECT_EQ(run.child->Wait().Signal, SIGKILL) << run.point;
            fs::remove(marker);
        }
        for (const Run& run : runs) {
            const std::string& point = run.point;
            const fs::path& pck = run.pck;
            PckPatchService service(std::make_shared<Pck::PckArchiveService>(), IClock::System());
            service.RecoverPendingTransaction(pck, {});
            const bool isOld = SameArchive(pck, previous);
            const bool isNew = SameArchive(pck, rebuilt);
            EXPECT_TRUE(isOld || isNew) << point;
            oldSeen += isOld;
            newSeen += isNew;
            // The verification that follows recovery at a start opens the archive, which also
            // removes the temporary file of a journal save that was cut short.
            EXPECT_EQ(service.ReadPckIndex(pck, {}).size(), isOld ? 2u : 3u) << point;

            // Only the live pair is left, except a valid incomplete stage kept for reuse.
            std::vector<std::string> expected = {"interfaces.pck"};
            if (isOld ? scenario.previousSplit : scenario.newSplit) {
                expected.push_back("interfaces.pkx");
            }
            const fs::path journal = PckWorkingPaths::For(pck).RepairJournal;
            if (fs::exists(journal)) {
                EXPECT_EQ(PckTransactionJournals::LoadRepairJournal(journal).State(),
                          RepairTransactionState::Staging)
                    << point;
                expected.insert(expected.end(), {"interfaces.pck.new", "interfaces.pck.repairtx.json"});
                // A stage the save completed keeps its .pkx with it; an empty one has none.
                const std::size_t staged = service.ReadPckIndex(pck.string() + ".new", {}).size();
                EXPECT_TRUE(staged == 0 || staged == 3) << point;
                if (staged == 3 && scenario.newSplit) {
                    expected.push_back("interfaces.pkx.new");
                }
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(Testing::FileNames(run.folder->Path()), expected) << point;
        }
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PckRebuildCrash,
                         testing::Values(Scenario{false, false}, Scenario{false, true}, Scenario{true, false},
                                         Scenario{true, true}),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.previousSplit ? "Split" : "Single") + "To" +
                                    (info.param.newSplit ? "Split" : "Single");
                         });

}  // namespace
}  // namespace QuendaLauncher
