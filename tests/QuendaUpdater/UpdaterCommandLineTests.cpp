/*
 * Pins down how the updater reads its arguments: names match exactly, the argument after a name is
 * its value whatever it looks like, and process ids are parsed separately and strictly.
 */
#include "QuendaUpdater/UpdaterCommandLine.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaUpdater {
namespace {

// An empty optional means the option was not given. RelaunchArgs has no such state: when absent it
// is an empty string.
struct ParseCase {
    std::vector<std::string> Arguments;
    std::optional<std::string> Pid;
    std::optional<std::string> Source;
    std::optional<std::string> Target;
    std::string RelaunchArgs;
    std::optional<std::string> RemoveFolder;
};

TEST(UpdaterCommandLineTests, ReadsOptionsByExactNameWithTheNextArgumentAsValue) {
    // In the row --source, --target, x the second argument is used up as the source, so no target
    // is set and x is skipped as a stray.
    const std::vector<ParseCase> cases = {
        {{"--pid", "12", "--source", "C:\\a b\\new.exe", "--target", "old.exe"},
         "12",
         "C:\\a b\\new.exe",
         "old.exe",
         "",
         {}},
        // An option in the last position has no value and is ignored.
        {{"--source", "a.exe", "--target"}, {}, "a.exe", {}, "", {}},
        // A later occurrence wins.
        {{"--pid", "12", "--pid", "34"}, "34", {}, {}, "", {}},
        // Names are case-sensitive; a stray argument is skipped alone.
        {{"--PID", "12", "stray", "--relaunch-args", "--minimized"}, {}, {}, {}, "--minimized", {}},
        // A value that looks like an option is still the value.
        {{"--source", "--target", "x"}, {}, "--target", {}, "", {}},
        {{"--remove-folder", "dir", "--source", "s", "--target", "t"}, {}, "s", "t", "", "dir"},
        {{}, {}, {}, {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        const auto parsed = UpdaterCommandLine::Parse(c.Arguments);
        EXPECT_EQ(parsed.Pid, c.Pid);
        EXPECT_EQ(parsed.Source, c.Source);
        EXPECT_EQ(parsed.Target, c.Target);
        EXPECT_EQ(parsed.RelaunchArgs, c.RelaunchArgs);
        EXPECT_EQ(parsed.RemoveFolder, c.RemoveFolder);
    }
}

TEST(UpdaterCommandLineTests, ProcessIdIsADecimal32BitInteger) {
    // Blanks around the number and one sign are accepted. Negative values pass as well, so a
    // caller cannot take the result to be positive.
    const std::vector<std::pair<std::string, std::int32_t>> good = {
        {"34", 34}, {"  34\t", 34}, {"+34", 34}, {"-1", -1}, {"2147483647", 2147483647}};
    for (const auto& [text, value] : good) {
        EXPECT_EQ(ParseProcessId(text), value) << text;
    }
    // 2147483648 is one above the largest 32-bit value and must throw, not wrap. Blanks inside,
    // trailing letters, a hex prefix, a double sign and a sign alone are refused too.
    for (const std::string text : {"", " ", "2147483648", "12a", "0x10", "1 2", "+-1", "+"}) {
        EXPECT_THROW(ParseProcessId(text), QuendaLauncher::InvalidDataError) << text;
    }
}

}  // namespace
}  // namespace QuendaUpdater
