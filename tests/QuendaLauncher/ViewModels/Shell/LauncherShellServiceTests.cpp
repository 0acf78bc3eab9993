#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"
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
    EXPECT_TRUE(calls->Taken().empty());
    window = 9;
    shell.SetTaskbarProgress(40);
    shell.ClearTaskbarProgress();
    EXPECT_EQ(calls->Taken(), (Lines{"state 9 2", "value 9 40/100", "state 9 0"}));

    // Without a settings view the settings complete at once.
    bool done = false;
    shell.ShowSettings("game", true, nullptr).Start([&](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        done = true;
    });
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace QuendaLauncher
