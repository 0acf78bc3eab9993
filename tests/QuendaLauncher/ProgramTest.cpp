// Starts the real launcher program as a user would and reads what it leaves behind.
#include <gtest/gtest.h>

#include <regex>

#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using Testing::ReadText;
using Testing::RunChild;
using Testing::TempDirectory;

TEST(Program, EachRunIsOneNumberedSessionInTheInstallationLog) {
    TempDirectory home;
    const std::filesystem::path program(TARNESK_PROGRAM);
    const std::map<std::string, std::string> environment{{"XDG_DATA_HOME", (home / "data").string()},
                                                         {"TMPDIR", (home / "tmp").string()}};
    for (int run = 0; run < 2; ++run) {
        const auto result = RunChild(program, {}, environment);
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
    }

    const auto logs = home / "data" / "Tarnesk" / "installations" /
                      LauncherUserDataPaths::GetDirectoryKey(program.parent_path().string()) / "logs";
    EXPECT_EQ(ReadText(logs / "session.counter"), "2");
    const std::string log = ReadText(logs / "TarneskLauncher.log");
    for (const char* session : {"1", "2"}) {
        const std::regex start(std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[S)") + session +
                               R"(\] ===== SESSION START =====\r\n)");
        const std::regex end(std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[S)") + session +
                             R"(\] ===== SESSION END reason=normal duration=\d+\.\ds =====\r\n)");
        EXPECT_TRUE(std::regex_search(log, start)) << log;
        EXPECT_TRUE(std::regex_search(log, end)) << log;
    }
    EXPECT_NE(log.find("[S2] [INFO ] Logger initialized\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("process-exit"), std::string::npos) << "the session ends once, normally";
}

}  // namespace
}  // namespace QuendaLauncher
