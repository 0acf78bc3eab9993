/*
 * Exercises a per-key rate limiter that keeps its grants in a JSON file. A claim is granted when
 * the key has no usable mark or the mark is at least the interval old, and the grant writes a new
 * mark. The tests move a manual clock, claim, and read the file back; opening a new instance
 * between claims makes the saved file carry the state. Further cases cover odd or unreadable
 * marks, the cap on stored marks, failed saves and claims from many threads.
 */
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "fixtures/RecordedLog.h"
#include "fixtures/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::StartsWith;

class OncePerIntervalTest : public testing::Test {
protected:
    std::unique_ptr<OncePerInterval> Open() {
        return std::make_unique<OncePerInterval>(file, clock, &log.Writer);
    }

    // json::parse throws on text that is not valid JSON, so a badly written file fails here rather
    // than as an unequal comparison.
    nlohmann::json Marks() const { return nlohmann::json::parse(Testing::ReadText(file)); }

    std::string Iso(std::chrono::system_clock::time_point time) const {
        return DateTime::FromUtc(time).ToIso8601();
    }

    Testing::TempDirectory directory;
    // Built from directory, so it must stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path file = directory / "data" / ".cache" / "once-per-interval.json";
    ManualClock clock;
    Testing::RecordedLog log;
};

TEST_F(OncePerIntervalTest, GrantsOncePerIntervalAcrossRestarts) {
    const std::string key = "report:launcher-update-download";
    EXPECT_TRUE(Open()->TryClaim(key, 1h));
    const auto first = clock.UtcNow();
    EXPECT_EQ(Marks(), nlohmann::json({{key, Iso(first)}}));
    EXPECT_THAT(Iso(first), testing::EndsWith("Z"));

    clock.Advance(59min);
    // A new instance stands for a restarted launcher.
    EXPECT_FALSE(Open()->TryClaim(key, 1h));
    // A refused claim leaves the mark at the first grant. If it moved here, the claim one minute
    // later would be refused too.
    EXPECT_EQ(Marks(), nlohmann::json({{key, Iso(first)}}));
    EXPECT_TRUE(Open()->TryClaim("notice:launcher-update-blocked:2.0.1", 24h * 30));

    // 59 + 1 minutes is exactly the one-hour interval, so the boundary itself already grants.
    clock.Advance(1min);
    EXPECT_TRUE(Open()->TryClaim(key, 1h));
    EXPECT_EQ(Marks()[key], Iso(clock.UtcNow()));

    const auto marks = Open();
    // With a zero interval a mark of age zero is old enough, so repeated claims at the same
    // instant all pass.
    EXPECT_TRUE(marks->TryClaim(key, 0s));
    EXPECT_TRUE(marks->TryClaim(key, 0s));
    EXPECT_TRUE(marks->TryClaim("Report:launcher-update-download", 1h)) << "keys compare case-sensitively";
}

TEST_F(OncePerIntervalTest, MarkInTheFutureIsReplaced) {
    // Going by age alone, "k" would stay refused for 25 hours: one until the mark is reached, then
    // the 24 of the interval.
    const auto future = clock.UtcNow() + 1h;
    Testing::WriteText(file,
                       nlohmann::json({{"k", Iso(future)}, {"far", "9999-12-31T23:59:59.9999999Z"}}).dump());
    EXPECT_TRUE(Open()->TryClaim("k", 24h));
    EXPECT_EQ(Marks()["k"], Iso(clock.UtcNow()));
    EXPECT_TRUE(Open()->TryClaim("far", 24h));
    EXPECT_EQ(Marks()["far"], Iso(clock.UtcNow()));
}

// A signed 64-bit nanosecond count reaches about 292 years either side of 1970. Year 1 does not
// fit at all; 1700 fits, but its distance to any time after about 1992 does not.
TEST_F(OncePerIntervalTest, MarkCenturiesOldIsLongPast) {
    // Older than the system clock can subtract from now (the first one lies before its range).
    for (const char* old : {"0001-01-01T00:00:00Z", "1700-01-01T00:00:00Z"}) {
        Testing::WriteText(file, nlohmann::json({{"k", old}}).dump());
        EXPECT_TRUE(Open()->TryClaim("k", 24h * 30)) << old;
        EXPECT_EQ(Marks()["k"], Iso(clock.UtcNow())) << old;
    }
}

TEST_F(OncePerIntervalTest, KeepsTheNewestSixtyFourMarks) {
    const auto marks = Open();
    // The explicit time replaces the clock's. key0 is marked now and key63 is 63 minutes ahead,
    // while key5 lies a minute back, so age and insertion order disagree: dropping the first
    // inserted would lose key0 instead.
    for (int i = 0; i < 64; ++i) {
        // Key 5 is the oldest mark; the others follow a minute apart.
        ASSERT_TRUE(marks->TryClaim("key" + std::to_string(i), 1h,
                                    clock.UtcNow() + std::chrono::minutes(i == 5 ? -1 : i)));
    }
    EXPECT_TRUE(marks->TryClaim("key64", 1h, clock.UtcNow() + 2h));
    const auto document = Marks();
    EXPECT_EQ(document.size(), 64u);
    EXPECT_FALSE(document.contains("key5"));
    EXPECT_TRUE(document.contains("key0"));
    EXPECT_TRUE(document.contains("key64"));
}

TEST_F(OncePerIntervalTest, UnreadableMarksCountAsNone) {
    for (const char* content : {"[]", "{broken", R"({"k":"yesterday"})"}) {
        // Cleared for each content, so the single expected message belongs to this round alone.
        log.Clear();
        Testing::WriteText(file, content);
        EXPECT_TRUE(Open()->TryClaim("new", 1h)) << content;
        EXPECT_THAT(log.Messages(), ElementsAre(StartsWith("Once-per-interval marks not read: "))) << content;
        // The save replaces the whole document, so nothing of the unreadable content survives
        // beside the new mark.
        EXPECT_EQ(Marks(), nlohmann::json({{"new", Iso(clock.UtcNow())}})) << content;
        std::filesystem::remove(file);
    }
}

TEST_F(OncePerIntervalTest, FailedSaveStillGrantsAndTheNextCallGrantsAgain) {
    // The hook returns the errno to raise, or 0 to let the operation through. Reads still work, so
    // the log holds save failures only.
    const Platform::ScopedFileFault readOnly(
        [](Platform::FileOperation operation, const std::filesystem::path&) {
            return operation == Platform::FileOperation::Read ? 0 : EROFS;
        });
    // Both claims use one instance, which shows that an unsaved grant does not block the next
    // claim from memory either.
    const auto marks = Open();
    EXPECT_TRUE(marks->TryClaim("k", 1h));
    EXPECT_TRUE(marks->TryClaim("k", 1h));
    EXPECT_THAT(log.Messages(), ElementsAre(StartsWith("Once-per-interval marks not saved: "),
                                            StartsWith("Once-per-interval marks not saved: ")));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(OncePerIntervalTest, OneOfManyConcurrentClaimsWins) {
    const auto marks = Open();
    std::atomic<int> granted = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (marks->TryClaim("k", 1h)) {
                ++granted;
            }
        });
    }
    // Destroying a jthread joins it, so all eight claims are finished before the count is read.
    threads.clear();
    EXPECT_EQ(granted.load(), 1);
}

}  // namespace
}  // namespace QuendaLauncher
