/*
 * Checks where the updater's log ends up: beside the launcher's own log, then in a fallback
 * folder, then on standard error. Folders are made unusable by putting a file where a folder is
 * needed, and a scoped known-folder root keeps the paths inside a temporary directory.
 */
#include "QuendaUpdater/UpdaterLog.h"

#include <gtest/gtest.h>

#include <regex>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/TempDirectory.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using QuendaLauncher::Testing::ReadText;
using QuendaLauncher::Testing::TempDirectory;
using QuendaLauncher::Testing::WriteText;

// Matches the bracketed date and time with milliseconds and the blank after it, so the tests do
// not depend on the real time.
const std::string Stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

TEST(UpdaterLogTests, AppendsStampedLinesBesideTheLauncherLogAcrossRuns) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp.Path());
    const fs::path target = temp / "install" / "tarnesk.exe";
    const fs::path expected =
        QuendaLauncher::LauncherUserDataPaths::GetLogsDirectory(target.parent_path()) / UpdaterLog::FileName;

    for (const std::string message : {"first run", "second run"}) {
        // A new object for each message plays a new run of the updater; the second must add to the
        // file, not replace it.
        UpdaterLog log;
        log.Open(target.string());
        ASSERT_EQ(log.FilePath(), expected);
        log.Log(message);
    }
    const std::string text = ReadText(expected);
    // regex_match has to cover the whole text, so a lost first run or an extra line fails the
    // test.
    EXPECT_TRUE(
        std::regex_match(text, std::regex(Stamp + "Updater log opened\\.\r\n" + Stamp + "first run\r\n" +
                                          Stamp + "Updater log opened\\.\r\n" + Stamp + "second run\r\n")))
        << text;
}

TEST(UpdaterLogTests, FallsBackToTheTemporaryFolderThenToStandardError) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp.Path());
    // A file where a folder should be makes a folder unwritable even for root.
    WriteText(temp / "blocked", "");
    const fs::path unwritable = temp / "blocked" / "logs";

    {
        UpdaterLog log;
        testing::internal::CaptureStderr();
        // Success means that some file was opened, here the fallback; the reason for giving up the
        // first folder goes to standard error.
        EXPECT_TRUE(log.TryOpen(unwritable, UpdaterLog::FallbackDirectory()));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("Updater log unavailable: " + unwritable.string() + ": "), std::string::npos)
            << errors;
        EXPECT_EQ(log.FilePath(), UpdaterLog::FallbackDirectory() / UpdaterLog::FileName);
        EXPECT_EQ(UpdaterLog::FallbackDirectory(),
                  QuendaLauncher::Platform::TempDirectory() / "Tarnesk" / "logs");
    }
    {
        UpdaterLog log;
        testing::internal::CaptureStderr();
        // The fallback lies below the same blocking file, so both folders fail. The log stays
        // usable without a file path and writes to standard error.
        EXPECT_FALSE(log.TryOpen(unwritable, unwritable / "fallback"));
        log.Log("to the console");
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(log.FilePath());
        // A search instead of a full match, because the captured text also holds the messages
        // about the folders that failed.
        EXPECT_TRUE(std::regex_search(errors, std::regex(Stamp + "to the console\r\n"))) << errors;
    }
}

TEST(UpdaterLogTests, MovesToTheFallbackWhenTheOpenFileCannotBeWritten) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp.Path());
    UpdaterLog log;
    ASSERT_TRUE(log.TryOpen(temp / "primary", UpdaterLog::FallbackDirectory()));
    // On Linux a handle to a deleted file still accepts writes, so the log has to notice that the
    // path itself is lost.
    fs::remove_all(temp / "primary");
    WriteText(temp / "primary", "");  // the folder is now a file
    log.Log("after the loss");
    ASSERT_EQ(log.FilePath(), UpdaterLog::FallbackDirectory() / UpdaterLog::FileName);
    // The message that met the failure is not dropped: it follows the opening line in the fallback
    // file, which must have been empty before.
    EXPECT_TRUE(std::regex_match(ReadText(*log.FilePath()), std::regex(Stamp + "Updater log opened\\.\r\n" +
                                                                       Stamp + "after the loss\r\n")));
}

}  // namespace
}  // namespace QuendaUpdater
