// How the watch of a started client ends, with the stand-in client: one that exits at once, one
// that crashes with a Windows status after reporting the crash, and one killed by a signal after
// it came up. Each ends in its status line, log line and reports; a crash the client did not
// report itself is written to its diagnostics folder and handed to its own reporter (another
// copy of the stand-in), each value an argument of its own.

#include "tests/QuendaLauncher/ViewModels/Main/GameLaunchBed.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GameSessionWatchTest : public Testing::GameLaunchBed {};

std::vector<std::string> Stages(const std::vector<Testing::LaunchErrorReports::Sent>& reports) {
    std::vector<std::string> stages;
    for (const auto& report : reports) {
        stages.push_back(report.Stage);
    }
    return stages;
}

std::vector<fs::path> StartupReports(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(folder, ignored)) {
        if (item.path().filename().string().starts_with("tk-startup_")) {
            found.push_back(item.path());
        }
    }
    return found;
}

TEST_F(GameSessionWatchTest, EachEndOfTheClientIsReportedAsItWent) {
    const fs::path reporter = Testing::PlaceClientStandIn(game / "ReportBugs" / "CReportBugs.exe");
    struct Case {
        const char* Name;
        std::string Actions;
        bool Kill;
        std::string LaunchStatus;
        std::string FinalStatus;
        std::string ExitLine;
        std::vector<std::string> ReportStages;
        bool StartupReport;
    };
    const Case cases[] = {
        {"exits at once",
         "bootstrap\nexit 0",
         false,
         "Game closed during startup",
         "Game closed during startup",
         "Game process exited (UnknownReadiness): ",
         {},
         false},
        {"crashes",
         "bootstrap\nevent crash code=0xC0000005\nexit 0xC0000005",
         false,
         "Game closed during startup",
         "Game closed during startup",
         "Game client abnormal process exit: ",
         {"game-client-telemetry-crash", "game-client-process-exit"},
         true},
        {"killed by a signal",
         "bootstrap\nstage first_frame_ready",
         true,
         "Game launched",
         "Game client closed unexpectedly",
         "Game client abnormal process exit: ",
         {"game-client-process-exit"},
         false},
    };
    Model();
    Drain();
    std::size_t reportsBefore = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.Name);
        fs::remove(record);
        fs::remove_all(game / "tk-diagnostics");
        shell->UseWindow(&window);
        shell->WindowCalls.clear();
        ClientActions(item.Actions);
        const std::size_t exitLinesBefore = log.StartingWith(item.ExitLine).size();
        Launch(std::nullopt);
        // The client comes up (or ends) in real time; the launch's waits and the watch's drain
        // then pass on the test clock.
        ASSERT_TRUE(RunUntil([&] { return launched; }, 100ms));
        EXPECT_EQ(Model().StatusText().toStdString(), item.LaunchStatus);
        const auto started = Testing::ReadStandInStarts(record);
        ASSERT_FALSE(started.empty());
        const std::string clientPid = started.front().ProcessId;
        if (item.Kill) {
            ASSERT_EQ(::kill(std::stoi(clientPid), SIGKILL), 0);
        }
        ASSERT_TRUE(RunUntil([&] { return WatchEnded(); }, 500ms));
        Drain();
        EXPECT_EQ(Model().StatusText().toStdString(), item.FinalStatus);
        const auto exits = log.StartingWith(item.ExitLine);
        ASSERT_EQ(exits.size(), exitLinesBefore + 1);
        EXPECT_NE(exits.back().find("pid=" + clientPid + ", "), std::string::npos) << exits.back();
        const auto reported = reports->Reports();
        const std::vector<Testing::LaunchErrorReports::Sent> fresh(
            reported.begin() + static_cast<std::ptrdiff_t>(reportsBefore), reported.end());
        EXPECT_EQ(Stages(fresh), item.ReportStages);
        reportsBefore = reported.size();

        const std::vector<fs::path> startup = StartupReports(game / "tk-diagnostics");
        ASSERT_EQ(startup.size(), item.StartupReport ? 1u : 0u);
        if (!item.StartupReport) {
            continue;
        }
        const std::string text = Testing::ReadText(startup[0]);
        EXPECT_TRUE(text.starts_with("=== Launcher Client Failure Report ===\r\n")) << text;
        EXPECT_NE(text.find("\r\nProcess ID: " + clientPid + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nExit Code: -1073741819 (0xC0000005)\r\n"), std::string::npos) << text;
        EXPECT_NE(
            text.find("\r\nMinidump: not available; the client exited without its own crash report.\r\n"),
            std::string::npos);

        // The reporter got each value as an argument of its own, the client's telemetry too.
        ASSERT_TRUE(RunUntil([&] { return Testing::ReadStandInStarts(record).size() == 2; }));
        const Testing::StandInStart seen = Testing::ReadStandInStarts(record)[1];
        const std::vector<std::string> expectedStart{reporter.string(),
                                                     "--auto-submit",
                                                     "--launcher-fallback",
                                                     "--client-arch",
                                                     "x86",
                                                     "--client-pid",
                                                     clientPid,
                                                     "--code",
                                                     "unknown",
                                                     "--process-exit-code",
                                                     "-1073741819"};
        ASSERT_GE(seen.Arguments.size(), expectedStart.size());
        EXPECT_EQ(std::vector<std::string>(
                      seen.Arguments.begin(),
                      seen.Arguments.begin() + static_cast<std::ptrdiff_t>(expectedStart.size())),
                  expectedStart);
        const auto reportAt = std::find(seen.Arguments.begin(), seen.Arguments.end(), "--report");
        ASSERT_NE(reportAt, seen.Arguments.end());
        // The reporter takes the report's place in the client's own (Windows) form.
        EXPECT_EQ(*(reportAt + 1), "tk-diagnostics\\" + startup[0].filename().string());
        EXPECT_NE(std::find(seen.Arguments.begin(), seen.Arguments.end(), "--crash-id"),
                  seen.Arguments.end());
    }
}

}  // namespace
}  // namespace QuendaLauncher
