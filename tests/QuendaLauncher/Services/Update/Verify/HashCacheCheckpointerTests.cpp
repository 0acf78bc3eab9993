/*
 * Drives the checkpointer with a manual clock and reads the saved file back to count its entries,
 * so the time limit is tested without real waiting.
 */
#include "QuendaLauncher/Services/Update/Verify/HashCacheCheckpointer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;

TEST(HashCacheCheckpointer, SavesAtMostEveryTenSecondsUnlessForcedAndSurvivesAFailedSave) {
    Testing::TempDirectory folder;
    const fs::path file = folder / "verify" / std::string(LocalHashCache::FileName);
    ManualClock clock;
    HashCacheCheckpointer checkpointer(file, clock);
    LocalHashCache cache;
    cache.Set("a.bin", std::string(64, 'a'), 1, 1);

    // No time has passed since construction, and the unforced save is already held back: the
    // interval runs from there.
    checkpointer.Save(cache, "pck-verified", false);
    EXPECT_FALSE(fs::exists(file));
    checkpointer.Save(cache, "pck-verified", true);
    EXPECT_EQ(LocalHashCache::Load(file)->Count(), 1u);

    cache.Set("b.bin", std::string(64, 'b'), 2, 2);
    clock.Advance(std::chrono::seconds(9));
    checkpointer.Save(cache, "pck-verified", false);
    EXPECT_EQ(LocalHashCache::Load(file)->Count(), 1u);
    // The forced save was 9 seconds ago at the last attempt and is exactly 10 seconds ago now,
    // which is enough. The skipped attempt did not restart the interval.
    clock.Advance(std::chrono::seconds(1));
    checkpointer.Save(cache, "pck-verified", false);
    EXPECT_EQ(LocalHashCache::Load(file)->Count(), 2u);

    // A folder where the file should be: the save fails, is logged and the run goes on.
    HashCacheCheckpointer blocked(folder / "verify", clock);
    Testing::LogRecorder log(LogLevel::Warning);
    // Forced, so the time limit cannot be what prevents this save.
    blocked.Save(cache, "pck-verified", true);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with("Failed to save hash cache checkpoint (pck-verified): "));
}

}  // namespace
}  // namespace QuendaLauncher
