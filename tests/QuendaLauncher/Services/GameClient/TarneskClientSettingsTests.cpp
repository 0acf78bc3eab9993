/*
 * Runs the settings switches and the file migration on real files in a temporary game folder, then
 * compares the bytes on disk, the returned result and the log lines. File-operation hooks serve
 * two purposes: returning 0 lets an operation go on while it is observed, and returning an errno
 * value makes that one operation fail. Recorders, counters and hooks act for as long as they are
 * in scope, so the tests set up the file first and create them just before the call under test.
 * Folder listings at the end show that no temporary file was left behind.
 */
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ClientSettingsFile.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "QuendaLauncher/Utils/TextEncoding.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Platform::FileOperation;
using testing::ElementsAre;
using Testing::FileNames;
using testing::HasSubstr;
using Testing::LogRecorder;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WarningRecorder;
using Testing::WriteText;
using Result = DiscordPresenceFileResult;

// The bytes of Latin-1 text in UTF-16 little-endian with the mark FF FE.
std::string Utf16(std::string_view latin1) {
    // Latin-1 maps each byte to the character of the same number, so any test literal can be
    // converted: "\xE9" becomes U+00E9 and is stored as the bytes E9 00.
    return ClientSettingsFile::Encode({DecodeText(latin1, TextEncoding::Latin1), true});
}

// Counts the operations that change files, to show that a file needing no change is not written.
class ChangeCounter {
public:
    // The hook captures this, so a copied or moved counter would still count into the first
    // object. Reads are left out because a switch has to read the file before it can decide that
    // nothing needs changing.
    ChangeCounter()
        : fault_([this](FileOperation operation, const fs::path&) {
              if (operation != FileOperation::Read) {
                  ++changes;
              }
              return 0;
          }) {}
    // Must stay declared before fault_: members are built in declaration order and destroyed in
    // reverse, so the counter exists for as long as the hook can write to it.
    int changes = 0;

private:
    Platform::ScopedFileFault fault_;
};

TEST(TarneskClientSettings, SettingsFilesAreCopiedOnceFromTheirEarlierNames) {
    TempDirectory game;
    const fs::path userData = game / "userdata";
    // The lone byte E9 is not valid UTF-8 and the line ends are CRLF, so a copy that went through
    // text decoding or line-end conversion would show up in the comparison below.
    const std::string earlier = "[UI]\r\nTheme=0\r\nName=Caf\xE9\r\n";
    WriteText(userData / "SystemSettings.ini", earlier);
    WriteText(userData / "project.ini", "[Video]\nGamma=4\n");
    // The two files hold different Gamma values, so the 9 found later proves that project.ini,
    // with its 4, did not replace a file that was already there.
    WriteText(userData / "tarnesk.ini", "[Video]\nGamma=9\n");

    // Asking for the path is what triggers the copy; the result is the new name, never the earlier
    // one.
    EXPECT_EQ(TarneskClientSettings::GetSystemSettingsPath(game.Path()), userData / "tarnesk-settings.ini");
    EXPECT_EQ(ReadText(userData / "tarnesk-settings.ini"), earlier);      // byte for byte
    EXPECT_EQ(ReadText(userData / "SystemSettings.ini"), earlier);        // the earlier file stays
    EXPECT_EQ(ReadText(userData / "tarnesk.ini"), "[Video]\nGamma=9\n");  // both present: nothing copied
    // The order matters to ElementsAre: in byte order capitals come before small letters, and '-'
    // (2D) comes before '.' (2E), which puts tarnesk-settings.ini ahead of tarnesk.ini.
    EXPECT_THAT(FileNames(userData),
                ElementsAre("SystemSettings.ini", "project.ini", "tarnesk-settings.ini", "tarnesk.ini"));

    // Later changes of the earlier file are not carried over again.
    WriteText(userData / "SystemSettings.ini", "[UI]\r\nTheme=3\r\n");
    // Called only for its side effect. The target exists by now, which is what stops a second
    // copy; with Theme=3 in the earlier file, a repeated copy would change the text compared next.
    TarneskClientSettings::GetSystemSettingsPath(game.Path());
    EXPECT_EQ(ReadText(userData / "tarnesk-settings.ini"), earlier);

    // A game folder without settings gets none, and no "userdata" folder.
    TempDirectory empty;
    // The path comes back even though nothing exists there, so a caller must not take it as proof
    // that the file is present.
    EXPECT_EQ(TarneskClientSettings::GetSystemSettingsPath(empty.Path()),
              empty / "userdata" / "tarnesk-settings.ini");
    EXPECT_TRUE(FileNames(empty.Path()).empty());
}

TEST(TarneskClientSettings, CopyToleratesOnlyAnotherWriterMakingTheFile) {
    TempDirectory game;
    const fs::path userData = game / "userdata";
    WriteText(userData / "project.ini", "mine\n");
    {
        // Another writer puts the file in place just before the move: theirs stays.
        Platform::ScopedFileFault raced([&](FileOperation operation, const fs::path& path) {
            // The hook sees the destination path of the move. Writing the file here and answering
            // EEXIST imitates a move that does not replace and loses the race at the last moment.
            if (operation == FileOperation::Move && path.filename() == "tarnesk.ini") {
                WriteText(path, "theirs\n");
                return EEXIST;
            }
            return 0;
        });
        // Has to return normally: EEXIST means that the wanted file exists, so an exception here
        // would fail the test.
        TarneskClientSettings::MigrateFile(userData, "project.ini", "tarnesk.ini");
    }
    EXPECT_EQ(ReadText(userData / "tarnesk.ini"), "theirs\n");
    EXPECT_THAT(FileNames(userData), ElementsAre("project.ini", "tarnesk.ini"));

    // Any other failure reaches the caller and leaves no temporary file.
    WriteText(userData / "SystemSettings.ini", "x\n");
    // Only the final move fails, so the failure comes at the step where the contents would get
    // their final name.
    Platform::ScopedFileFault full([](FileOperation operation, const fs::path& path) {
        return operation == FileOperation::Move && path.filename() == "tarnesk-settings.ini" ? ENOSPC : 0;
    });
    EXPECT_ANY_THROW(TarneskClientSettings::GetSystemSettingsPath(game.Path()));
    // No tarnesk-settings.ini is left, not even a partial one. That matters because an existing
    // target suppresses the copy, so a broken file would never be replaced by a later call.
    EXPECT_THAT(FileNames(userData), ElementsAre("SystemSettings.ini", "project.ini", "tarnesk.ini"));
}

TEST(TarneskClientSettings, CrashUploaderSwitchChangesOnlyTheDigit) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // empty: the file is not written
    };
    // Unlike the presence switch, this one works across sections and changes each matching line:
    // the first case has two, and both turn to 1 while spaces, tabs and neighbouring bytes stay.
    // The value has to be exactly 0 apart from blanks around it, so "00" and "0 ; off" do not
    // match. In "CrashUploader=0\rNext=1" the value runs on to the line feed and is therefore
    // "0\rNext=1". UTF-16 puts a zero byte after each of the key's letters, so a search for the
    // single-byte key finds nothing.
    const Case cases[] = {
        {"any section, any case, CRLF and bytes above 127",
         "; Caf\xE9 \xFF\r\n[Debug]\r\ncrashuploader = 0 \t\r\n[Other]\r\n\t "
         "CRASHUPLOADER=0\r\nNote=\xE0\r\n",
         "; Caf\xE9 \xFF\r\n[Debug]\r\ncrashuploader = 1 \t\r\n[Other]\r\n\t "
         "CRASHUPLOADER=1\r\nNote=\xE0\r\n"},
        {"LF, no final line break", "[Debug]\nCrashUploader=0", "[Debug]\nCrashUploader=1"},
        {"already on", "[Debug]\r\nCrashUploader=1\r\n", ""},
        {"value with a comment", "[Debug]\r\nCrashUploader = 0 ; off\r\n", ""},
        {"value 00", "[Debug]\nCrashUploader=00\n", ""},
        {"other key", "[Debug]\nCrashUploaderX=0\nMyCrashUploader=0\n", ""},
        {"a lone carriage return is no line end", "CrashUploader=0\rNext=1\n", ""},
        {"UTF-16 text never matches", Utf16("[Debug]\r\nCrashUploader=0\r\n"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        WriteText(folder / "tarnesk.ini", c.before);
        LogRecorder log(LogLevel::Info);
        ChangeCounter counter;
        TarneskClientSettings::EnableCrashUploader(folder / "tarnesk.ini");
        EXPECT_EQ(ReadText(folder / "tarnesk.ini"), c.after.empty() ? c.before : c.after);
        // Tests for more than zero rather than an exact number, because one rewrite may take
        // several file operations.
        EXPECT_EQ(counter.changes > 0, !c.after.empty());
        EXPECT_EQ(log.Count(LogLevel::Info, "Crash reporting switched on in tarnesk.ini"),
                  c.after.empty() ? 0 : 1);
        EXPECT_THAT(FileNames(folder.Path()), ElementsAre("tarnesk.ini"));
    }
}

// One case of the presence switch, run on the same text in single-byte and in UTF-16 form.
struct PresenceCase {
    const char* name;
    std::string before;
    Result result;
    std::string after;  // for Switched
};

TEST(TarneskClientSettings, PresenceSwitchChangesOnlyTheValueInTheFirstIntegrationsSection) {
    // Here a value made of zeros counts as off whatever its length, and all of it is replaced:
    // "000" becomes "1", two characters shorter. Another number such as 2 is already on, and "off"
    // is reported as OtherValue and kept. Only the first [Integrations] section decides, so a key
    // in a second one gives KeyAbsent even though it is 0.
    const PresenceCase cases[] = {
        {"zeros become 1", "[Video]\r\nGamma=\xE9\r\n[Integrations]\r\nDiscordPresence=000\r\n",
         Result::Switched, "[Video]\r\nGamma=\xE9\r\n[Integrations]\r\nDiscordPresence=1\r\n"},
        {"comment and spacing stay", "[ integrations ]\n  discordpresence \t= 0 ; off\nX=1\n",
         Result::Switched, "[ integrations ]\n  discordpresence \t= 1 ; off\nX=1\n"},
        {"UTF-8 mark before the header", "\xEF\xBB\xBF[Integrations]\r\nDiscordPresence=0", Result::Switched,
         "\xEF\xBB\xBF[Integrations]\r\nDiscordPresence=1"},
        {"already on", "[Integrations]\nDiscordPresence=2\n", Result::AlreadyOn, ""},
        {"not a number", "[Integrations]\nDiscordPresence=off\n", Result::OtherValue, ""},
        {"key in another section", "[Video]\nDiscordPresence=0\n[Integrations]\nOther=1\n", Result::KeyAbsent,
         ""},
        {"second section never searched", "[Integrations]\nA=1\n[Video]\n[Integrations]\nDiscordPresence=0\n",
         Result::KeyAbsent, ""},
        {"empty header names no section", "[]\nDiscordPresence=0\n", Result::KeyAbsent, ""},
        {"no section", "DiscordPresence=0\n", Result::KeyAbsent, ""},
    };
    for (const PresenceCase& c : cases) {
        // Both forms must give the same result. In UTF-16 form the three bytes of the UTF-8 mark
        // turn into three ordinary characters after FF FE, and the header behind them still has to
        // be found.
        for (const bool utf16 : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (utf16 ? " (UTF-16)" : " (single-byte)"));
            TempDirectory folder;
            const fs::path file = folder / "tarnesk.ini";
            const std::string before = utf16 ? Utf16(c.before) : c.before;
            WriteText(file, before);
            ChangeCounter counter;
            EXPECT_EQ(TarneskClientSettings::EnableDiscordPresence(file), c.result);
            const bool switched = c.result == Result::Switched;
            // For results other than Switched the file must equal its starting bytes, so c.after
            // is not looked at.
            EXPECT_EQ(ReadText(file), switched ? (utf16 ? Utf16(c.after) : c.after) : before);
            EXPECT_EQ(counter.changes > 0, switched);
            EXPECT_THAT(FileNames(folder.Path()), ElementsAre("tarnesk.ini"));
        }
    }
}

TEST(TarneskClientSettings, PresenceSwitchRefusesFilesItCannotWriteBackAndKeepsThem) {
    const std::string zero = "[Integrations]\r\nDiscordPresence=0\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        // Left as nullptr where the bytes themselves cause the refusal and no operation has to
        // fail.
        std::function<int(FileOperation, const fs::path&)> fault;
        const char* logged;
    };
    // Appending "x" to UTF-16 text, whose length is even, makes the length odd. The bytes 00 D8
    // read as little-endian give D800, the first half of a surrogate pair with no second half; the
    // explicit length 2 is needed because the first byte is zero and would end a C string.
    const Case cases[] = {
        {"UTF-16 of odd length", Utf16(zero) + "x", nullptr, "odd number of bytes"},
        {"UTF-16 with a lone surrogate", Utf16(zero) + std::string("\x00\xD8", 2), nullptr, ""},
        {"disk full while writing", zero,
         [](FileOperation operation, const fs::path&) {
             return operation == FileOperation::Write ? ENOSPC : 0;
         },
         ""},
        {"replacing refused", zero,
         [](FileOperation operation, const fs::path&) {
             return operation == FileOperation::Move ? EACCES : 0;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        const fs::path file = folder / "tarnesk.ini";
        WriteText(file, c.bytes);
        WarningRecorder warnings;
        std::optional<Platform::ScopedFileFault> fault;
        // A std::function made from nullptr is empty, and calling it would throw, so the hook is
        // installed only for the rows that have one.
        if (c.fault) {
            fault.emplace(c.fault);
        }
        EXPECT_EQ(TarneskClientSettings::EnableDiscordPresence(file), Result::Failed);
        // Lifts the fault before the file and the folder are inspected, so the checks run on the
        // undisturbed file system.
        fault.reset();
        EXPECT_EQ(ReadText(file), c.bytes);
        EXPECT_THAT(FileNames(folder.Path()), ElementsAre("tarnesk.ini"));
        // ASSERT rather than EXPECT: the next lines index the first entry, which would be out of
        // range if nothing had been logged.
        ASSERT_EQ(warnings.Lines().size(), 1u);
        EXPECT_THAT(warnings.Lines()[0],
                    testing::StartsWith("Discord status setting not updated in tarnesk.ini: "));
        EXPECT_THAT(warnings.Lines()[0], HasSubstr(c.logged));
    }
}

TEST(TarneskClientSettings, OversizedFilesAreRefusedByBothSwitches) {
    TempDirectory folder;
    const fs::path file = folder / "tarnesk.ini";
    // Both keys are off, so either switch would have something to change if it got past the size
    // check.
    WriteText(file, "[Integrations]\nDiscordPresence=0\nCrashUploader=0\n");
    // One byte over the limit is the smallest size that must be refused. The added part reads as
    // zero bytes.
    fs::resize_file(file, IniFileService::MaxFileBytes + 1);  // sparse: costs nothing
    const auto size = fs::file_size(file);
    WarningRecorder warnings;

    EXPECT_EQ(TarneskClientSettings::EnableDiscordPresence(file), Result::Failed);
    TarneskClientSettings::EnableCrashUploader(file);

    EXPECT_EQ(fs::file_size(file), size);
    // The 15 characters are the 14 of the header and its line feed.
    EXPECT_EQ(ReadText(file).substr(0, 15), "[Integrations]\n");
    // Exactly two warnings, in call order: the presence switch first, the crash switch second,
    // which is why index 1 is checked for the crash text.
    EXPECT_THAT(warnings.Lines(), ElementsAre(HasSubstr("is larger than"), HasSubstr("is larger than")));
    EXPECT_THAT(warnings.Lines()[1],
                testing::StartsWith("Crash reporting setting not updated in tarnesk.ini: "));
}

TEST(TarneskClientSettings, PresenceIsSwitchedOnOncePerGameFolder) {
    TempDirectory game;
    const fs::path userData = game / "userdata";
    // Owned by the caller and passed to each call, which looks the folder up in it and appends the
    // folder once it has been dealt with.
    std::vector<std::string> handled;

    // Not allowed, or no file under this service's name: not recorded, so a later launch tries again.
    WriteText(userData / "project.ini", "[Integrations]\nDiscordPresence=0\n");
    EXPECT_FALSE(TarneskClientSettings::EnableDiscordPresenceOnce(game.Path(), handled, false));
    EXPECT_EQ(ReadText(userData / "project.ini"), "[Integrations]\nDiscordPresence=0\n");
    LogRecorder log(LogLevel::Info);
    // The earlier-named project.ini is switched, yet the call returns false and records nothing,
    // because only tarnesk.ini decides whether the folder counts as handled.
    EXPECT_FALSE(TarneskClientSettings::EnableDiscordPresenceOnce(game.Path(), handled, true));
    EXPECT_TRUE(handled.empty());
    EXPECT_THAT(
        log.StartingWith("Discord status in game, one-time check: "),
        ElementsAre("Discord status in game, one-time check: tarnesk.ini=NoFile, project.ini=Switched"));

    // Already on counts as handled; the key is the full path without trailing slashes.
    WriteText(userData / "tarnesk.ini", "[Integrations]\nDiscordPresence=1\n");
    // The ".." cancels "userdata" and the empty last part only adds a slash, so the spelling
    // reduces to the plain game path that is expected in the list. True reports that an entry was
    // added.
    EXPECT_TRUE(
        TarneskClientSettings::EnableDiscordPresenceOnce(game / "userdata" / ".." / "", handled, true));
    EXPECT_THAT(handled, ElementsAre(game.Path().string()));

    // Once handled, the files are not touched again, whatever the letter case of the folder.
    WriteText(userData / "tarnesk.ini", "[Integrations]\nDiscordPresence=0\n");
    // Stands for a record kept in another letter case; it has to match game.Path() all the same.
    std::vector<std::string> upper{ToUpperInvariant(game.Path().string())};
    EXPECT_FALSE(TarneskClientSettings::EnableDiscordPresenceOnce(game.Path(), upper, true));
    EXPECT_FALSE(TarneskClientSettings::EnableDiscordPresenceOnce(game.Path(), handled, true));
    EXPECT_EQ(handled.size(), 1u);
    // The value set back to 0 after the first run survives, so a player who turns the status off
    // again is not overruled at the next launch.
    EXPECT_EQ(ReadText(userData / "tarnesk.ini"), "[Integrations]\nDiscordPresence=0\n");
}

}  // namespace
}  // namespace QuendaLauncher
