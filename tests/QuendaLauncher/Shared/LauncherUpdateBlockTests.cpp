/*
 * Tests the record that holds back a launcher build after the system refused to run it, and the
 * parking of the update channel that goes with it. Record writes identity, time and error code,
 * and TryReadRecent answers for one day after that time. Park notes the current channel in a file
 * beside settings.json and sets the channel to dev; RestoreParkedChannel reverses this and removes
 * the note. The tests watch above all what happens to these two files when something is missing,
 * damaged or cannot be written.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// All paths derive from the launcher folder through the known folder root, which is redirected
// into the temporary folder so that a test never touches the real user profile. root_ is built
// from folder_, so folder_ has to be declared first.
class LauncherUpdateBlockTest : public ::testing::Test {
protected:
    fs::path Launcher() const { return folder_ / "launcher"; }
    fs::path Data() const { return LauncherUserDataPaths::GetRoot(Launcher()); }
    fs::path Settings() const { return Data() / "settings.json"; }
    fs::path Parked() const { return Data() / "launcher-update-parked.txt"; }

    TempDirectory folder_;
    Platform::ScopedKnownFolderRoot root_{folder_ / "home"};
    ManualClock clock_;
};

TEST_F(LauncherUpdateBlockTest, RecordIsThreeLinesAndBlocksItsBuildForOneDay) {
    LauncherUpdateBlock::Record(Launcher(), "  1.0.26+8f3a \n", 4551, clock_);
    EXPECT_EQ(ReadText(LauncherUpdateBlock::GetPath(Launcher())),
              "1.0.26+8f3a\n" + LauncherUpdateBlock::FormatUtc(clock_.UtcNow()) + "\n4551");
    // 1234567 steps of 100 ns are 0.1234567 seconds, which gives the seven decimals expected
    // below. The cast fits the sum to the clock's own tick, which differs between platforms.
    const auto moment = std::chrono::sys_days{std::chrono::year{2026} / 12 / 6} + 14h + 3min +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(1234567 * 100ns);
    EXPECT_EQ(LauncherUpdateBlock::FormatUtc(moment), "2026-12-06T14:03:00.1234567Z");

    clock_.Advance(23h);
    // An identity without a build part matches on the version alone, so 1.0.26 is held back by a
    // record of 1.0.26+8f3a. If both name a build, the builds must be equal, letter case included.
    const struct {
        std::string Identity;
        bool Blocked;
    } cases[] = {{"1.0.26+8f3a", true},
                 {"1.0.26", true},
                 {"1.0.26+9b1c", false},
                 {"1.0.27", false},
                 {"1.0.26+8F3A", false}};
    for (const auto& c : cases) {
        const auto record = LauncherUpdateBlock::TryReadRecent(Launcher(), c.Identity, clock_);
        EXPECT_EQ(record.has_value(), c.Blocked) << c.Identity;
        if (record) {
            EXPECT_EQ(record->Win32Code, 4551);
            // At this point the record is 23 hours old, which also shows that the time read back
            // is exactly the one written.
            EXPECT_EQ(clock_.UtcNow() - record->RecordedAtUtc, 23h);
        }
    }
    // Makes the record exactly 24 hours old. The limit itself is already outside, so the build may
    // be tried again.
    clock_.Advance(1h);
    EXPECT_FALSE(LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26+8f3a", clock_));

    // The next record replaces the earlier one.
    LauncherUpdateBlock::Record(Launcher(), "1.0.27+c1", 1260, clock_);
    EXPECT_FALSE(LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26", clock_));
    EXPECT_EQ(LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.27", clock_)->Win32Code, 1260);
}

// Identity and time are required and the code is optional: without a time that can be read there
// is no block, while a missing or unreadable code becomes 0.
TEST_F(LauncherUpdateBlockTest, HandWrittenRecordsAreReadLeniently) {
    const std::string now = LauncherUpdateBlock::FormatUtc(clock_.UtcNow());
    const std::string ahead = LauncherUpdateBlock::FormatUtc(clock_.UtcNow() + 30h);
    const struct {
        std::string Text;
        bool Blocked;
        int Code;
    } cases[] = {
        {"1.0.26+b8\r\n" + now + "\r\n-5\r\n", true, -5},  // CRLF line ends are trimmed away
        {"1.0.26+b8\n" + now, true, 0},                    // no code line
        {"1.0.26+b8\n" + now + "\nnot a number", true, 0},
        {"1.0.26+b8\n" + ahead + "\n4580", true, 4580},  // ahead of the clock counts as recent
        {"1.0.26+b8", false, 0},
        {"1.0.26+b8\nyesterday\n4551", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        WriteText(LauncherUpdateBlock::GetPath(Launcher()), c.Text);
        const auto record = LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26", clock_);
        EXPECT_EQ(record.has_value(), c.Blocked) << c.Text;
        EXPECT_EQ(record ? record->Win32Code : 0, c.Code) << c.Text;
    }
    // A record in the future blocks until one day after its own time.
    WriteText(LauncherUpdateBlock::GetPath(Launcher()), "1.0.26\n" + ahead);
    // The record lies 30 hours ahead, so after 53 hours it is 23 hours old and still blocks. One
    // more hour makes it 24 and ends the block.
    clock_.Advance(53h);
    EXPECT_TRUE(LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26", clock_));
    clock_.Advance(1h);
    EXPECT_FALSE(LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26", clock_));

    // A record at the far end of the calendar blocks, and its retry time lies after it.
    WriteText(LauncherUpdateBlock::GetPath(Launcher()), "1.0.26\n9999-12-31T23:59:59.9999999Z");
    const auto far = LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26", clock_);
    ASSERT_TRUE(far);
    // Where the system clock counts nanoseconds in 64 bits it ends in the year 2262, so the year
    // 9999 cannot be expected back exactly. The test asks only for a time more than fifty years
    // ahead.
    EXPECT_GT(far->RecordedAtUtc, clock_.UtcNow() + 24h * 365 * 50);
    // Adding the lifetime must not overflow, which would place the retry time before the record.
    EXPECT_GT(far->RecordedAtUtc + LauncherUpdateBlock::Lifetime, far->RecordedAtUtc);

    LauncherUpdateBlock::Clear(Launcher());
    EXPECT_FALSE(fs::exists(LauncherUpdateBlock::GetPath(Launcher())));
    LauncherUpdateBlock::Clear(Launcher());  // nothing to delete is no failure
}

// Writing and reading fail differently on purpose: a caller of Record learns that the block was
// not kept, while a reader that finds no data folder answers that there is no record.
TEST_F(LauncherUpdateBlockTest, RecordFailuresAreRaisedAndReadersAnswerNothing) {
    {
        // Lets reads through and makes all other file operations fail as on a full disk.
        Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Read ? 0 : ENOSPC;
        });
        EXPECT_ANY_THROW(LauncherUpdateBlock::Record(Launcher(), "1.0.26+b8", 4551, clock_));
    }
    // An empty root stands for a user folder that cannot be determined. It overrides the fixture's
    // root until the test ends.
    Platform::ScopedKnownFolderRoot unknown{fs::path()};
    EXPECT_ANY_THROW(LauncherUpdateBlock::Record(Launcher(), "1.0.26+b8", 4551, clock_));
    EXPECT_FALSE(LauncherUpdateBlock::TryReadRecent(Launcher(), "1.0.26", clock_));
    EXPECT_FALSE(LauncherUpdateBlock::RestoreParkedChannel(Launcher()));
}

// The refused list holds direct neighbours of the accepted codes, such as 4555 and 4560 around
// 4556 to 4559, so a range drawn too wide would fail. A negated code does not count either.
TEST_F(LauncherUpdateBlockTest, PolicyBlockCodes) {
    for (const int code : {225, 1260, 4551, 4556, 4557, 4558, 4559, 4580, 4581, 4582}) {
        EXPECT_TRUE(LauncherUpdateBlock::IsPolicyBlock(code)) << code;
    }
    for (const int code : {0, 2, 3, 5, 740, 4552, 4555, 4560, 4579, 4583, -4551}) {
        EXPECT_FALSE(LauncherUpdateBlock::IsPolicyBlock(code)) << code;
    }
}

// Parking and restoring change only the channel: every other setting keeps its value and place.
TEST_F(LauncherUpdateBlockTest, ParkAndRestoreRoundTripTheChannelAndKeepOtherSettings) {
    // A channel that is missing or null is parked as stable, and restoring then writes it out, at
    // the end if the key was absent. Park declines when the channel is already dev or the document
    // is not an object, and then changes neither file.
    const struct {
        std::string Settings;
        std::string Parked;  // the channel parked, empty when Park declines
        std::string Restored;
    } cases[] = {
        {R"({"language":"fr","launcherUpdateChannel":"beta","volume":0.5,"names":["a","b"]})", "beta",
         R"({"language":"fr","launcherUpdateChannel":"beta","volume":0.5,"names":["a","b"]})"},
        {R"({"language":"fr","volume":3})", "stable",
         R"({"language":"fr","volume":3,"launcherUpdateChannel":"stable"})"},
        {R"({"launcherUpdateChannel":null,"x":1})", "stable", R"({"launcherUpdateChannel":"stable","x":1})"},
        {R"({"launcherUpdateChannel":"dev","x":1})", "", R"({"launcherUpdateChannel":"dev","x":1})"},
        {R"([1,2])", "", R"([1,2])"},
    };
    for (const auto& c : cases) {
        WriteText(Settings(), c.Settings);
        // Removes what an earlier case may have left, so that the file's presence below speaks for
        // this case alone.
        fs::remove(Parked());
        const bool parked = LauncherUpdateBlock::Park(Launcher(), " 1.0.26+b8 ", clock_);
        EXPECT_EQ(parked, !c.Parked.empty()) << c.Settings;
        if (!parked) {
            EXPECT_FALSE(fs::exists(Parked()));
            EXPECT_EQ(ReadText(Settings()), c.Settings);
            continue;
        }
        EXPECT_EQ(ReadText(Parked()),
                  c.Parked + "\n1.0.26+b8\n" + LauncherUpdateBlock::FormatUtc(clock_.UtcNow()));
        // The ordered variant keeps keys in file order, whereas the plain json type sorts them.
        // Only so can the dump below show that every setting kept its place.
        const auto settings = nlohmann::ordered_json::parse(ReadText(Settings()));
        EXPECT_EQ(settings["launcherUpdateChannel"], "dev");
        EXPECT_NE(ReadText(Settings()).find("\n  \""), std::string::npos) << "written indented";

        EXPECT_EQ(LauncherUpdateBlock::RestoreParkedChannel(Launcher()), c.Parked);
        EXPECT_EQ(nlohmann::ordered_json::parse(ReadText(Settings())).dump(), c.Restored);
        EXPECT_FALSE(fs::exists(Parked()));
        // Restoring works once per parking: the first call removed the note, so a second start
        // cannot overwrite a channel chosen in the meantime.
        EXPECT_FALSE(LauncherUpdateBlock::RestoreParkedChannel(Launcher())) << "the record is gone";
    }
    // The temporary file used while writing the settings must not stay behind.
    EXPECT_FALSE(fs::exists(Settings().string() + ".park.tmp"));
    // Without settings there is no channel to park, so Park declines instead of failing.
    fs::remove(Settings());
    EXPECT_FALSE(LauncherUpdateBlock::Park(Launcher(), "1.0.26+b8", clock_));
}

// The channel goes back only if the settings still say exactly dev; nightly or Dev is taken as
// another choice and stays, though the parked channel is returned and the note removed. A blank
// first line in the note means stable. If the settings cannot be parsed, or the channel is not a
// string, nothing is returned and the note is kept for a later try.
TEST_F(LauncherUpdateBlockTest, RestoreLeavesOtherChannelsAndKeepsTheRecordWhenItFails) {
    const struct {
        std::string Record;
        std::optional<std::string> Settings;
        std::optional<std::string> Restored;
        std::string SettingsAfter;
        bool RecordKept;
    } cases[] = {
        {"  \n1.0.26+b8\n", R"({"launcherUpdateChannel":"dev"})", "stable",
         R"({"launcherUpdateChannel":"stable"})", false},
        {"beta\n1.0.26+b8\n", R"({"launcherUpdateChannel":"nightly"})", "beta",
         R"({"launcherUpdateChannel":"nightly"})", false},
        {"beta\n1.0.26+b8\n", R"({"launcherUpdateChannel":"Dev"})", "beta",
         R"({"launcherUpdateChannel":"Dev"})", false},
        {"beta\n1.0.26+b8\n", std::nullopt, "beta", "", false},
        {"beta\n1.0.26+b8\n", R"({"launcherUpdateChannel":"dev",)", std::nullopt,
         R"({"launcherUpdateChannel":"dev",)", true},
        {"beta\n1.0.26+b8\n", R"({"launcherUpdateChannel":7})", std::nullopt,
         R"({"launcherUpdateChannel":7})", true},
    };
    for (const auto& c : cases) {
        fs::remove(Settings());
        if (c.Settings) {
            WriteText(Settings(), *c.Settings);
        }
        WriteText(Parked(), c.Record);
        EXPECT_EQ(LauncherUpdateBlock::RestoreParkedChannel(Launcher()), c.Restored) << c.Record;
        if (c.Settings) {
            // Parsing without exceptions turns a broken document into a discarded value, so the
            // cut-off case goes through the same comparison as the others instead of throwing
            // here.
            EXPECT_EQ(nlohmann::ordered_json::parse(ReadText(Settings()), nullptr, false).dump(),
                      nlohmann::ordered_json::parse(c.SettingsAfter, nullptr, false).dump());
        }
        EXPECT_EQ(fs::exists(Parked()), c.RecordKept);
    }
}

// settings.json is written back whole when the channel changes: a document nested without end
// is refused, never written, and the parked record stays for a start that finds it repaired; a
// document that is not JSON is refused with a failure of the launcher's own that quotes nothing.
TEST_F(LauncherUpdateBlockTest, DamagedSettingsAreRefusedUnchanged) {
    // A million nested arrays: code that walks such a document by recursion, one call per level,
    // could run out of stack.
    constexpr std::size_t depth = 1'000'000;
    const std::string deep =
        R"({"launcherUpdateChannel":"dev","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    WriteText(Settings(), deep);
    WriteText(Parked(), "beta\n1.0.26+b8\n");
    EXPECT_FALSE(LauncherUpdateBlock::RestoreParkedChannel(Launcher()));
    // Compared inside EXPECT_TRUE so that a failure does not print two documents of about two
    // million characters each.
    EXPECT_TRUE(ReadText(Settings()) == deep);
    EXPECT_TRUE(fs::exists(Parked()));
    // The note has to be gone before Park is tried, or the check that Park wrote none would find
    // this one.
    fs::remove(Parked());

    // The second document lacks its closing brace and carries a made-up token, which makes it
    // possible to see whether the parser's error text leaks settings into the message.
    for (const std::string& settings :
         {deep, std::string(R"({"launcherUpdateChannel":"beta","token":"hunter2-secret)")}) {
        WriteText(Settings(), settings);
        try {
            LauncherUpdateBlock::Park(Launcher(), "1.0.26+b8", clock_);
            ADD_FAILURE() << "parked over damaged settings";
        } catch (const InvalidDataError& failure) {
            // The text of a failure can end up in a log, so it must not repeat any of the
            // settings' content.
            EXPECT_EQ(std::string(failure.what()).find("hunter2"), std::string::npos) << failure.what();
        }
        EXPECT_FALSE(fs::exists(Parked()));
        EXPECT_TRUE(ReadText(Settings()) == settings);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
