// A real child process writes a file over an old one through the atomic-write helper and is
// killed before each step that changes the folder: the target is then the old content or the new
// one, whole. What the killed writes leave beside it is what the start-up sweep removes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuendaLauncher/Utils/AtomicFile.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

// A few KB each, of different lengths, so a torn write could pass for neither.
const std::string kOld(3000, 'o');
const std::string kNew(4096, 'n');

class AtomicFileCrash : public testing::TestWithParam<std::string> {
protected:
    TempDirectory work;
    fs::path folder = work / "data";
    fs::path target = folder / "settings.json";
    fs::path source = work / "new-content";

    void SetUp() override {
        fs::create_directories(folder);
        WriteText(source, kNew);
    }

    std::vector<std::string> Arguments(long stopAt) const {
        return {GetParam(), target.string(), source.string(), std::to_string(stopAt)};
    }

    std::vector<std::string> RunToTheEnd() {
        return Testing::RunStepsToTheEnd("AtomicWriteChild", Arguments(999999));
    }

    // Starts a write that stops before step stopAt and kills it there.
    void KillAt(long stopAt) {
        Testing::KillAtStop("AtomicWriteChild", Arguments(stopAt), target.string() + ".stopped");
    }

    // The old state: a copy never replaces, so it starts with no target.
    void WriteOld() {
        if (GetParam() == "write") {
            WriteText(target, kOld);
        } else {
            fs::remove(target);
        }
    }

    bool IsOld() const { return GetParam() == "write" ? ReadText(target) == kOld : !fs::exists(target); }
};

TEST_P(AtomicFileCrash, KilledAtEveryStepTheTargetIsTheOldOrTheNewFile) {
    WriteOld();
    const std::vector<std::string> steps = RunToTheEnd();
    ASSERT_EQ(ReadText(target), kNew);
    EXPECT_THAT(steps, testing::Contains(testing::StartsWith("create settings.json.")));
    EXPECT_THAT(steps, testing::Contains("move settings.json"));
    EXPECT_EQ(steps.back(), "done");

    int oldSeen = 0;
    int newSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        WriteOld();
        KillAt(stopAt);
        const std::string point = "before " + steps[stopAt - 1];
        const bool isOld = IsOld();
        const bool isNew = fs::exists(target) && ReadText(target) == kNew;
        EXPECT_TRUE(isOld || isNew) << point;
        oldSeen += isOld;
        newSeen += isNew;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

TEST_P(AtomicFileCrash, SweepRemovesWhatFortyKilledWritesLeft) {
    WriteOld();
    const long stepCount = static_cast<long>(RunToTheEnd().size());
    ASSERT_GT(stepCount, 1);
    WriteOld();
    for (int kill = 0; kill < 40; ++kill) {
        KillAt(1 + kill % stepCount);
        // Once a copy has landed the next one cannot replace it: start it again from the old state.
        if (GetParam() == "copy") {
            fs::remove(target);
        }
    }
    const auto leftovers = [&] {
        int count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            count += IsTemporarySiblingOf(target, entry.path());
        }
        return count;
    };
    const int left = leftovers();
    ASSERT_GT(left, 0);

    std::vector<std::string> lines;
    const std::vector<fs::path> removed = SweepStoppedWrites(
        folder, [](std::string_view name) { return name == "settings.json"; },
        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(static_cast<int>(removed.size()), left);
    EXPECT_EQ(static_cast<int>(lines.size()), left);
    EXPECT_EQ(leftovers(), 0);
    if (GetParam() == "write") {
        EXPECT_TRUE(ReadText(target) == kOld || ReadText(target) == kNew);
    }
}

INSTANTIATE_TEST_SUITE_P(Helpers, AtomicFileCrash, testing::Values("write", "copy"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "write" ? std::string("WriteFileAtomically")
                                                          : std::string("CopyFileAtomically");
                         });

}  // namespace
}  // namespace QuendaLauncher
