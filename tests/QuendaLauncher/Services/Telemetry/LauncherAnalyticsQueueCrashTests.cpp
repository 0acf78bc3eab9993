// A real child process writes the analytics queue and is killed before each step that changes
// the folder: the queue then reads as the old list or the new one, never as a broken file, and
// the next write succeeds whatever the killed one left beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsDelivery.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::WriteText;

std::vector<LauncherAnalyticsEvent> Events(int count, int first) {
    std::vector<LauncherAnalyticsEvent> events;
    for (int n = first; n < first + count; ++n) {
        LauncherAnalyticsEvent event;
        event.EventId = Guid::New();
        event.SchemaVersion = 1;
        event.Source = "launcher";
        event.Event = "client_exit";
        event.InstallationId = Guid::New();
        event.LauncherSessionId = Guid::New();
        event.Version = "3.0." + std::to_string(n);
        event.OccurredAt = 1'800'000'000 + n;
        event.Outcome = "exited";
        events.push_back(event);
    }
    return events;
}

// Whether the queue had a previous list ("replace") or this is its first write ("first").
class AnalyticsQueueCrash : public testing::TestWithParam<std::string> {
protected:
    Testing::TempDirectory work;
    fs::path folder = work / "analytics";
    fs::path queue = folder / "queue.json";
    fs::path source = work / "new-events.json";
    const std::vector<LauncherAnalyticsEvent> oldEvents = Events(3, 0);
    const std::vector<LauncherAnalyticsEvent> newEvents = Events(40, 100);

    void SetUp() override { WriteText(source, AnalyticsJsonContext::WriteEvents(newEvents)); }

    void WriteOld() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (GetParam() == "replace") {
            LauncherAnalyticsDelivery::WriteFileAtomic(queue, AnalyticsJsonContext::WriteEvents(oldEvents));
        }
    }

    std::vector<std::string> Arguments(long stopAt) const {
        return {queue.string(), source.string(), std::to_string(stopAt)};
    }

    // What the queue holds: its events, or none for no file; a broken file fails the read.
    std::optional<std::vector<LauncherAnalyticsEvent>> Queue() const {
        if (!fs::exists(queue)) {
            return std::nullopt;
        }
        return AnalyticsJsonContext::ReadEvents(ReadText(queue));
    }
};

TEST_P(AnalyticsQueueCrash, KilledAtEveryStepTheQueueIsTheOldOrTheNewList) {
    WriteOld();
    const std::vector<std::string> steps =
        Testing::RunStepsToTheEnd("AnalyticsQueueWriteChild", Arguments(999999));
    ASSERT_EQ(Queue(), newEvents);
    EXPECT_THAT(steps, testing::Contains("create queue.json.tmp"));
    EXPECT_THAT(steps, testing::Contains("move queue.json"));

    const auto old = GetParam() == "replace" ? std::optional(oldEvents) : std::nullopt;
    int oldSeen = 0;
    int newSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        const std::string point = "before " + steps[stopAt - 1];
        WriteOld();
        Testing::KillAtStop("AnalyticsQueueWriteChild", Arguments(stopAt), queue.string() + ".stopped");
        std::optional<std::vector<LauncherAnalyticsEvent>> after;
        ASSERT_NO_THROW(after = Queue()) << point;
        EXPECT_TRUE(after == old || after == newEvents) << point;
        oldSeen += after == old;
        newSeen += after == newEvents;

        // What the killed write left beside the queue does not stop the next one.
        Testing::RunStepsToTheEnd("AnalyticsQueueWriteChild", Arguments(999999));
        EXPECT_EQ(Queue(), newEvents) << point;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, AnalyticsQueueCrash, testing::Values("replace", "first"));

}  // namespace
}  // namespace QuendaLauncher
