// A real child process applies one partial delta to a live archive and is killed before each step
// that changes the archive's folder or its live files: every write of a journal, every byte
// written into the live files through the platform's file layer, every step of the archive
// library's append and full save, every move of a promotion and every delete of a clean-up. The
// next start is then played here: the recovery that runs before a verification and before every
// write settles both journals, and the live .pck and .pkx are then byte for byte the previous
// archive or the new one, nothing but the live pair is left beside them (except a valid
// incomplete stage kept for reuse), and the delta run again finishes the job.
// Each layout takes its own write path: an append into the live files for an unsplit archive and
// for a split one with its index in either part, an append into a staged copy when the live
// files may not take it, and a rewrite into the stage when both appends decline or the archive
// carries too much dead space.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PckDeltaFixture.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/SparseFiles.h"
#include "tests/fixtures/StopPoint.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using Testing::TempDirectory;

constexpr std::uint32_t kLimit = Pck::OverflowLimit;
// The main file's tail that holds the index of a split archive whose index lies in the .pck.
constexpr std::uint32_t kMetadataBlock = 1 << 20;
// Dead bytes enough for the delta to compact the archive instead of appending to it.
constexpr std::uintmax_t kDeadSpace = 80u << 20;
constexpr const char* kArchiveName = "interfaces.pck";
// A step number past the last one: the child runs the delta to its end.
constexpr std::size_t kToTheEnd = 999999;

std::vector<std::pair<std::string, Pck::Bytes>> PreviousEntries() {
    const Testing::InnerContents contents = Testing::DeltaPreviousContents();
    return {contents.begin(), contents.end()};
}

// ----- previous archives, one per layout -----

void WriteUnsplit(const fs::path& pck) {
    Pck::PckWriter::RewriteNewArchive(pck, PreviousEntries());
}

// A split archive as the full save writes it: the main file holds the head and, right after it,
// the index; every stored byte lies in the .pkx. The main file's tail from the index to its end
// is far more than an append into the live files may back up.
void WriteSplitWithEarlyIndex(const fs::path& pck) {
    Pck::PckWriteOptions options;
    options.TempWriter.SwitchPoint = 40;
    Pck::PckWriter::RewriteNewArchive(pck, PreviousEntries(), 0, Pck::DefaultDescription, options);
}

// A split archive whose main file is full, as a real one is: one large inner file of zeros (a
// hole on the disk) fills it up to its index, or up to its end when the index lies at the end
// of the .pkx; the other inner files lie in the .pkx. Without that file the archive would be
// taken for one that is mostly dead space and compacted instead of appended to.
void WriteSplitWithFullMain(const fs::path& pck, bool indexInPkx) {
    const std::uint32_t tableAt = kLimit - kMetadataBlock;
    const std::uint32_t filled = (indexInPkx ? kLimit : tableAt) - Pck::HeadSize;
    PckFixtures::FixtureArchive fixture;
    fixture.Entries.push_back({.GbkPath = "maps\\terrain.dat",
                               .Compress = false,
                               .Offset = Pck::HeadSize,
                               .Size = filled,
                               .StoredSize = filled,
                               .Stored = Pck::Bytes{}});
    for (const auto& [path, content] : PreviousEntries()) {
        fixture.Entries.push_back({.GbkPath = path, .Content = content});
    }
    fixture.SplitAt = Pck::HeadSize;  // every stored byte goes to the .pkx
    fixture.IndexInPkx = indexInPkx;
    if (!indexInPkx) {
        fixture.IndexOffset = tableAt;
    }
    PckFixtures::WriteArchive(pck, fixture);
}

// An archive with dead bytes that no entry refers to, as appends leave them: in the unsplit
// archive before its index (an append moves the index past them), in the split one at the end
// of the .pkx.
void WriteWithDeadSpace(const fs::path& pck, bool split) {
    if (split) {
        WriteSplitWithEarlyIndex(pck);
        fs::resize_file(Pck::PckPathUtils::GetPkxPath(pck), kDeadSpace);
        return;
    }
    WriteUnsplit(pck);
    fs::resize_file(pck, kDeadSpace);
    Pck::PckArchiveService archives;
    Pck::PckMutableArchive archive = archives.OpenArchive(pck, {});
    const auto appended = archives.TryAppendStreamSaveArchive(
        archive, {}, [](const std::string&, std::stop_token) { return std::optional<Pck::Bytes>(); },
        std::nullopt, {}, {});
    archive.Dispose();
    ASSERT_TRUE(appended);
}

struct Scenario {
    const char* Name;
    void (*WritePrevious)(const fs::path& pck);
    // Steps that show the write path taken, and texts no step of it may contain.
    std::vector<std::string> Taken;
    std::vector<std::string> NotTaken;
    // A staged copy of the split archive writes its 2 GB main file whole.
    bool CopiesMainFile;
    // The new content an append may hold; appends that need more decline. None: the library's.
    std::optional<std::uint64_t> AppendMemoryLimit = std::nullopt;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.Name;
}

const Scenario kScenarios[] = {
    {"InPlaceUnsplit",
     WriteUnsplit,
     {"move interfaces.pck.inplacetx.json", "save append-head-written"},
     {"repairtx", "create interfaces.pck.inplacetx.bak", "save full-"},
     false},
    {"InPlaceIndexInPkx",
     [](const fs::path& pck) { WriteSplitWithFullMain(pck, true); },
     {"move interfaces.pck.inplacetx.json", "save append-head-written"},
     {"repairtx", "create interfaces.pck.inplacetx.bak", "save full-"},
     false},
    {"InPlaceIndexInPck",
     [](const fs::path& pck) { WriteSplitWithFullMain(pck, false); },
     {"create interfaces.pck.inplacetx.bak", "move interfaces.pck.inplacetx.json",
      "save append-index-written"},
     {"repairtx", "save full-"},
     false},
    {"StagedAppend",
     WriteSplitWithEarlyIndex,
     {"create interfaces.pck.new", "create interfaces.pkx.new", "save append-index-written",
      "move interfaces.pck.old", "move interfaces.pkx"},
     {"inplacetx", "save full-"},
     true},
    {"DeclinedAppendsRewrite",
     WriteUnsplit,
     {"move interfaces.pck.inplacetx.json", "create interfaces.pck.new", "save swap-main-placed",
      "save full-committed", "move interfaces.pck"},
     {"save append-"},
     false,
     1},
    {"CompactionUnsplit",
     [](const fs::path& pck) { WriteWithDeadSpace(pck, false); },
     {"save full-committed", "move interfaces.pck.old", "move interfaces.pck"},
     {"inplacetx", "save append-"},
     false},
    {"CompactionSplitToUnsplit",
     [](const fs::path& pck) { WriteWithDeadSpace(pck, true); },
     {"save full-committed", "move interfaces.pkx.old", "move interfaces.pck"},
     {"inplacetx", "save append-"},
     false},
};

// Children run at once. One that copies a split archive's main file holds 2 GB in the work
// folder, which is often kept in memory: two run at once only where that leaves room.
std::size_t BatchOf(const Scenario& scenario) {
    if (!scenario.CopiesMainFile) {
        return 4;
    }
    constexpr std::uintmax_t room = 8ull << 30;
    std::uintmax_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "MemAvailable:") {
            meminfo >> available;
            available *= 1024;
            break;
        }
    }
    return available >= room && fs::space(Testing::WorkFolder()).available >= room ? 2 : 1;
}

// ----- the child -----

std::vector<std::string> ChildArguments(const Scenario& scenario, const fs::path& pck, std::size_t stopAt) {
    std::vector<std::string> arguments = {pck.string(), std::to_string(stopAt)};
    if (scenario.AppendMemoryLimit) {
        arguments.push_back(std::to_string(*scenario.AppendMemoryLimit));
    }
    return arguments;
}

// Runs the delta to its end; the steps it counted.
std::vector<std::string> RunToTheEnd(const Scenario& scenario, const fs::path& pck) {
    const Testing::ChildResult result =
        Testing::RunChild(Testing::HelperProgram("DeltaChild"), ChildArguments(scenario, pck, kToTheEnd));
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    return TestChildren::PrintedSteps(result.Output);
}

// ----- what an archive holds -----

std::vector<PckIndexEntry> SortedIndex(const fs::path& pck) {
    PckPatchService service(std::make_shared<Pck::PckArchiveService>(), IClock::System());
    std::vector<PckIndexEntry> index = service.ReadPckIndex(pck, {});
    std::sort(index.begin(), index.end(),
              [](const PckIndexEntry& a, const PckIndexEntry& b) { return a.InnerPath < b.InnerPath; });
    return index;
}

// The delta's inner files as the archive holds them (the large filler of a split archive is
// left unread).
Testing::InnerContents DeltaFiles(const fs::path& pck) {
    Pck::PckArchiveService archives;
    Pck::PckMutableArchive archive = archives.OpenArchive(pck, {});
    Testing::InnerContents contents;
    for (const auto& row : archives.GetFileList(archive)) {
        if (Testing::DeltaPreviousContents().contains(row.Path) ||
            Testing::DeltaNewContents().contains(row.Path)) {
            contents.emplace(row.Path, archives.ReadFile(archive, row.Path, {}));
        }
    }
    archive.Dispose();
    return contents;
}

// A repair journal as recovery reads it: its transaction's id and the folder it was written in
// play no part.
PckRepairTransactionJournal Unrooted(PckRepairTransactionJournal journal) {
    journal.transactionId = std::string();
    for (Json::String* path : {&journal.livePckPath, &journal.livePkxPath, &journal.stagedPckPath,
                               &journal.stagedPkxPath, &journal.backupPckPath, &journal.backupPkxPath}) {
        *path = fs::path(std::string(Json::Text(*path))).filename().string();
    }
    return journal;
}

// Whether the delta started in these two folders sees the same: the same files with the same
// bytes, and repair journals that say the same.
bool SameState(const fs::path& a, const fs::path& b) {
    const std::vector<std::string> names = Testing::FileNames(a);
    if (names != Testing::FileNames(b)) {
        return false;
    }
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        if (name.ends_with(PckWorkingPaths::RepairJournalSuffix)) {
            return Unrooted(PckTransactionJournals::LoadRepairJournal(a / name)) ==
                   Unrooted(PckTransactionJournals::LoadRepairJournal(b / name));
        }
        return Testing::SameBytes(a / name, b / name);
    });
}

class PckDeltaCrash : public testing::TestWithParam<Scenario> {};

TEST_P(PckDeltaCrash, KilledAtEveryStepTheArchiveIsThePreviousOrTheNewOne) {
    const Scenario& scenario = GetParam();
    TempDirectory reference(Testing::WorkFolder());
    const fs::path previous = reference / "previous" / kArchiveName;
    const fs::path delta = reference / "delta" / kArchiveName;
    fs::create_directories(previous.parent_path());
    scenario.WritePrevious(previous);
    ASSERT_FALSE(HasFatalFailure());
    Testing::CopyFolderSparse(previous.parent_path(), delta.parent_path());
    ASSERT_EQ(DeltaFiles(previous), Testing::DeltaPreviousContents());

    const std::vector<std::string> steps = RunToTheEnd(scenario, delta);
    Testing::HollowOutZeros(delta.parent_path());
    ASSERT_EQ(DeltaFiles(delta), Testing::DeltaNewContents());
    ASSERT_FALSE(Testing::SameArchive(delta, previous));
    for (const std::string& step : scenario.Taken) {
        EXPECT_THAT(steps, testing::Contains(step)) << testing::PrintToString(steps);
    }
    for (const std::string& text : scenario.NotTaken) {
        EXPECT_THAT(steps, testing::Each(testing::Not(testing::HasSubstr(text)))) << text;
    }
    const std::vector<PckIndexEntry> previousIndex = SortedIndex(previous);
    const std::vector<PckIndexEntry> newIndex = SortedIndex(delta);
    const std::vector<std::string> previousFiles = Testing::FileNames(previous.parent_path());
    const std::vector<std::string> newFiles = Testing::FileNames(delta.parent_path());

    // The delta run again on the new archive (a start after one that was stopped once the
    // archive was new) leaves the same inner files.
    {
        TempDirectory again(Testing::WorkFolder());
        Testing::CopyFolderSparse(delta.parent_path(), again.Path());
        RunToTheEnd(scenario, again / kArchiveName);
        EXPECT_EQ(DeltaFiles(again / kArchiveName), Testing::DeltaNewContents());
        EXPECT_EQ(SortedIndex(again / kArchiveName), newIndex);
        EXPECT_EQ(Testing::FileNames(again.Path()), newFiles);
    }

    // Folders the delta has been run to its end from. Each state left by a kill is run from once:
    // the same bytes in the same files make the same run.
    std::vector<fs::path> runFrom = {previous.parent_path(), delta.parent_path()};
    std::vector<std::unique_ptr<TempDirectory>> keptStates;

    struct Run {
        std::string point;
        std::unique_ptr<TempDirectory> folder;
        fs::path pck;
        std::unique_ptr<Testing::RunningChild> child;
        bool isPrevious = false;
    };
    int previousSeen = 0;
    int newSeen = 0;
    const std::size_t batch = BatchOf(scenario);
    for (std::size_t first = 1; first <= steps.size(); first += batch) {
        std::vector<Run> runs;
        for (std::size_t stopAt = first; stopAt < first + batch && stopAt <= steps.size(); ++stopAt) {
            Run run;
            run.point = "before " + steps[stopAt - 1] + " (" + std::to_string(stopAt) + ")";
            run.folder = std::make_unique<TempDirectory>(Testing::WorkFolder());
            run.pck = *run.folder / kArchiveName;
            Testing::CopyFolderSparse(previous.parent_path(), run.folder->Path());
            run.child = std::make_unique<Testing::RunningChild>(Testing::HelperProgram("DeltaChild"),
                                                                ChildArguments(scenario, run.pck, stopAt));
            runs.push_back(std::move(run));
        }
        for (Run& run : runs) {
            const fs::path marker = run.pck.string() + ".stopped";
            ASSERT_TRUE(Testing::WaitUntil([&] { return fs::exists(marker); }, std::chrono::minutes(2)))
                << run.point;
            run.child->Signal(SIGKILL);
            EXPECT_EQ(run.child->Wait().Signal, SIGKILL) << run.point;
            fs::remove(marker);
            // A staged copy writes a split archive's main file whole; as holes again, its zeros
            // cost no memory and no reading in the comparisons below.
            Testing::HollowOutZeros(run.folder->Path());
        }
        std::vector<Run*> again;
        for (Run& run : runs) {
            const std::string& point = run.point;
            const fs::path& pck = run.pck;
            PckPatchService service(std::make_shared<Pck::PckArchiveService>(), IClock::System());

            // The next start settles both journals before it verifies or writes, so an append
            // finished just before its journal went is undone before anyone reads the archive.
            service.RecoverPendingTransaction(pck, {});
            EXPECT_FALSE(fs::exists(PckWorkingPaths::For(pck).InPlaceJournal)) << point;
            run.isPrevious = Testing::SameArchive(pck, previous);
            const bool isNew = !run.isPrevious && Testing::SameArchive(pck, delta);
            EXPECT_TRUE(run.isPrevious || isNew) << point;
            previousSeen += run.isPrevious;
            newSeen += isNew;
            // Opening it settles what the library's own save left; the archive stays what it was.
            EXPECT_EQ(SortedIndex(pck), run.isPrevious ? previousIndex : newIndex) << point;
            EXPECT_TRUE(Testing::SameArchive(pck, run.isPrevious ? previous : delta)) << point;

            // Only the live pair is left, except a valid incomplete stage kept for reuse.
            std::vector<std::string> expected = run.isPrevious ? previousFiles : newFiles;
            const fs::path journal = PckWorkingPaths::For(pck).RepairJournal;
            if (fs::exists(journal)) {
                EXPECT_EQ(PckTransactionJournals::LoadRepairJournal(journal).State(),
                          RepairTransactionState::Staging)
                    << point;
                const std::vector<PckIndexEntry> staged = SortedIndex(pck.string() + ".new");
                EXPECT_TRUE(staged == previousIndex || staged == newIndex) << point;
                expected.insert(expected.end(), {"interfaces.pck.new", "interfaces.pck.repairtx.json"});
                if (fs::exists(pck.parent_path() / "interfaces.pkx.new")) {
                    expected.push_back("interfaces.pkx.new");
                }
                std::sort(expected.begin(), expected.end());
            }
            EXPECT_EQ(Testing::FileNames(run.folder->Path()), expected) << point;

            if (std::any_of(runFrom.begin(), runFrom.end(),
                            [&](const fs::path& folder) { return SameState(run.folder->Path(), folder); })) {
                run.folder.reset();  // its memory goes now
                continue;
            }
            keptStates.push_back(std::make_unique<TempDirectory>(Testing::WorkFolder()));
            Testing::CopyFolderSparse(run.folder->Path(), keptStates.back()->Path());
            runFrom.push_back(keptStates.back()->Path());
            again.push_back(&run);
        }

        // The delta run again finishes the job from whatever was left.
        for (Run* run : again) {
            run->child = std::make_unique<Testing::RunningChild>(
                Testing::HelperProgram("DeltaChild"), ChildArguments(scenario, run->pck, kToTheEnd));
        }
        for (Run* run : again) {
            const std::string& point = run->point;
            const Testing::ChildResult result = run->child->Wait();
            EXPECT_EQ(result.ExitCode, 0) << point << result.Output;
            EXPECT_EQ(DeltaFiles(run->pck), Testing::DeltaNewContents()) << point;
            EXPECT_EQ(SortedIndex(run->pck), newIndex) << point;
            if (run->isPrevious) {
                EXPECT_TRUE(Testing::SameArchive(run->pck, delta)) << point;
            }
            EXPECT_EQ(Testing::FileNames(run->folder->Path()), newFiles) << point;
        }
    }
    EXPECT_GT(previousSeen, 0);
    EXPECT_GT(newSeen, 0);
}

// A test that dies while a child waits to be killed (a crash, a time-out of the test runner)
// must not leave the child behind, waiting for ever. A shell stands for the test here: it starts
// the child, which stops at its first step, and is then killed.
TEST(PckDeltaCrashChild, AChildLeftWaitingGoesWithTheTestThatStartedIt) {
    TempDirectory folder;
    const fs::path pck = folder / kArchiveName;
    WriteUnsplit(pck);
    const fs::path pidFile = folder / "child.pid";
    Testing::RunningChild shell(
        "/bin/sh", {"-c", R"("$0" "$1" 1 >/dev/null 2>&1 & echo $! > "$2"; wait)",
                    Testing::HelperProgram("DeltaChild").string(), pck.string(), pidFile.string()});
    ASSERT_TRUE(
        Testing::WaitUntil([&] { return fs::exists(pck.string() + ".stopped"); }, std::chrono::minutes(2)));
    const pid_t child = std::stoi(Testing::ReadText(pidFile));
    shell.Signal(SIGKILL);
    EXPECT_EQ(shell.Wait().Signal, SIGKILL);

    // Gone, or ended and waiting for whoever took it over to collect it.
    const auto ended = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid;
        std::string name;
        std::string state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    const bool went = Testing::WaitUntil(ended, std::chrono::minutes(1));
    if (!went) {
        ::kill(child, SIGKILL);
    }
    EXPECT_TRUE(went);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PckDeltaCrash, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace QuendaLauncher
