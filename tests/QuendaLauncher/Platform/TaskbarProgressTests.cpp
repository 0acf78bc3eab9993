/*
 * Checks the calls that reach the taskbar list when progress is set or cleared, and that failures
 * stay inside. The list comes from a factory given to the constructor, so a test can hand in a
 * recording list or a factory that throws.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/TaskbarProgress.h"
#include "fixtures/RecordingTaskbarList.h"

namespace QuendaLauncher::Platform {
namespace {

using Testing::RecordingTaskbarList;
using Lines = std::vector<std::string>;

TEST(TaskbarProgress, ShowsAPercentUpTo100AndClearsOtherwise) {
    // Shared with the list, which is handed over to the taskbar, so the test can still read the
    // calls.
    auto calls = std::make_shared<RecordingTaskbarList::Calls>();
    int made = 0;
    TaskbarProgress taskbar([&] {
        ++made;
        return std::make_unique<RecordingTaskbarList>(calls);
    });
    taskbar.SetProgress(0x42, 150);
    // The window 0x42 is written as 66, and 150 is cut to 100.
    EXPECT_EQ(calls->Taken(), (Lines{"state 66 2", "value 66 100/100"}));
    taskbar.SetProgress(0x42, 37);
    EXPECT_EQ(calls->Taken(), (Lines{"state 66 2", "value 66 37/100"}));
    // Zero percent takes the progress away, with the same call as Clear.
    taskbar.SetProgress(0x42, 0);
    taskbar.Clear(0x42);
    EXPECT_EQ(calls->Taken(), (Lines{"state 66 0", "state 66 0"}));
    // No window: nothing at all.
    taskbar.SetProgress(0, 50);
    taskbar.Clear(0);
    EXPECT_TRUE(calls->Taken().empty());
    // One list served all the calls above.
    EXPECT_EQ(made, 1);

    // A failing shell never reaches the caller.
    calls->Fail = true;
    EXPECT_NO_THROW(taskbar.SetProgress(0x42, 50));
    EXPECT_NO_THROW(taskbar.Clear(0x42));
}

TEST(TaskbarProgress, AListThatCannotBeMadeIsNotAskedForAgain) {
    int attempts = 0;
    TaskbarProgress taskbar([&]() -> std::unique_ptr<ITaskbarList> {
        ++attempts;
        throw std::runtime_error("The taskbar is not available.");
    });
    EXPECT_NO_THROW(taskbar.SetProgress(7, 10));
    EXPECT_NO_THROW(taskbar.SetProgress(7, 20));
    EXPECT_NO_THROW(taskbar.Clear(7));
    // Three calls led to one attempt, so the failure is remembered.
    EXPECT_EQ(attempts, 1);

    // This desktop's own list takes every call and shows nothing.
    TaskbarProgress shell;
    EXPECT_NO_THROW(shell.SetProgress(7, 10));
    EXPECT_NO_THROW(shell.Clear(7));
}

}  // namespace
}  // namespace QuendaLauncher::Platform
