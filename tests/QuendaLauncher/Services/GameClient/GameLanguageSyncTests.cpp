/*
 * Carries a change of the launcher's language over to the game's settings file without disturbing
 * anything else in it. Sync takes the game folder, the previous language and the next one, and
 * reports whether it wrote, kept the player's choice, had nothing to do or found no game. It
 * throws when the file or the code can't be used. SyncAfterLauncherChange wraps it for the
 * launcher, logging the result or turning the failure into a warning and an empty result. The
 * tests compare whole files byte by byte and list the folder to show that no temporary file
 * remains.
 */
#include "QuendaLauncher/Services/GameClient/GameLanguageSync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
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
using testing::StartsWith;
using Testing::TempDirectory;
using Testing::WarningRecorder;
using Testing::WriteText;
using Result = GameLanguageSync::Result;

std::string Replace(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text. With "\n" to "\r\n" in "a\nb", the break at 1
    // is replaced and the search resumes at 3. Starting again at 1 would find the new "\n" and
    // never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The file bytes of Latin-1 text, as it is or in UTF-16 little-endian with the mark FF FE.
std::string Encoded(std::string_view latin1, bool utf16) {
    return ClientSettingsFile::Encode({DecodeText(latin1, TextEncoding::Latin1), utf16});
}

TEST(GameLanguageSync, WritesTheLanguageKeepingEveryOtherByte) {
    struct Case {
        const char* name;
        std::string before;  // written with LF; each case also runs with CRLF
        // The language the launcher had before. A value in the file that is neither this, nor
        // blank, nor the new language is the player's own choice and stays.
        const char* previous;
        const char* next;
        Result result;
        std::string after;  // for Written
    };
    // The blanks after a replaced value go with it while those before it stay, so "Language = es ;
    // note" becomes "Language = ru; note". A missing line is added as "Language = ru" at the end
    // of the first UI section, above its closing blank lines but never above the header. Without a
    // UI section, one is added at the end of the file.
    const Case cases[] = {
        {"value replaced, its trailing blanks with it", "; Caf\xE9\n[UI]\nLanguage = es ; note\nTheme=0\n",
         "es", "ru", Result::Written, "; Caf\xE9\n[UI]\nLanguage = ru; note\nTheme=0\n"},
        {"the game's own choice is kept", "[UI]\nLanguage = es\n", "en", "ru", Result::KeptGameChoice, ""},
        {"already the new language, any case", "[ui]\n  LANGUAGE=RU\n", "en", "ru", Result::Unchanged, ""},
        {"missing line goes above the blank lines closing the section",
         "[Video]\nGamma=\xFF\n[UI]\nTheme=0\n\n \n[Audio]\nVol=1\n", "en", "fil", Result::Written,
         "[Video]\nGamma=\xFF\n[UI]\nTheme=0\nLanguage = fil\n\n \n[Audio]\nVol=1\n"},
        {"blank value counts as the default", "[UI]\nLanguage=\nTheme=0", "es", "ru", Result::Written,
         "[UI]\nLanguage=ru\nTheme=0"},
        {"never above the header", "[UI]\n\n", "en", "ru", Result::Written, "[UI]\nLanguage = ru\n\n"},
        {"only the first UI section is written", "[UI]\nTheme=0\n[UI]\nLanguage=en\n", "en", "ru",
         Result::Written, "[UI]\nTheme=0\nLanguage = ru\n[UI]\nLanguage=en\n"},
        {"no UI section, no final line break", "[Video]\nGamma=1", "en", "ru", Result::Written,
         "[Video]\nGamma=1\n[UI]\nLanguage = ru\n"},
        {"UTF-8 mark before the header", "\xEF\xBB\xBF[UI]\nTheme=0\n", "en", "ru", Result::Written,
         "\xEF\xBB\xBF[UI]\nTheme=0\nLanguage = ru\n"},
        {"empty value at the line's end", "[UI]\nLanguage =\n", "en", "ru", Result::Written,
         "[UI]\nLanguage =ru\n"},
    };
    for (const Case& c : cases) {
        for (const bool crlf : {false, true}) {
            // With both kinds of line break and both encodings, each case runs four times, so the
            // 10 cases make 40 runs.
            for (const bool utf16 : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (crlf ? ", CRLF" : ", LF") +
                             (utf16 ? ", UTF-16" : ", Latin-1"));
                TempDirectory game;
                const fs::path file = game / "userdata" / "tarnesk-settings.ini";
                const auto bytes = [&](const std::string& text) {
                    // Line breaks are changed while the text still has one byte per character.
                    // After encoding to UTF-16 a break is two bytes wide, and a plain byte
                    // replacement would spoil the file.
                    return Encoded(crlf ? Replace(text, "\n", "\r\n") : text, utf16);
                };
                WriteText(file, bytes(c.before));
                EXPECT_EQ(GameLanguageSync::Sync(game.Path(), c.previous, c.next), c.result);
                // The rows that write nothing leave "after" empty, so the file is compared with
                // what it held before.
                EXPECT_EQ(ReadText(file), bytes(c.result == Result::Written ? c.after : c.before));
                EXPECT_THAT(FileNames(game / "userdata"), ElementsAre("tarnesk-settings.ini"));
            }
        }
    }
}

TEST(GameLanguageSync, MissingSettingsAreMadeOnlyForAnotherLanguage) {
    TempDirectory root;
    // An empty path, a blank one and a folder that doesn't exist all mean no game, and none of
    // them may create anything.
    EXPECT_EQ(GameLanguageSync::Sync("", "en", "ru"), Result::NoGame);
    EXPECT_EQ(GameLanguageSync::Sync(" \t", "en", "ru"), Result::NoGame);
    EXPECT_EQ(GameLanguageSync::Sync(root / "missing", "en", "ru"), Result::NoGame);
    EXPECT_TRUE(FileNames(root.Path()).empty());

    // Without a settings file the game counts as English, so asking for "EN" changes nothing
    // whatever the previous language was, and no file is made.
    EXPECT_EQ(GameLanguageSync::Sync(root.Path(), "es", "EN"), Result::Unchanged);
    EXPECT_TRUE(FileNames(root.Path()).empty());

    // A temporary file that a stopped write left behind does not stand in the way.
    WriteText(root / "userdata" / "tarnesk-settings.ini.language.tmp", "stale");
    LogRecorder log(LogLevel::Info);
    // The launcher's entry point returns the result of Sync and logs it in one Info line.
    EXPECT_EQ(GameLanguageSync::SyncAfterLauncherChange(root.Path(), "en", "ru"), Result::Written);
    EXPECT_EQ(ReadText(root / "userdata" / "tarnesk-settings.ini"), "[UI]\nLanguage = ru\n");
    EXPECT_THAT(FileNames(root / "userdata"), ElementsAre("tarnesk-settings.ini"));
    EXPECT_THAT(log.Lines(), ElementsAre("Game language after launcher change en -> ru: Written"));
}

TEST(GameLanguageSync, RefusesFilesAndCodesItCannotWriteAndKeepsTheFile) {
    const std::string ui = "[UI]\r\nLanguage=en\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* code;
        const char* logged;
    };
    // The text has 19 characters, so its UTF-16 form has 2 + 38 = 40 bytes and one more makes it
    // odd. Without the mark, the zero bytes of UTF-16 show up as NUL characters. The big-endian
    // text needs its length of 8, because a plain literal would end at its first NUL. The code
    // with a line break would add a section of its own to the file.
    const Case cases[] = {
        {"UTF-16 of odd length", Encoded(ui, true) + "x", "ru", "odd number of bytes"},
        {"UTF-16 without its mark", Encoded(ui, true).substr(2), "ru", "NUL characters"},
        {"UTF-16 big-endian", "\xFE\xFF" + std::string("\0[\0U\0I\0]", 8), "ru", "NUL characters"},
        {"code that would add a line", ui, "ru\r\n[Video]", "language code"},
        {"code with a comment mark", ui, "ru;x", "language code"},
        {"empty code", ui, "", "language code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory game;
        const fs::path file = game / "userdata" / "tarnesk-settings.ini";
        WriteText(file, c.bytes);
        // Sync itself throws. The recorder is made only afterwards, so the single warning counted
        // below belongs to the wrapper.
        EXPECT_ANY_THROW(GameLanguageSync::Sync(game.Path(), "en", c.code));
        WarningRecorder warnings;
        // The same failure reaches the launcher as an empty result, so a language change goes on
        // even if the game's file can't be updated.
        EXPECT_FALSE(GameLanguageSync::SyncAfterLauncherChange(game.Path(), "en", c.code));
        EXPECT_EQ(ReadText(file), c.bytes);
        EXPECT_THAT(FileNames(game / "userdata"), ElementsAre("tarnesk-settings.ini"));
        ASSERT_EQ(warnings.Lines().size(), 1u);
        EXPECT_THAT(warnings.Lines()[0], StartsWith("Game language not updated: "));
        EXPECT_THAT(warnings.Lines()[0], HasSubstr(c.logged));
    }
}

TEST(GameLanguageSync, OversizedFileOrFailedWriteLeavesTheFileAsItWas) {
    TempDirectory game;
    const fs::path file = game / "userdata" / "tarnesk-settings.ini";
    WriteText(file, "[UI]\nLanguage=en\n");
    {
        // Reading still works under this fault, so Sync gets as far as writing before it fails.
        // The block ends the fault before the file is checked.
        Platform::ScopedFileFault full([](FileOperation operation, const fs::path&) {
            return operation == FileOperation::Write ? ENOSPC : 0;
        });
        EXPECT_THROW(GameLanguageSync::Sync(game.Path(), "en", "ru"), IoError);
    }
    EXPECT_EQ(ReadText(file), "[UI]\nLanguage=en\n");
    EXPECT_THAT(FileNames(game / "userdata"), ElementsAre("tarnesk-settings.ini"));

    // One byte over the limit is enough to be refused. The file still begins with valid settings,
    // so the size alone is the reason.
    fs::resize_file(file, IniFileService::MaxFileBytes + 1);  // sparse: costs nothing
    EXPECT_THROW(GameLanguageSync::Sync(game.Path(), "en", "ru"), InvalidDataError);
    EXPECT_EQ(fs::file_size(file), IniFileService::MaxFileBytes + 1);
    EXPECT_EQ(ReadText(file).substr(0, 17), "[UI]\nLanguage=en\n");
}

TEST(GameLanguageSync, ReadsTheValueOfAnyUiSection) {
    // Reading looks through every UI section until one has the key, whereas writing stays with the
    // first. Blanks and case in the header don't matter, and the value ends at ";" or "#". A key
    // above the first header, in another section or under "[]" doesn't count, and neither does a
    // longer key such as LanguageX.
    const struct {
        std::u32string text;
        std::optional<std::u32string> value;
    } cases[] = {
        {U"[UI]\r\nLanguage = es ; note\r\n", U"es"},
        {U"[Video]\nLanguage=de\n[ ui ]\nlanguage=pt # x\n", U"pt"},
        {U"[Video]\nX=1\n[UI]\nTheme=0\n[Other]\n[UI]\nLanguage=id\n", U"id"},
        {U"Language=de\n[Video]\nLanguage=de\n[]\nLanguage=de\n", std::nullopt},
        {U"[UI]\nLanguageX=de\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GameLanguageSync::ReadUiValue(c.text, "Language"), c.value) << ToUtf8(c.text);
    }
}

}  // namespace
}  // namespace QuendaLauncher
