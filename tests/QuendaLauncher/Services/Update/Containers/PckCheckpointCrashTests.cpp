// A real child process checks the archives of an install and saves the hash cache after each
// clean one; killed before each step that changes the cache's folder, it leaves a cache that
// loads, holds what it held before, and marks no archive that was found damaged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/ReleasePublisher.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDirectory;

class PckCheckpointCrash : public testing::Test {
protected:
    PckCheckpointCrash() {
        for (int i = 0; i < 3; ++i) {
            PckFixtures::FixtureArchive archive;
            for (int j = 0; j < 4; ++j) {
                archive.Entries.push_back({"obj\\" + std::to_string(j), PckFixtures::Noise(300, 10 * i + j)});
            }
            fs::create_directories(content / "data");
            PckFixtures::WriteArchive(content / "data" / (std::string(1, char('a' + i)) + ".pck"), archive);
            if (i == 1) {
                archive.Entries[3].Content[0] ^= 1;
                fs::create_directories(client / "data");
                PckFixtures::WriteArchive(client / "data" / "b.pck", archive);
            }
        }
        Testing::ReleasePublisher publisher(work / "site" / "_game");
        manifest = publisher.Publish(content, {}).Manifest;
        for (const char* name : {"a.pck", "c.pck"}) {
            fs::copy_file(content / "data" / name, client / "data" / name);
        }
        // A whole-archive hash that never matches sends every archive to the full inner read.
        for (PckContainerEntry& container : *manifest.pckContainers) {
            container.archiveHash = std::string(64, '0');
        }
        Testing::WriteText(manifestFile, P2PJsonContext::Serialize(manifest));
    }

    void WriteOldCache() const {
        LocalHashCache old;
        old.Set("earlier", std::string(64, 'e'), 1, 2);
        old.Save(cacheFile);
    }

    std::vector<std::string> Arguments(long stopAt) const {
        return {client.string(), manifestFile.string(), cacheFile.string(), std::to_string(stopAt)};
    }

    // Marks of the loaded cache that hold for the archives as they are now.
    std::vector<std::string> ValidMarks(const LocalHashCache& cache) const {
        std::vector<std::string> marked;
        for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
            const fs::path pck = client / std::string(container.Path());
            const auto mark = PckContainerState::TryGetPckContentMark(
                container, cache, PckContainerState::LocalArchiveSize(pck),
                PckContainerState::ArchiveStamp(pck));
            if (mark) {
                EXPECT_EQ(*mark, PckContainerState::BuildPckContentDigest(container));
                marked.push_back(std::string(container.Path()));
            }
        }
        return marked;
    }

    TempDirectory work;
    fs::path content = work / "content";
    fs::path client = work / "client";
    fs::path manifestFile = work / "manifest.json";
    fs::path cacheFile = work / "verify" / std::string(LocalHashCache::FileName);
    ChunkManifest manifest;
};

TEST_F(PckCheckpointCrash, KilledAtEveryStepTheCacheLoadsAndMarksOnlyIntactArchives) {
    WriteOldCache();
    const std::vector<std::string> steps = Testing::RunStepsToTheEnd("PckCheckpointChild", Arguments(999999));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "done");
    EXPECT_THAT(steps, testing::Contains(testing::HasSubstr(std::string(LocalHashCache::FileName))));
    {
        const auto finished = LocalHashCache::Load(cacheFile);
        EXPECT_THAT(ValidMarks(*finished), testing::ElementsAre("data/a.pck", "data/c.pck"));
    }

    std::set<std::size_t> marksSeen;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        WriteOldCache();
        Testing::KillAtStop("PckCheckpointChild", Arguments(stopAt), cacheFile.string() + ".stopped");
        const auto loaded = LocalHashCache::Load(cacheFile);
        EXPECT_EQ(loaded->TryGet("earlier", 1, 2), std::string(64, 'e')) << "before " << steps[stopAt - 1];
        const auto marks = ValidMarks(*loaded);
        EXPECT_THAT(marks, testing::Not(testing::Contains("data/b.pck")));
        marksSeen.insert(marks.size());
    }
    // Kills fell before the first checkpoint, between the two and after the second.
    EXPECT_EQ(marksSeen, (std::set<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace QuendaLauncher
