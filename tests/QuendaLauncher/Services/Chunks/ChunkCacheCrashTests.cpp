// A real child process downloads a chunk into the disk cache and is killed before each step that
// changes the chunk's cache folder: the cached chunk is then absent or whole, a read of the cache
// never returns other bytes, and the next download caches it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Chunks/ChunkDownloadCoordinator.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

class ChunkCacheCrash : public testing::Test {
protected:
    TempDirectory work;
    fs::path cache = work / "cache";
    fs::path chunkFile = work / "chunk";
    // Not one repeated byte, so a torn file cannot pass for a shorter whole one.
    std::string content = [] {
        std::string bytes(64 * 1024, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
        }
        return bytes;
    }();
    std::string hash = Sha256Hex(content);
    fs::path cached = cache / ChunkHash::RelativePath(hash);

    void SetUp() override { WriteText(chunkFile, content); }

    std::vector<std::string> Arguments(long stopAt) const {
        return {cache.string(), chunkFile.string(), std::to_string(stopAt)};
    }

    std::vector<std::string> RunToTheEnd() {
        return Testing::RunStepsToTheEnd("ChunkCacheChild", Arguments(999999));
    }

    void KillAt(long stopAt) {
        Testing::KillAtStop("ChunkCacheChild", Arguments(stopAt), cache / "chunk.stopped");
    }

    std::optional<std::vector<std::uint8_t>> ReadThroughCache() {
        SessionStats stats;
        ChunkDownloadCoordinator coordinator(1, static_cast<std::int32_t>(content.size()), cache, stats,
                                             IClock::System());
        return coordinator.ReadFromDiskCache(hash);
    }
};

TEST_F(ChunkCacheCrash, KilledAtEveryStepTheCachedChunkIsAbsentOrWhole) {
    const std::vector<std::string> steps = RunToTheEnd();
    ASSERT_EQ(ReadText(cached), content);
    EXPECT_THAT(steps, testing::Contains(testing::StartsWith("write ")));
    EXPECT_THAT(steps, testing::Contains(testing::StartsWith("move ")));
    ASSERT_EQ(steps.back(), "done");

    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    int absentSeen = 0;
    int wholeSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        fs::remove_all(cache);
        fs::create_directories(cache);
        KillAt(stopAt);
        const std::string point = "before " + steps[stopAt - 1];
        const bool absent = !fs::exists(cached);
        const bool whole = !absent && ReadText(cached) == content;
        EXPECT_TRUE(absent || whole) << point;
        absentSeen += absent;
        wholeSeen += whole;

        const auto read = ReadThroughCache();
        EXPECT_EQ(read.has_value(), whole) << point;
        if (read) {
            EXPECT_EQ(*read, bytes) << point;
        }

        // What the killed write left does not stop the next download from caching the chunk.
        RunToTheEnd();
        EXPECT_EQ(ReadThroughCache(), bytes) << point;
    }
    EXPECT_GT(absentSeen, 0);
    EXPECT_GT(wholeSeen, 0);
}

}  // namespace
}  // namespace QuendaLauncher
