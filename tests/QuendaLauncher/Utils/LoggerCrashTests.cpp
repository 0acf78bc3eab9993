// A real child process starts a log over a full log file and is killed before each step that
// changes the logs folder: the log is then the old file (with whole lines appended) or the
// trimmed one, the session counter holds the old number or the next, and the next start
// trims and counts as if nothing had stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

class LoggerCrash : public testing::Test {
protected:
    TempDirectory home;
    fs::path launcher = home / "Games" / "Tarnesk";
    fs::path logs = [&] {
        const Platform::ScopedKnownFolderRoot knownFolders(home.Path());
        return LauncherUserDataPaths::GetLogsDirectory(launcher);
    }();
    fs::path logFile = logs / "TarneskLauncher.log";
    fs::path counterFile = logs / "session.counter";
    // Numbered lines of varying length, exactly at the size that makes the next line trim.
    std::string full = [] {
        std::string content;
        for (int i = 0; content.size() < LogWriter::TrimThreshold; ++i) {
            content +=
                "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + "\r\n";
        }
        content.resize(LogWriter::TrimThreshold);
        return content;
    }();

    void WriteOld() {
        fs::remove_all(logs);
        fs::create_directories(logs);
        WriteText(logFile, full);
        WriteText(counterFile, "41");
    }

    std::vector<std::string> Arguments(long stopAt) const {
        return {home.Path().string(), launcher.string(), std::to_string(stopAt)};
    }

    std::vector<std::string> RunToTheEnd() {
        return Testing::RunStepsToTheEnd("LogTrimChild", Arguments(999999));
    }

    void KillAt(long stopAt) { Testing::KillAtStop("LogTrimChild", Arguments(stopAt), home / "log.stopped"); }

    // Where the newer half a trim keeps starts in the full file, read from a trimmed log.
    std::size_t KeptFrom(const std::string& trimmed) const {
        const std::string firstLine = trimmed.substr(0, trimmed.find('\n') + 1);
        const std::size_t at = full.find("\n" + firstLine);
        return at == std::string::npos ? std::string::npos : at + 1;
    }

    // A trimmed log: the full file's newer half, from the start of a line near its middle, then
    // whole lines, and below the size that trims.
    bool IsTrimmed(const std::string& text) const {
        const std::size_t kept = KeptFrom(text);
        return kept != std::string::npos && kept > full.size() / 3 && kept < full.size() * 2 / 3 &&
               text.starts_with(std::string_view(full).substr(kept)) && text.ends_with("\r\n") &&
               text.size() < LogWriter::TrimThreshold;
    }
};

TEST_F(LoggerCrash, KilledAtEveryStepTheLogAndCounterAreOldOrNew) {
    WriteOld();
    const std::vector<std::string> steps = RunToTheEnd();
    EXPECT_EQ(ReadText(counterFile), "42");
    const std::string trimmed = ReadText(logFile);
    ASSERT_TRUE(IsTrimmed(trimmed));
    ASSERT_THAT(trimmed, testing::HasSubstr("after trim\r\n"));
    EXPECT_THAT(steps, testing::Contains("move session.counter"));
    EXPECT_THAT(steps, testing::Contains("move TarneskLauncher.log"));
    ASSERT_EQ(steps.back(), "done");

    int oldSeen = 0;
    int trimmedSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        WriteOld();
        KillAt(stopAt);
        const std::string point = "before " + steps[stopAt - 1];
        const std::string counter = ReadText(counterFile);
        EXPECT_TRUE(counter == "41" || counter == "42") << point << ": " << counter;
        const std::string text = ReadText(logFile);
        // The old file may have gained whole lines before the trim.
        const bool isOld = text.starts_with(full) && (text == full || text.ends_with("\r\n"));
        const bool isTrimmed = IsTrimmed(text);
        EXPECT_TRUE(isOld || isTrimmed) << point << ": " << text.size() << " bytes";
        oldSeen += isOld;
        trimmedSeen += isTrimmed;

        // The next start counts on from what it finds and trims a log still too large.
        RunToTheEnd();
        EXPECT_EQ(ReadText(counterFile), counter == "41" ? "42" : "43") << point;
        EXPECT_TRUE(IsTrimmed(ReadText(logFile))) << point;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(trimmedSeen, 0);
}

}  // namespace
}  // namespace QuendaLauncher
