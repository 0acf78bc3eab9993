/*
 * Checks what the shell service does with the main window it is given: taskbar progress, revealing
 * and dialog ownership, each with and without a window. The window's state lives in local
 * variables that the service's callbacks capture by reference, so a test changes the window by
 * assigning to them between calls. Taskbar calls land as text lines in a shared Calls object that
 * the test keeps and reads back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/RecordingTaskbarList.h"

namespace QuendaLauncher {
namespace {

using Testing::RecordingTaskbarList;
using Lines = std::vector<std::string>;

TEST(LauncherShellService, PutsTheProgressOnTheMainWindowsTaskbarButtonWhileThereIsOne) {
    auto calls = std::make_shared<RecordingTaskbarList::Calls>();
    Platform::TaskbarProgress taskbar([&] { return std::make_unique<RecordingTaskbarList>(calls); });
    Platform::WindowHandle window = 0;
    LauncherShellService shell(taskbar, [&] { return window; });

    shell.SetTaskbarProgress(40);
    // Handle 0 stands for no window, so the first progress leaves no call. The same service then
    // finds 9, as it asks for the handle again instead of keeping the first answer.
    EXPECT_TRUE(calls->Taken().empty());
    window = 9;
    shell.SetTaskbarProgress(40);
    shell.ClearTaskbarProgress();
    // Progress 40 makes two calls, the state and then 40 out of 100, and clearing makes one. The
    // progress set without a window is not made up for later.
    EXPECT_EQ(calls->Taken(), (Lines{"state 9 2", "value 9 40/100", "state 9 0"}));

    // Without a settings view the settings complete at once.
    bool done = false;
    shell.ShowSettings("game", true, nullptr).Start([&](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        done = true;
    });
    EXPECT_TRUE(done);
}

TEST(LauncherShellService, BringsTheMainWindowForwardAndOwnsDialogsOnlyWhileItIsVisible) {
    auto calls = std::make_shared<RecordingTaskbarList::Calls>();
    Platform::TaskbarProgress taskbar([&] { return std::make_unique<RecordingTaskbarList>(calls); });
    // Without the window's access there is nothing to reveal and no owner.
    LauncherShellService without(taskbar, [] { return Platform::WindowHandle(0); });
    without.RevealMainWindow();
    EXPECT_EQ(without.VisibleMainWindow(), nullptr);

    QObject window;
    bool visible = false;
    int reveals = 0;
    bool fail = false;
    LauncherShellService shell(taskbar, [] { return Platform::WindowHandle(0); }, {},
                               {[&] {
                                    ++reveals;
                                    if (fail) {
                                        throw std::runtime_error("the window is gone");
                                    }
                                    visible = true;
                                },
                                [&]() -> QObject* { return visible ? &window : nullptr; }});
    // The window object exists from the start, but an owner is given only once the reveal has set
    // visible.
    EXPECT_EQ(shell.VisibleMainWindow(), nullptr);
    shell.RevealMainWindow();
    EXPECT_EQ(reveals, 1);
    EXPECT_EQ(shell.VisibleMainWindow(), &window);

    // From here the reveal callback throws, and the service has to catch that and put the
    // exception's text into a debug line. The recorder is created before the call so that it sees
    // the line.
    fail = true;
    Testing::LogRecorder log(LogLevel::Debug);
    EXPECT_NO_THROW(shell.RevealMainWindow());
    EXPECT_EQ(log.At(LogLevel::Debug), Lines{"RevealMainWindow failed: the window is gone"});
}

}  // namespace
}  // namespace QuendaLauncher
