/*
 * Checks how ThrottledProgress thins out a stream of reports and how ProgressActivity shortens
 * names and turns its spinner. The fixture ties the progress to a clock moved by hand, and its
 * handler records each value with the thread it ran on. A test reports values, moves the clock
 * with AdvanceTo and lets the UI thread catch up through Drain before it counts.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/ViewModels/Runtime/ProgressActivity.h"
#include "QuendaLauncher/ViewModels/Runtime/ThrottledProgress.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Testing::ProcessEventsUntil;

class ThrottledProgressTest : public ::testing::Test {
protected:
    // Posted work runs in order, so once this marker has run, whatever was posted before it has
    // run too.
    void Drain() {
        bool reached = false;
        ui.Post([&] { reached = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return reached; }));
    }
    // Moves the clock on and runs what became due; expected is how many values the handler then has.
    void AdvanceTo(std::chrono::milliseconds at, std::size_t expected) {
        // The clock takes a step, not a time, so now remembers where it stands; calls must go
        // forward.
        clock.Advance(at - now);
        now = at;
        // The wait alone would accept surplus values; draining and then comparing exactly catches
        // one too many.
        ASSERT_TRUE(ProcessEventsUntil([&] { return delivered.size() >= expected; })) << at.count();
        Drain();
        ASSERT_EQ(delivered.size(), expected) << at.count();
    }

    // Members are destroyed in reverse order, so progress goes first, while what it and its
    // handler use still exists.
    ManualClock clock;
    TimerQueue timers{clock};
    Dispatcher ui;
    std::chrono::milliseconds now{0};
    std::vector<int> delivered;
    std::vector<QThread*> threads;
    ThrottledProgress<int> progress{ui, timers, [this](int value) {
                                        delivered.push_back(value);
                                        threads.push_back(QThread::currentThread());
                                    }};
};

TEST_F(ThrottledProgressTest, ABurstReachesTheHandlerAtMostEveryIntervalWithTheNewestValueLast) {
    // The first report goes at once; those of the next 100 ms wait and only the newest arrives.
    for (int at = 0; at < 1000; at += 10) {
        // Joining at once keeps the reports in order, though none is made on the UI thread.
        std::thread reporter([&] { progress.Report(at); });
        reporter.join();
        if (at == 0) {
            Drain();
            ASSERT_EQ(delivered, std::vector<int>{0});
        }
        // At 80 the clock goes to 90, and 1 + 90 / 100 is 1; at 90 it reaches 100 and a second
        // value is due.
        const std::size_t expected = 1 + static_cast<std::size_t>((at + 10) / 100);
        ASSERT_NO_FATAL_FAILURE(AdvanceTo(std::chrono::milliseconds(at + 10), expected));
    }
    // About ten values for a second of reports, one per 100 ms, each the newest of its interval.
    const std::vector<int> expected = {0, 90, 190, 290, 390, 490, 590, 690, 790, 890, 990};
    EXPECT_EQ(delivered, expected);
    for (QThread* thread : threads) {
        EXPECT_EQ(thread, QCoreApplication::instance()->thread());
    }
}

TEST_F(ThrottledProgressTest, AfterDisposeNothingArrivesNotEvenADispatchAlreadyOnItsWay) {
    progress.Report(1);
    Drain();
    progress.Report(2);  // waits for the interval
    progress.Report(3);
    progress.Dispose();
    progress.Report(4);
    ASSERT_NO_FATAL_FAILURE(AdvanceTo(200ms, 1));
    EXPECT_EQ(delivered, std::vector<int>{1});

    // A value posted at once and disposed before the UI thread ran it is dropped as well.
    ThrottledProgress<int> other(ui, timers, [this](int value) { delivered.push_back(value); });
    other.Report(5);
    other.Dispose();
    Drain();
    EXPECT_EQ(delivered, std::vector<int>{1});
}

TEST(ProgressActivity, ShortensPathsToTheirTailCountingWideCharactersTwice) {
    const std::string ascii(9, 'a');
    const std::string path = "C:\\Games\\" + ascii + "\\data\\models\\character_set_1.pck";
    ASSERT_EQ(path.size(), 50u);
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // The first 8 of the 50 characters go, leaving 42 behind the ellipsis.
    EXPECT_EQ(ProgressActivity::ShortenPath(path), "…" + slashed.substr(50 - 42));

    std::string ideographs;
    for (int i = 0; i < 30; ++i) {
        ideographs += "\u6587";  // 3 bytes, 2 columns
    }
    // 30 characters take 60 columns; 42 columns hold 21 of them, so 9 go, which is 27 bytes.
    EXPECT_EQ(ProgressActivity::ShortenPath(ideographs), "…" + ideographs.substr(9 * 3));
    EXPECT_EQ(ProgressActivity::ShortenPath("data\\short.pck"), "data/short.pck");
}

TEST(ProgressActivity, KeepsTheLastItemsWithoutRepeatsAndTurnsItsSpinnerEvery150Ms) {
    ProgressActivity activity(3);
    // The empty name and the repeated b.pck add nothing, and d.pck pushes a.pck out of the three
    // places.
    for (const char* item : {"a.pck", "", "b.pck", "b.pck", "c.pck", "d.pck"}) {
        activity.AddRecentItem(item);
    }
    EXPECT_EQ(activity.RecentItems(), (std::vector<std::string>{"b.pck", "c.pck", "d.pck"}));

    struct Case {
        std::int64_t Elapsed;
        bool Stopped;
        std::string Frame;
    };
    // A frame lasts 150 ms and four make a turn: 450 / 150 is frame 3, while 600 / 150 is 4 and
    // starts over.
    for (const auto& [elapsed, stopped, frame] : std::vector<Case>{{0, false, "◐"},
                                                                   {149, false, "◐"},
                                                                   {150, false, "◓"},
                                                                   {450, false, "◒"},
                                                                   {600, false, "◐"},
                                                                   {300, true, ""}}) {
        EXPECT_EQ(ProgressActivity::GetSpinnerFrame(elapsed, stopped), frame) << elapsed;
    }
}

}  // namespace
}  // namespace QuendaLauncher
