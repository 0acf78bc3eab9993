/*
 * Checks how one line of game telemetry becomes an event, and how that event and the exit code
 * together classify the end of a launch. Two entry points are compared: Parse takes any text and
 * keeps what it can, while TryParse first applies limits on size, characters, keys and field
 * count, and logs why it refuses a line. A fixed receive time makes events comparable by value and
 * their printed form predictable. The classification tests build their events with the lenient
 * Parse.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Services/Launch/GameExitClassification.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher {
namespace {

using std::chrono::system_clock;

// 57 years of 365 days are 20805 days after 1970-01-01. The 14 leap days in between pull the date
// back from 2027-01-01 to 2026-12-18, the date expected in the ToString text below.
const system_clock::time_point kReceived = system_clock::time_point{std::chrono::hours(24 * 365 * 57)};

GameLaunchTelemetryEvent Parse(std::string_view line) {
    return GameLaunchTelemetryEvent::Parse(line, kReceived);
}

TEST(GameLaunchTelemetryEvent, ParsesTheFieldsOfALine) {
    struct Case {
        const char* Line;
        TelemetryFields Fields;
    };
    // A token is split at its first "=", so "a=b=c" gives the value "b=c". Tokens with an empty
    // key, an empty value or no "=" are dropped. For a repeated key the last value wins, even if
    // the spelling differs in case. Spaces and tabs both separate tokens, and backslashes are kept
    // as they are.
    const std::vector<Case> cases = {
        {"event=crash  stage=main_loop_enter", {{"event", "crash"}, {"stage", "main_loop_enter"}}},
        {"=a b= c a=b=c", {{"a", "b=c"}}},
        {"event=stage event=exit", {{"event", "exit"}}},
        {"EVENT=Crash event=Stage", {{"event", "Stage"}}},
        {"\tsession=abc\t code=0x1 ", {{"session", "abc"}, {"code", "0x1"}}},
        {"path=C:\\game\\x.exe", {{"path", "C:\\game\\x.exe"}}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        const GameLaunchTelemetryEvent event = Parse(c.Line);
        EXPECT_EQ(event.Fields(), c.Fields) << c.Line;
        // The raw line stays exactly as received, including outer blanks and the tokens that gave
        // no field.
        EXPECT_EQ(event.RawLine(), c.Line);
        EXPECT_EQ(event.ReceivedAt(), kReceived);
    }
    // Keys are looked up ignoring case; the last spelling is kept with its value.
    const GameLaunchTelemetryEvent mixed =
        Parse("Event=stage STAGE=Create_Threads Session=s Reason=r CODE=7");
    EXPECT_EQ(mixed.Event(), "stage");
    EXPECT_EQ(mixed.Stage(), "Create_Threads");
    EXPECT_EQ(mixed.SessionId(), "s");
    EXPECT_EQ(mixed.Reason(), "r");
    EXPECT_EQ(mixed.Code(), "7");
    // A lookup would succeed with either spelling, so the stored key itself is read.
    EXPECT_EQ(Parse("event=stage eVeNt=exit").Fields().begin()->first, "eVeNt");
}

TEST(GameLaunchTelemetryEvent, ProblemEventsIgnoreCase) {
    // Only the value of the event field counts, and it must match as a whole: "crashed" is no
    // problem, and neither is "crash" as a stage or code.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"event=crash", true},    {"EVENT=Crash", true}, {"event=FATAL_EXIT", true},
        {"event=blocked", true},  {"event=exit", false}, {"event=stage stage=crash", false},
        {"event=crashed", false}, {"", false},           {"code=crash", false},
    };
    for (const auto& [line, problem] : cases) {
        EXPECT_EQ(Parse(line).IsProblem(), problem) << line;
    }
}

TEST(GameLaunchTelemetryEvent, DescribesAbsentFieldsAsUnknownOrNotApplicable) {
    EXPECT_EQ(Parse("").Describe(),
              R"(session=n/a, event=unknown, stage=unknown, code=n/a, reason=n/a, raw="")");
    // The order of the output is fixed and does not follow the line, where the reason comes before
    // the stage. An unlisted field such as extra appears only in the raw text.
    EXPECT_EQ(Parse(" event=crash session=abc code=0x5 reason=oom stage=load extra=1").Describe(),
              "session=abc, event=crash, stage=load, code=0x5, reason=oom, "
              R"(raw=" event=crash session=abc code=0x5 reason=oom stage=load extra=1")");
}

TEST(GameLaunchTelemetryEvent, CopiesWithOtherFieldsAndComparesByValue) {
    const GameLaunchTelemetryEvent event = Parse("event=crash session=a");
    // The new fields replace the old ones, while the raw line and receive time carry over. The raw
    // text still says crash, so the check on IsProblem shows that it is worked out from the
    // fields.
    const GameLaunchTelemetryEvent copy = event.WithFields({{"event", "stage"}, {"launch_id", "b"}});
    EXPECT_EQ(copy.RawLine(), event.RawLine());
    EXPECT_EQ(copy.ReceivedAt(), event.ReceivedAt());
    EXPECT_FALSE(copy.IsProblem());
    EXPECT_EQ(copy.Field("LAUNCH_ID"), "b");
    EXPECT_NE(copy, event);
    EXPECT_EQ(event, Parse("event=crash session=a"));
    // The receive time is part of equality: the same text one second later is a different event.
    EXPECT_NE(event,
              GameLaunchTelemetryEvent::Parse("event=crash session=a", kReceived + std::chrono::seconds(1)));
    EXPECT_EQ(
        event.ToString(),
        "GameLaunchTelemetryEvent { ReceivedAt = 2026-12-18T00:00:00+00:00, RawLine = event=crash session=a, "
        "Fields = { event = crash, session = a }, Event = crash, Stage = , SessionId = a, Reason = , Code = "
        ", "
        "IsProblem = True }");
}

TEST(GameLaunchTelemetryEvent, RefusesBadLinesFromOutsideWithALogLine) {
    struct Case {
        const char* Name;
        std::string Line;
        const char* Reason;  // nothing when the line is accepted
    };
    // The size limit is inclusive. "a=" plus 4094 characters is exactly 4096 bytes and passes; one
    // more is refused. The NUL case gives its length of 13, since the literal would otherwise end
    // at the zero byte. C2 85 is valid UTF-8 for a control character, so it must be refused for
    // that reason and not as bad encoding.
    const std::vector<Case> cases = {
        {"plain", "event=stage stage=main_loop_enter session=abc pid=42", nullptr},
        {"tab and non-ASCII value", "\tevent=stage path=D:\\\xE6\xB8\xB8\xE6\x88\x8F", nullptr},
        {"largest line", "a=" + std::string(GameLaunchTelemetryEvent::MaxLineBytes - 2, 'x'), nullptr},
        {"huge", "a=" + std::string(GameLaunchTelemetryEvent::MaxLineBytes - 1, 'x'),
         "longer than 4096 bytes"},
        {"escape sequence", "event=crash reason=\x1b[2J", "control characters"},
        {"NUL", std::string("event=crash\0x", 13), "control characters"},
        {"C1 control", "event=crash reason=\xC2\x85", "control characters"},
        {"not UTF-8", "event=crash reason=\xFF", "not UTF-8"},
        {"no fields", "hello world", "no key=value fields"},
        {"empty", "", "no key=value fields"},
        {"key with markup", "ev<ent>=crash", "a key that is not a plain name"},
        {"key too long", std::string(65, 'k') + "=v", "a key that is not a plain name"},
        {"many fields",
         [] {
             std::string line;
             // The 65 keys all differ, so none replaces another. The line is only 380 bytes long,
             // which leaves the field count as the reason to refuse it.
             for (int i = 0; i < 65; ++i) {
                 line += "k" + std::to_string(i) + "=v ";
             }
             return line;
         }(),
         "more than 64 fields"},
    };
    for (const Case& c : cases) {
        // Created anew for each case, so the lines compared below come from this one call.
        Testing::LogRecorder log(LogLevel::Warning);
        const std::optional<GameLaunchTelemetryEvent> event =
            GameLaunchTelemetryEvent::TryParse(c.Line, kReceived);
        if (c.Reason == nullptr) {
            ASSERT_TRUE(event.has_value()) << c.Name;
            // An accepted line must give the same event as the lenient Parse; the checks only
            // decide whether there is one.
            EXPECT_EQ(*event, Parse(c.Line)) << c.Name;
            EXPECT_TRUE(log.Lines().empty()) << c.Name;
            continue;
        }
        EXPECT_FALSE(event.has_value()) << c.Name;
        // Exactly one line is expected. It gives the size and the reason but not the refused text:
        // "hello world" is reported as 11 bytes.
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"Refusing a game telemetry line of " +
                                           std::to_string(c.Line.size()) + " bytes: " + c.Reason})
            << c.Name;
    }
}

TEST(GameExitClassification, ClassifiesTheEndOfALaunch) {
    struct Case {
        std::int32_t ExitCode;
        // Empty when there is no event at all, which differs from an event parsed from an empty
        // line.
        std::optional<const char*> Line;
        GameExitClassification Expected;
    };
    using enum GameExitClassification;
    // A problem event gives Abnormal even with exit code 0 or none. Otherwise a missing exit code
    // leaves the result unknown, and a nonzero code is Abnormal even beside a normal exit line.
    // Code 0 alone is not enough for Normal: the event must be "exit" and the reason or stage must
    // be the expected text, both in exact case.
    const std::vector<Case> cases = {
        {0, "event=exit reason=wWinMain_returning_normally", Normal},
        {0, "event=exit stage=wWinMain_returning_normally", Normal},
        {0, "event=Exit reason=wWinMain_returning_normally", UnknownReadiness},
        {0, "event=exit reason=WWINMAIN_RETURNING_NORMALLY", UnknownReadiness},
        {0, "event=exit reason=shutdown", UnknownReadiness},
        {0, "event=stage stage=wWinMain_returning_normally", UnknownReadiness},
        {0, std::nullopt, UnknownReadiness},
        {1, std::nullopt, Abnormal},
        {-1, "event=exit reason=wWinMain_returning_normally", Abnormal},
        {NoExitCode, std::nullopt, UnknownReadiness},
        {NoExitCode, "event=exit reason=wWinMain_returning_normally", UnknownReadiness},
        {NoExitCode, "event=crash", Abnormal},
        {0, "EVENT=Fatal_Exit reason=wWinMain_returning_normally", Abnormal},
        {0, "event=BLOCKED", Abnormal},
    };
    for (const Case& c : cases) {
        const std::optional<GameLaunchTelemetryEvent> event =
            c.Line ? std::optional(Parse(*c.Line)) : std::nullopt;
        EXPECT_EQ(ClassifyExit(c.ExitCode, event), c.Expected)
            << c.ExitCode << " " << c.Line.value_or("(none)");
    }
    EXPECT_EQ(ToString(Normal), "Normal");
    EXPECT_EQ(ToString(UnknownReadiness), "UnknownReadiness");
    EXPECT_EQ(ToString(Abnormal), "Abnormal");
}

}  // namespace
}  // namespace QuendaLauncher
