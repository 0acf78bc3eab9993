/*
 * Checks waiting for a launcher process against real children: one that outlives the timeout, one
 * that is killed during the wait and one that is already gone. The timeout runs on a manual clock,
 * so the wait sits on a second thread while the test moves time forward.
 */
#include "QuendaUpdater/ProcessExitWait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClockDriving.h"
#include "fixtures/TempDirectory.h"

namespace QuendaUpdater {
namespace {

using QuendaLauncher::Testing::HelperProgram;
using QuendaLauncher::Testing::ReadText;
using QuendaLauncher::Testing::RunningChild;
using QuendaLauncher::Testing::TempDirectory;

TEST(ProcessExitWaitTests, ReturnsWhenTheLauncherEndsAndFailsWhenItOutlivesTheTimeout) {
    TempDirectory temp;
    UpdaterLog log;
    ASSERT_TRUE(log.TryOpen(temp / "logs", temp / "logs"));
    QuendaLauncher::ManualClock clock;

    RunningChild lingering(HelperProgram("ZorazedIviduz.exe"), {});
    // The exception is turned into its text inside the task, so one comparison covers both the
    // failure and an unexpected return.
    auto timedOut = std::async(std::launch::async, [&] {
        try {
            WaitForProcessExit(lingering.Pid(), log, clock);
            return std::string("returned");
        } catch (const QuendaLauncher::TimeoutError& failure) {
            return std::string(failure.what());
        }
    });
    EXPECT_EQ(QuendaLauncher::Testing::AdvanceUntilDone(clock, timedOut, std::chrono::seconds(1)),
              "The launcher is still running. Close other launcher windows and retry the update.");

    RunningChild ending(HelperProgram("ZorazedIviduz.exe"), {});
    auto waited = std::async(std::launch::async, [&] { WaitForProcessExit(ending.Pid(), log, clock); });
    // The kill may land before or after the wait has found the process, which is why two log texts
    // are accepted below.
    ending.Signal(SIGKILL);
    waited.get();
    // Reaps the child. Until then a killed process keeps its id as a zombie, and the next wait
    // needs an id that is gone.
    ending.Wait();
    WaitForProcessExit(ending.Pid(), log, clock);

    const std::string text = ReadText(*log.FilePath());
    const std::string name = "Launcher (PID " + std::to_string(ending.Pid()) + ")";
    EXPECT_TRUE(text.find(name + " exited via WaitForExitAsync") != std::string::npos ||
                text.find(name + " already exited") != std::string::npos)
        << text;
    EXPECT_NE(text.rfind(name + " already exited\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace QuendaUpdater
