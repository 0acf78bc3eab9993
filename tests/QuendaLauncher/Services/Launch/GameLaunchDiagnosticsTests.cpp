/*
 * Checks how GameLaunchDiagnostics picks the telemetry line and the crash report that belong to
 * one launch and one process. A test fills a temporary game folder with fixture files or written
 * text, sets the write times relative to a fixed start, and then passes the folder, launch id,
 * process id and that start to the code under test. The launch id, the process id and the write
 * time must fit together for a match, so the tables vary one of them at a time. Later tests cover
 * the reading itself: long files, byte order marks and failing reads.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchDiagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Launch/GameExitClassification.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using Testing::TempDirectory;
using Testing::WriteText;

// The launch and the processes that the fixture files tell about: the client started as 4100 and
// handed over to 4242.
constexpr std::string_view kLaunch = "5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6";
constexpr std::string_view kHyphenated = "5d0c6f3e-9a7b-4c21-b8e4-a1f2c3d4e5f6";
// A whole second, so the one-second steps in the tables survive the cut to seconds in Touch. The
// optional is dereferenced unchecked, which relies on this literal being parseable.
const system_clock::time_point kStart = DateTime::ParseIso8601("2026-12-06T14:03:00Z")->ToUtcTimePoint();

const fs::path kFixtures = TARNESK_LAUNCH_DIAGNOSTICS_FIXTURES;

// A game folder with a diagnostics folder, into which fixture files are copied.
class GameFolder {
public:
    // Only builds the path. The folder need not exist yet, and one test relies on that.
    fs::path Diagnostics() const { return temp_ / GameLaunchDiagnostics::DiagnosticsFolder; }
    const fs::path& Path() const { return temp_.Path(); }

    // Copies a fixture file in under a name, last written at the given time.
    void Place(const fs::path& fixture, const std::string& name, system_clock::time_point written) const {
        // Copying needs the folder to exist, and creating it again for a second file does no harm.
        // Overwriting lets a test replace an uplink file under the same name halfway through.
        fs::create_directories(Diagnostics());
        fs::copy_file(kFixtures / fixture, Diagnostics() / name, fs::copy_options::overwrite_existing);
        // The time has to be set after the copy, since writing the file gives it the current time
        // and the freshness checks would then depend on when the test runs.
        Touch(name, written);
    }
    void Write(const std::string& name, std::string_view content, system_clock::time_point written) const {
        WriteText(Diagnostics() / name, content);
        Touch(name, written);
    }

private:
    void Touch(const std::string& name, system_clock::time_point written) const {
        // Converts from the system clock to the clock that the file system library uses for write
        // times. Fractions of a second are dropped first.
        fs::last_write_time(
            Diagnostics() / name,
            std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::seconds>(written)));
    }

    // Owned by the folder object, so a GameFolder declared inside a loop gives each case a
    // directory without files from the case before.
    TempDirectory temp_;
};

std::string UplinkName(std::string_view form) {
    return "tk-uplink_" + std::string(form) + ".log";
}

TEST(GameLaunchDiagnostics, SelectsTheTelemetryOfThisLaunchAndProcess) {
    // One file to place: which fixture supplies the content, the name it gets in the diagnostics
    // folder, and its write time as an offset from kStart. Content and name are separate so that a
    // matching name can be paired with content that does not match.
    struct File {
        const char* Fixture;
        std::string Name;
        system_clock::duration WrittenAfterStart;
    };
    struct Case {
        const char* Name;
        std::vector<File> Files;
        std::string LaunchId;
        std::int32_t ProcessId;
        std::string_view Status;
        std::string Source;
        const char* Event;  // the chosen line's event and stage, or nothing
    };
    const std::string compact = UplinkName(kLaunch);
    const std::string hyphenated = UplinkName(kHyphenated);
    const std::string launch(kLaunch);
    using S = GameTelemetrySelection;
    // A file written 1 s before the start still counts and one written 3 s before does not, so a
    // small tolerance applies. The same hand-off fixture yields the stage line for 4100 and the
    // crash line for 4242, because lines are filtered by process id. A compact name that is stale
    // or has no matching line does not end the search: the hyphenated name is tried next. Missing
    // means that nothing relevant was found at all, while a lone trail file is enough to turn the
    // answer into StaleOrUnmatched.
    const std::vector<Case> cases = {
        // The last problem wins over a later exit; other processes, other launches, stale stamps,
        // blank events and bad process ids are not matched.
        {"after hand-off",
         {{"uplink-handoff.log", compact, -1s}},
         launch,
         4242,
         S::Current,
         compact,
         "crash/"},
        {"before hand-off",
         {{"uplink-handoff.log", compact, 0s}},
         launch,
         4100,
         S::Current,
         compact,
         "stage/handoff"},
        {"braced id",
         {{"uplink-handoff.log", compact, 0s}},
         "{" + std::string(kHyphenated) + "}",
         4100,
         S::Current,
         compact,
         "stage/handoff"},
        {"another process",
         {{"uplink-handoff.log", compact, 0s}},
         launch,
         4300,
         S::StaleOrUnmatched,
         "none",
         nullptr},
        {"stale file",
         {{"uplink-handoff.log", compact, -3s}},
         launch,
         4242,
         S::StaleOrUnmatched,
         "none",
         nullptr},
        {"hyphenated only",
         {{"uplink-normal.log", hyphenated, 10min}},
         launch,
         4242,
         S::Current,
         hyphenated,
         "exit/"},
        {"stale compact, fresh hyphenated",
         {{"uplink-handoff.log", compact, -1h}, {"uplink-normal.log", hyphenated, 0s}},
         launch,
         4242,
         S::Current,
         hyphenated,
         "exit/"},
        {"unmatched compact, matching hyphenated",
         {{"uplink-normal.log", compact, 0s}, {"uplink-handoff.log", hyphenated, 0s}},
         launch,
         4100,
         S::Current,
         hyphenated,
         "stage/handoff"},
        {"another launch's file",
         {{"uplink-handoff.log", UplinkName("0f1e2d3c4b5a49688776655443322110"), 0s}},
         launch,
         4242,
         S::Missing,
         "none",
         nullptr},
        {"trail only",
         {{"crash-this-launch.txt", "tk-trail.txt", 0s}},
         launch,
         4242,
         S::StaleOrUnmatched,
         "none",
         nullptr},
        {"nothing", {}, launch, 4242, S::Missing, "none", nullptr},
        {"no launch id",
         {{"uplink-handoff.log", compact, 0s}},
         "",
         4242,
         S::MissingLaunchId,
         "none",
         nullptr},
        {"bad launch id",
         {{"uplink-handoff.log", compact, 0s}},
         "launch-1",
         4242,
         S::MissingLaunchId,
         "none",
         nullptr},
    };
    ManualClock clock;
    for (const Case& c : cases) {
        GameFolder game;
        // Needed for the case without files, which would otherwise test an absent folder instead
        // of an empty one.
        fs::create_directories(game.Diagnostics());
        for (const File& file : c.Files) {
            game.Place(file.Fixture, file.Name, kStart + file.WrittenAfterStart);
        }
        const GameTelemetrySelection selection =
            GameLaunchDiagnostics::SelectTelemetry(game.Path(), c.LaunchId, c.ProcessId, kStart, clock);
        EXPECT_EQ(selection.Status, c.Status) << c.Name;
        EXPECT_EQ(selection.Source, c.Source) << c.Name;
        // An assertion rather than an expectation, because the event is dereferenced below. A
        // failure here ends the whole test, so later cases do not run.
        ASSERT_EQ(selection.Event.has_value(), c.Event != nullptr) << c.Name;
        if (c.Event) {
            // Both parts are joined so that an absent stage shows as well: a crash line without
            // one gives "crash/".
            EXPECT_EQ(std::string(selection.Event->Event()) + "/" + std::string(selection.Event->Stage()),
                      c.Event)
                << c.Name;
            EXPECT_EQ(ParseInt32(selection.Event->Field("pid").value_or("")), c.ProcessId) << c.Name;
            // The receive time comes from the clock passed in, not from the file's write time or
            // the line's own stamp.
            EXPECT_EQ(selection.Event->ReceivedAt(), clock.UtcNow());
            EXPECT_EQ(selection.Summary(), "source=" + c.Source + ", " + selection.Event->Describe());
        } else {
            // Without an event there is no source to describe, so the summary is the bare status.
            EXPECT_EQ(selection.Summary(), c.Status);
        }
    }
}

TEST(GameLaunchDiagnostics, TheChosenEventClassifiesTheExit) {
    ManualClock clock;
    GameFolder game;
    game.Place("uplink-normal.log", UplinkName(kLaunch), kStart + 20min);
    const GameTelemetrySelection normal =
        GameLaunchDiagnostics::SelectTelemetry(game.Path(), kLaunch, 4242, kStart, clock);
    EXPECT_EQ(ClassifyExit(0, normal.Event), GameExitClassification::Normal);

    // Replaces the normal log under the same name. The exit code stays 0 in both calls, so only
    // the chosen event can move the result from Normal to Abnormal.
    game.Place("uplink-handoff.log", UplinkName(kLaunch), kStart + 20min);
    const GameTelemetrySelection crashed =
        GameLaunchDiagnostics::SelectTelemetry(game.Path(), kLaunch, 4242, kStart, clock);
    EXPECT_EQ(crashed.Event->Code(), "0xC0000005");
    EXPECT_EQ(ClassifyExit(0, crashed.Event), GameExitClassification::Abnormal);
}

TEST(GameLaunchDiagnostics, LinesThatCannotBeTrustedOrPredateTheProcessAreNotMatched) {
    const std::string id = "session=" + std::string(kLaunch) + " pid=4242";
    ManualClock clock;
    GameFolder game;
    // Only the first line may match. Its stamp is 2 s before kStart, which is within the
    // tolerance, while the next one is 3 s before and too old. The other two carry no stamp and
    // must be refused for their control characters and their length of over 4096 bytes. The three
    // refused lines are crashes placed last, so accepting one would make it win over the stage
    // line.
    game.Write(UplinkName(kLaunch),
               "event=stage stage=main_loop_enter " + id + " utc=2026-12-06T14:02:58Z\r\n" +  // CR trimmed
                   "event=crash " + id + " utc=2026-12-06T14:02:57Z\n" +  // written before this process
                   "event=crash reason=\x1b]0;owned\x07 " + id + "\n" +   // terminal escape
                   "event=crash " + id + " " + std::string(5000, 'x') + "=1\n",
               kStart);
    const GameTelemetrySelection selection =
        GameLaunchDiagnostics::SelectTelemetry(game.Path(), kLaunch, 4242, kStart, clock);
    ASSERT_TRUE(selection.Event.has_value());
    EXPECT_EQ(selection.Event->Stage(), "main_loop_enter");
    EXPECT_FALSE(selection.Event->IsProblem());
}

TEST(GameLaunchDiagnostics, ReadsTheTailOfALargeUplinkFile) {
    const std::string match =
        "event=stage stage=create_threads session=" + std::string(kLaunch) + " pid=4242\n";
    const std::string crash = "event=crash session=" + std::string(kLaunch) + " pid=4242\n";
    // 200 KiB: a crash line early on, filler lines, and a line that the 128 KiB cut runs through.
    std::string content = crash;
    const std::string filler = "event=stage stage=filler pid=1\n";
    // With a tail of 131072 bytes this stops at the first size of at least 204800 - 131072 + 1 -
    // 40 = 73689. Lines of 31 bytes after the 62-byte crash line reach 73718, where the cut line
    // begins.
    while (content.size() < 200 * 1024 - GameLaunchDiagnostics::TailBytes + 1 - 40) {
        content += filler;
    }
    const std::string cut = "event=crash session=" + std::string(kLaunch) + " pid=4242 note=cut-through\n";
    content += cut;
    // Fills up so that the file ends with the matching line and is at least 200 KiB long. The
    // total becomes 204824 bytes, so the tail starts at 204824 - 131072 = 73752, inside the cut
    // line that spans 73718 to 73797.
    while (content.size() + match.size() < 200 * 1024) {
        content += filler;
    }
    content += match;

    GameFolder game;
    game.Write(UplinkName(kLaunch), content, kStart);
    const fs::path file = game.Diagnostics() / UplinkName(kLaunch);
    const std::string tail = GameLaunchDiagnostics::ReadTail(file);
    const std::size_t firstLine = content.size() - GameLaunchDiagnostics::TailBytes;
    // These two assertions guard the arithmetic above: the cut line must start before the tail and
    // end after its first byte. If a changed line length or tail size broke that, the comparison
    // below would no longer test a split line.
    ASSERT_LT(content.rfind(cut, firstLine), firstLine);
    ASSERT_GT(content.rfind(cut, firstLine) + cut.size(), firstLine);
    // The rest of the split line is dropped, so the tail begins with the next whole line.
    EXPECT_EQ(tail, content.substr(content.rfind(cut, firstLine) + cut.size()));

    ManualClock clock;
    const GameTelemetrySelection selection =
        GameLaunchDiagnostics::SelectTelemetry(game.Path(), kLaunch, 4242, kStart, clock);
    ASSERT_TRUE(selection.Event.has_value());
    // Problems win over other events, so this stage can be chosen only if neither crash line was
    // seen. The filler belongs to process 1 and is not matched.
    EXPECT_EQ(selection.Event->Stage(), "create_threads");
}

TEST(GameLaunchDiagnostics, ReadTailDecodesByTheByteOrderMark) {
    // Without a mark the bytes are read as UTF-8, and an invalid byte becomes U+FFFD. The UTF-8
    // literal is split because the "a" would otherwise be taken into the hex escape. The UTF-16
    // text holds zero bytes, so its length of 10 is given explicitly; its bytes 38 6E are U+6E38,
    // which is E6 B8 B8 in UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a=1\nb=2\n", "a=1\nb=2\n"},
        {"\xEF\xBB\xBF"
         "a=1\n",
         "a=1\n"},
        {std::string("\xFF\xFE"
                     "a\0=\0\x38\x6E\n\0",
                     10),
         "a=\xE6\xB8\xB8\n"},
        {"a=\xFF\n", "a=\xEF\xBF\xBD\n"},
        {"", ""},
    };
    TempDirectory temp;
    for (const auto& [bytes, text] : cases) {
        WriteText(temp / "uplink.log", bytes);
        EXPECT_EQ(GameLaunchDiagnostics::ReadTail(temp / "uplink.log"), text);
    }
}

TEST(GameLaunchDiagnostics, ReadFailuresBecomeAnAnswer) {
    ManualClock clock;
    GameFolder game;
    game.Place("uplink-handoff.log", UplinkName(kLaunch), kStart);
    game.Place("crash-this-launch.txt", "tk-crash_1.txt", kStart);
    // Shows that the report is found while reading works, so the false below can only come from
    // the injected error.
    ASSERT_TRUE(GameLaunchDiagnostics::HasCurrentCrashReport(game.Path(), kLaunch, 4242, kStart));

    for (const int error : {EACCES, EIO}) {
        // Fails reads only; other operations get 0 and go ahead. The fault lasts for one pass of
        // the loop.
        Platform::ScopedFileFault denied([error](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Read ? error : 0;
        });
        // Compares the whole selection, so a failed read must leave nothing set besides the
        // status.
        EXPECT_EQ(GameLaunchDiagnostics::SelectTelemetry(game.Path(), kLaunch, 4242, kStart, clock),
                  GameTelemetrySelection{std::string(GameTelemetrySelection::ReadFailed)});
        EXPECT_FALSE(GameLaunchDiagnostics::HasCurrentCrashReport(game.Path(), kLaunch, 4242, kStart));
    }
}

TEST(GameLaunchDiagnostics, FindsACurrentCrashReportOfThisLaunch) {
    struct Case {
        const char* Fixture;
        std::string Name;
        system_clock::duration WrittenAfterStart;
        std::string LaunchId;
        bool Expected;
    };
    const std::string launch(kLaunch);
    // The prefix is matched with case and the extension without: ".TXT" is accepted, "tk-CRASH_"
    // is not. Write times follow the same tolerance as the telemetry, with -1 s accepted and -3 s
    // refused. The last two rows have a good name and time, so their content alone must rule them
    // out.
    const std::vector<Case> cases = {
        {"crash-this-launch.txt", "tk-crash_2026-12-06_140305.txt", 5s, launch, true},
        {"crash-this-launch.txt", "tk-fatal_x.txt", -1s, launch, true},
        {"crash-this-launch.txt", "tk-crash_.TXT", 0s, std::string(kHyphenated), true},
        {"crash-this-launch.txt", "tk-crash_x.txt", -3s, launch, false},
        {"crash-this-launch.txt", "tk-CRASH_x.txt", 0s, launch, false},
        {"crash-this-launch.txt", "tk-other_x.txt", 0s, launch, false},
        {"crash-this-launch.txt", "tk-crash_x.log", 0s, launch, false},
        {"crash-this-launch.txt", "tk-crash_x.txt", 0s, "0f1e2d3c4b5a49688776655443322110", false},
        {"crash-this-launch.txt", "tk-crash_x.txt", 0s, "", false},
        {"crash-other-process.txt", "tk-crash_x.txt", 0s, launch, false},
        {"crash-other-launch.txt", "tk-crash_x.txt", 0s, launch, false},
    };
    for (const Case& c : cases) {
        GameFolder game;
        game.Place(c.Fixture, c.Name, kStart + c.WrittenAfterStart);
        EXPECT_EQ(GameLaunchDiagnostics::HasCurrentCrashReport(game.Path(), c.LaunchId, 4242, kStart),
                  c.Expected)
            << c.Fixture << " as " << c.Name;
    }

    // Without a diagnostics folder, or with the report in a subfolder, there is none.
    GameFolder game;
    // A new GameFolder has no diagnostics folder yet, so this asks about a path that does not
    // exist and must get false, not an exception.
    EXPECT_FALSE(GameLaunchDiagnostics::HasCurrentCrashReport(game.Path(), kLaunch, 4242, kStart));
    fs::create_directories(game.Diagnostics() / "old");
    fs::copy_file(kFixtures / "crash-this-launch.txt", game.Diagnostics() / "old" / "tk-crash_x.txt");
    EXPECT_FALSE(GameLaunchDiagnostics::HasCurrentCrashReport(game.Path(), kLaunch, 4242, kStart));
}

}  // namespace
}  // namespace QuendaLauncher
