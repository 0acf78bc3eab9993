/*
 * Checks that the bootstrap log appends time-stamped entries to a file in the launcher's logs
 * folder and that writing does not throw. The tests redirect the known folders before the first
 * write, as the log finds its path through them.
 */
#include "QuendaLauncher/BootstrapLog.h"

#include <gtest/gtest.h>

#include <regex>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

TEST(BootstrapLog, AppendsStampedLinesInTheLogsFolder) {
    Testing::TempDirectory temp;
    Platform::ScopedKnownFolderRoot root(temp.Path());
    BootstrapLog::Write("first");
    BootstrapLog::Write("second line\nwith a break");

    const auto path = BootstrapLog::FilePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, LauncherUserDataPaths::GetLogsDirectory(LauncherUserDataPaths::LauncherDirectory()) /
                         "TarneskLauncher.bootstrap.log");
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
    // A line break inside a message stays a bare \n while each entry ends in \r\n; regex_match
    // must cover the whole file, so nothing else may be in it.
    const std::regex expected(stamp + "first\r\n" + stamp + "second line\nwith a break\r\n");
    EXPECT_TRUE(std::regex_match(Testing::ReadText(*path), expected)) << Testing::ReadText(*path);
}

TEST(BootstrapLog, NeverFails) {
    {
        Platform::ScopedKnownFolderRoot unknown("");  // no data folder at all
        EXPECT_FALSE(BootstrapLog::FilePath());
        EXPECT_NO_THROW(BootstrapLog::Write("lost"));
    }
    Testing::TempDirectory temp;
    Platform::ScopedKnownFolderRoot root(temp.Path());
    // Fails each file operation with a full disk for as long as it lives.
    Platform::ScopedFileFault full(
        [](Platform::FileOperation, const std::filesystem::path&) { return ENOSPC; });
    EXPECT_NO_THROW(BootstrapLog::Write("lost"));
}

}  // namespace
}  // namespace QuendaLauncher
