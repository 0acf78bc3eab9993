/*
 * Runs a log writer against real files in a throwaway home and compares the text it leaves with
 * expected patterns. The writer remembers recent lines from the start; Initialize gives it a
 * folder, takes the next session number from the counter file and marks the session's start, and
 * EndSession marks its end. Several tests disturb that path with damaged counters, a file at its
 * size limit or failing file operations, and logging must go on without throwing. The last test
 * uses a child process, because a marker written at process exit has to be read from outside.
 */
#include "QuendaLauncher/Utils/Logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

// A log of its own in a private home, for a launcher folder inside it.
class LoggerTest : public ::testing::Test {
protected:
    // Declared first because the two members below are built from it. Members are destroyed in
    // reverse order, so the folder also outlasts them.
    TempDirectory home;
    Platform::ScopedKnownFolderRoot knownFolders{home.Path()};
    fs::path launcher = home / "Games" / "Tarnesk";

    fs::path LogsDirectory() const { return LauncherUserDataPaths::GetLogsDirectory(launcher); }
    fs::path LogFile() const { return LogsDirectory() / "TarneskLauncher.log"; }
};

TEST_F(LoggerTest, LinesCarryTimeSessionPaddedLevelAndSourceForDebugAndError) {
    LogWriter log;
    log.Initialize(LogLevel::Debug, {launcher});
    // The four calls share one location, so the line number expected below fits both the debug and
    // the error line.
    const auto here = std::source_location::current();
    log.Log(LogLevel::Debug, "d", here);
    log.Log(LogLevel::Info, "i", here);
    log.Log(LogLevel::Warning, "w", here);
    log.Log(LogLevel::Error, "e", here);

    const std::string location = "[LoggerTests.TestBody:" + std::to_string(here.line()) + "] ";
    const std::string time = R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[S1\] )";
    const std::string text = ReadText(LogFile());
    // Puts a backslash before brackets and dots so that the location matches literally: "[A.B:7] "
    // becomes "\[A\.B:7\] ".
    const std::string escaped = std::regex_replace(location, std::regex(R"([\[\].])"), R"(\$&)");
    EXPECT_TRUE(std::regex_search(text, std::regex(time + R"(\[DEBUG\] )" + escaped + "d\r\n"))) << text;
    // INFO is padded to five characters, while the longer WARNING is written whole. In both
    // patterns the message follows the level directly, with no source location.
    EXPECT_TRUE(std::regex_search(text, std::regex(time + R"(\[INFO \] i\r\n)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(time + R"(\[WARNING\] w\r\n)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(time + R"(\[ERROR\] )" + escaped + "e\r\n"))) << text;
}

// CallerLocation has to find the member's name in the signature the compiler reports. The members
// here are shapes that are hard to cut out: a template, an operator with an angle bracket in its
// name and a conversion with a space in its name.
struct Program {
    static std::string Run() { return CallerLocation(std::source_location::current()); }
    template <typename T>
    static std::string Generic() {
        return CallerLocation(std::source_location::current());
    }
    // Operators have no return value to carry the location out, so they leave it here.
    static inline std::string last;
    bool operator<(const Program&) const {
        last = CallerLocation(std::source_location::current());
        return false;
    }
    explicit operator bool() const {
        last = CallerLocation(std::source_location::current());
        return false;
    }
};

TEST(CallerLocation, NamesFileWithoutLastExtensionAndTheMember) {
    const std::string plain = Program::Run();
    EXPECT_TRUE(std::regex_match(plain, std::regex(R"(LoggerTests\.Run:\d+)"))) << plain;
    const std::string generic = Program::Generic<std::vector<int>>();
    EXPECT_TRUE(std::regex_match(generic, std::regex(R"(LoggerTests\.Generic:\d+)"))) << generic;
    (void)(Program() < Program());
    EXPECT_TRUE(std::regex_match(Program::last, std::regex(R"(LoggerTests\.operator<:\d+)")))
        << Program::last;
    (void)static_cast<bool>(Program());
    EXPECT_TRUE(std::regex_match(Program::last, std::regex(R"(LoggerTests\.operator bool:\d+)")))
        << Program::last;
    // The lambda's own function is not named in the result; the enclosing TestBody is.
    const std::string inLambda = [] { return CallerLocation(std::source_location::current()); }();
    EXPECT_TRUE(std::regex_match(inLambda, std::regex(R"(LoggerTests\.TestBody:\d+)"))) << inLambda;
}

TEST_F(LoggerTest, SessionsAreNumberedAndMarked) {
    {
        LogWriter first;
        first.Initialize(LogLevel::Info, {launcher});
        first.EndSession("normal");
        // A session ends once. The pattern below wants session 2 to start right after the "normal"
        // marker, so a second marker would fail it.
        first.EndSession("again");
    }
    LogWriter second;
    second.Initialize(LogLevel::Info, {launcher});
    second.Log(LogLevel::Info, "second run", std::source_location::current());
    second.EndSession("");

    EXPECT_EQ(ReadText(LogsDirectory() / "session.counter"), "2");
    const std::string text = ReadText(LogFile());
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
    // The whole text must match, and "[\s\S]*" marks the two gaps where other lines may stand; a
    // plain "." would stop at a line break.
    const std::regex expected(
        stamp + R"(\[S1\] ===== SESSION START =====\r\n)" +    //
        R"([\s\S]*\[S1\] \[INFO \] Logger initialized\r\n)" +  //
        stamp + R"(\[S1\] ===== SESSION END reason=normal duration=\d+\.\ds =====\r\n)" + stamp +
        R"(\[S2\] ===== SESSION START =====\r\n)" + R"([\s\S]*\[S2\] \[INFO \] second run\r\n)" +  //
        stamp + R"(\[S2\] ===== SESSION END duration=\d+\.\ds =====\r\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LoggerTest, DamagedCounterRestartsNumberingAtOne) {
    const std::string kOversized(5000, '7');
    // The counter holds the last number used, so 41 with blanks around it leads to 42. 2147483647
    // is the largest signed 32-bit value and has no successor, so numbering restarts, as it does
    // for text, a negative number, an empty file and 5000 digits.
    const struct {
        const char* content;
        const char* next;
    } cases[] = {{"abc", "1"},        {"-7", "1"}, {" 41 \r\n", "42"},
                 {"2147483647", "1"}, {"", "1"},   {kOversized.c_str(), "1"}};
    for (const auto& c : cases) {
        WriteText(LogsDirectory() / "session.counter", c.content);
        LogWriter log;
        log.Initialize(LogLevel::Info, {launcher});
        EXPECT_EQ(ReadText(LogsDirectory() / "session.counter"), c.next)
            << "counter was '" << c.content << "'";
    }
}

TEST_F(LoggerTest, AtTenMebibytesTheFileKeepsItsNewerHalf) {
    LogWriter log;
    log.Initialize(LogLevel::Info, {launcher});
    // Lines of varying length so the middle falls inside a line; the size is exactly the threshold.
    std::string content;
    for (int i = 0; content.size() < LogWriter::TrimThreshold; ++i) {
        content += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + "\r\n";
    }
    content.resize(LogWriter::TrimThreshold);
    // Written after Initialize, so it replaces the lines of the session's start, and the next Log
    // call meets a file exactly at the threshold.
    WriteText(LogFile(), content);

    log.Log(LogLevel::Info, "after trim", std::source_location::current());

    // The start of the first whole line after the middle. In a 20-byte text with a line break at
    // index 13, the search begins at 10, finds 13 and gives 14, so the last 6 bytes are kept.
    const std::size_t firstKept = content.find('\n', content.size() / 2) + 1;
    const std::string text = ReadText(LogFile());
    ASSERT_GT(text.size(), content.size() - firstKept);
    EXPECT_EQ(text.substr(0, content.size() - firstKept), content.substr(firstKept));
    // The search begins where the kept part ends, so the new line must come after the old ones.
    EXPECT_NE(text.find("[INFO ] after trim\r\n", content.size() - firstKept), std::string::npos);
}

TEST_F(LoggerTest, RemembersTheLast400LinesCutTo1000Characters) {
    LogWriter log;  // Works in memory before (and without) Initialize.
    log.Log(LogLevel::Info, std::string(1500, 'a'), std::source_location::current());
    // The limit counts the whole line, so the time, session and level in front take their share of
    // the 1000 characters.
    EXPECT_EQ(log.GetRecentLines(1).front().size(), 1000u);
    for (int i = 1; i <= 400; ++i) {
        log.Log(LogLevel::Info, "line " + std::to_string(i), std::source_location::current());
    }
    const auto lines = log.GetRecentLines(1000);
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_TRUE(lines.front().ends_with("line 1"));
    EXPECT_TRUE(lines.back().ends_with("line 400"));
    EXPECT_TRUE(log.GetRecentLines(2).front().ends_with("line 399"));
    EXPECT_FALSE(fs::exists(LogFile())) << "nothing reaches the disk before Initialize";

    log.Initialize(LogLevel::Info, {launcher});
    log.Log(LogLevel::Info, std::string(1500, 'b'), std::source_location::current());
    // The cut applies to the remembered lines; the file gets all 1500 characters.
    EXPECT_NE(ReadText(LogFile()).find(std::string(1500, 'b') + "\r\n"), std::string::npos);
}

TEST_F(LoggerTest, SecondInitializeChangesNothing) {
    LogWriter log;
    log.Initialize(LogLevel::Warning, {launcher});
    log.Initialize(LogLevel::Debug, {home / "elsewhere"});
    EXPECT_EQ(log.MinimumLevel(), LogLevel::Warning);
    EXPECT_EQ(log.LogFilePath(), LogFile());
    log.Log(LogLevel::Info, "filtered", std::source_location::current());
    EXPECT_EQ(ReadText(LogFile()).find("filtered"), std::string::npos);
}

TEST_F(LoggerTest, FallsBackToTheTemporaryFolderAndSurvivesNoUsableFolder) {
    const fs::path primary = LogsDirectory();
    {
        // The data folder refuses everything: the temporary folder takes the log.
        Platform::ScopedFileFault denied([&](Platform::FileOperation, const fs::path& path) {
            // Refuses paths that begin with the data folder's log directory, so operations in the
            // temporary folder still run.
            return path.string().starts_with(primary.string()) ? EACCES : 0;
        });
        LogWriter log;
        log.Initialize(LogLevel::Info, {launcher});
        EXPECT_EQ(log.LogFilePath(), Platform::TempDirectory() / "Tarnesk" / "installations" /
                                         LauncherUserDataPaths::GetDirectoryKey(launcher.string()) / "logs" /
                                         "TarneskLauncher.log");
    }
    Platform::ScopedFileFault readOnly([](Platform::FileOperation, const fs::path&) { return EROFS; });
    LogWriter log;
    log.Initialize(LogLevel::Info, {launcher});
    EXPECT_TRUE(log.LogFilePath().empty());
    log.Log(LogLevel::Info, "still remembered", std::source_location::current());
    log.EndSession("normal");
    // The logged line is still the newest, so EndSession added nothing to the remembered lines
    // here.
    EXPECT_TRUE(log.GetRecentLines(1).front().ends_with("still remembered"));
}

TEST_F(LoggerTest, WriteFailuresLoseLinesButNeverThrow) {
    LogWriter log;
    log.Initialize(LogLevel::Info, {launcher});
    {
        Platform::ScopedFileFault full([](Platform::FileOperation, const fs::path&) { return ENOSPC; });
        EXPECT_NO_THROW(log.Log(LogLevel::Info, "lost", std::source_location::current()));
    }
    // The fault ended with its scope. The writer must still be usable, and the lost line is not
    // written later.
    log.Log(LogLevel::Info, "kept", std::source_location::current());
    const std::string text = ReadText(LogFile());
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST(LoggerErrors, DescribeTheFailureAndItsCauses) {
    LogWriter log;
    std::vector<std::pair<std::string, LogLevel>> events;
    log.EntryWritten.Connect(
        [&](const std::string& message, LogLevel level) { events.emplace_back(message, level); });

    // The log shows ENOSPC as 0x80070070, the Windows result code for a full disk (0x70 is error
    // 112), and ENOENT further down as 0x80070002, file not found.
    const IoError blank("", nullptr, ENOSPC);
    log.Error("Save failed", &blank, std::source_location::current());
    EXPECT_TRUE(log.GetRecentLines(1).front().ends_with("] Save failed: [IoError 0x80070070] (no message)"))
        << log.GetRecentLines(1).front();

    std::exception_ptr cause;
    try {
        throw NotFoundError("gone", nullptr, ENOENT, "/x/settings.json");
    } catch (...) {
        cause = std::current_exception();
    }
    const InvalidOperationError outer("outer", cause);
    log.Error("Load failed", &outer, std::source_location::current());
    const auto lines = log.GetRecentLines(2);
    EXPECT_TRUE(lines[0].ends_with("] Load failed: [InvalidOperationError 0x80131509] outer")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        "]   Inner: QuendaLauncher::NotFoundError hr=0x80070002 file=/x/settings.json: gone"))
        << lines[1];

    // One event comes from the first error and two from the second, one for the failure and one
    // for its cause. Index 1 is therefore the outer message, passed on without the time, session
    // and level that the remembered line carries.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].first, "Load failed: [InvalidOperationError 0x80131509] outer");
    EXPECT_EQ(events[1].second, LogLevel::Error);

    log.SetMinimumLevel(LogLevel::Error);
    log.Log(LogLevel::Warning, "below the level", std::source_location::current());
    EXPECT_EQ(events.size(), 3u);
}

TEST(LoggerProcess, ExitWithoutEndingTheSessionWritesOneProcessExitMarker) {
    // Both modes must leave one end marker: "exit" the one for process exit, "normal" the one for
    // a regular end, to which the exit must not add another.
    for (const char* mode : {"exit", "normal"}) {
        TempDirectory home;
        const fs::path launcher = home / "launcher";
        const auto result =
            Testing::RunChild(Testing::HelperProgram("LogWriterChild"), {launcher.string(), mode},
                              {{"XDG_DATA_HOME", (home / "data").string()}});
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
        const fs::path log = home / "data" / "Tarnesk" / "installations" /
                             LauncherUserDataPaths::GetDirectoryKey(launcher.string()) / "logs" /
                             "TarneskLauncher.log";
        const std::string text = ReadText(log);
        const std::string expected = std::string(mode) == "exit" ? "reason=process-exit" : "reason=normal";
        EXPECT_NE(text.find("===== SESSION END " + expected), std::string::npos) << text;
        // The first and last match coincide when there is a single marker; the check above has
        // already ruled out none.
        EXPECT_EQ(text.find("SESSION END"), text.rfind("SESSION END")) << text;
        EXPECT_NE(text.find("[INFO ] child line\r\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace QuendaLauncher
