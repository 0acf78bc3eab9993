/*
 * Checks reading and merging of the client's INI files, on text, on bytes and under injected file
 * errors. A merge decodes the file, changes the values it is given, and writes back in the same
 * encoding; when nothing differs it writes nothing. Reading is lenient and returns empty sections
 * for a broken file, while merging throws so that the original stays. The theme check builds on
 * both: it merges Theme=0 and then reads the file again to confirm it.
 */
#include "QuendaLauncher/Services/GameClient/IniFileService.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ClientThemeSettings.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

IniSections Updates(std::initializer_list<std::tuple<const char*, const char*, const char*>> values) {
    IniSections updates;
    for (const auto& [section, key, value] : values) {
        updates[section].Set(key, value);
    }
    return updates;
}

// Returns a marker instead of an empty string, so that an absent key is not mistaken for a key
// with an empty value.
std::string Value(const IniSections& sections, std::string_view section, std::string_view key) {
    const IniKeys* keys = sections.Find(section);
    const std::string* value = keys ? keys->Find(key) : nullptr;
    return value ? *value : "<missing>";
}

TEST(IniFileService, ReadsSectionsKeysAndValuesAsTheClientWritesThem) {
    TempDirectory temp;
    // The text mixes CR LF, a lone CR and a lone LF, and each of them has to end a line. The key
    // before the first header belongs to no section and is dropped, which is why two sections are
    // expected and not three.
    WriteText(temp / "a.ini",
              "orphan=1\r\n"
              "; comment = 1\r\n"
              "[ Video ]\r\n"
              "  RenderWid = 800 ; width\r\n"
              "Gamma=41#note\r\n"
              "=nokey\r\n"
              "# Sight = 9\r\n"
              "renderwid = 1024\r\n"
              "[]\r\n"
              "Level = 2\r"
              "[audio]\n"
              "SoundVol = 80 # a ; b\n");
    const IniSections sections = IniFileService().Read(temp / "a.ini");
    ASSERT_EQ(sections.Size(), 2u);
    EXPECT_EQ(Value(sections, "VIDEO", "RenderWid"), "1024");  // the later line wins, any case
    EXPECT_EQ(Value(sections, "Video", "gamma"), "41");
    EXPECT_EQ(Value(sections, "Video", "Level"), "2");  // "[]" is no header
    EXPECT_EQ(Value(sections, "Video", "Sight"), "<missing>");
    // The value "80 # a ; b" is cut at the semicolon even though the hash comes first, leaving "80
    // # a". With no semicolon in the line, as in "41#note", the hash does the cutting.
    EXPECT_EQ(Value(sections, "Audio", "SoundVol"), "80 # a");  // ";" cuts before "#"
    // The three keys are RenderWid, Gamma and Level: the second "renderwid" replaces the first,
    // and the line without a key name is skipped.
    EXPECT_EQ(sections.Entries()[0].second.Size(), 3u);
}

TEST(IniFileService, MergeChangesOnlyTheValuesItIsGiven) {
    struct Case {
        const char* name;
        std::string before;
        IniSections updates;
        std::string after;
    };
    // A replaced value keeps the spacing, key spelling and comment of its line, while an added key
    // is written as "Key = value". The end of a section is the point just before the next header,
    // so an added key lands after the blank line there. Added lines use the line break already in
    // the text, and CR LF when the text is empty. When a key occurs twice in its section, both
    // lines are changed, so Theme=6 becomes 0 as well.
    const Case cases[] = {
        {"value before an inline comment", "[Video]\r\nRenderWid = 800   ; width\r\nGamma=41\r\n",
         Updates({{"Video", "RenderWid", "1024"}}), "[Video]\r\nRenderWid = 1024   ; width\r\nGamma=41\r\n"},
        {"missing key goes to the end of its section", "[Video]\r\nGamma=41\r\n\r\n[Audio]\r\nSoundVol=1\r\n",
         Updates({{"Video", "RenderWid", "1024"}}),
         "[Video]\r\nGamma=41\r\n\r\nRenderWid = 1024\r\n[Audio]\r\nSoundVol=1\r\n"},
        {"missing section after a blank line", "[Video]\nGamma=41",
         Updates({{"UI", "Theme", "0"}, {"Video", "Gamma", "50"}}), "[Video]\nGamma=50\n\n[UI]\nTheme = 0\n"},
        {"empty file", "", Updates({{"UI", "Theme", "0"}}), "[UI]\r\nTheme = 0\r\n"},
        {"letter case of names", "[video]\r\nrenderwid=800\r\n", Updates({{"Video", "RenderWid", "1"}}),
         "[video]\r\nrenderwid=1\r\n"},
        {"comments and lines before any section stay",
         "Theme=5\r\n[UI]\r\n;Theme=5\r\n#Theme=5\r\n Theme = 5 # x\r\nTheme=6\r\n",
         Updates({{"UI", "Theme", "0"}}),
         "Theme=5\r\n[UI]\r\n;Theme=5\r\n#Theme=5\r\n Theme = 0 # x\r\nTheme=0\r\n"},
        {"empty value", "[UI]\r\nTheme=\r\n", Updates({{"UI", "Theme", "0"}}), "[UI]\r\nTheme=0\r\n"},
        {"CR line breaks", "[UI]\rA=1\r", Updates({{"UI", "B", "2"}}), "[UI]\rA=1\rB = 2\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // MergeText works on decoded text, so this table covers the editing rules alone; encodings
        // are tested separately on real files.
        EXPECT_EQ(ToUtf8(IniFileService::MergeText(FromUtf8(c.before), c.updates)), c.after);
    }
}

TEST(IniFileService, MergeKeepsTheEncodingAndEveryUntouchedByte) {
    TempDirectory temp;
    const IniFileService ini;
    const IniSections updates = Updates({{"Video", "Gamma", "50"}});

    // No byte-order mark: bytes of any code page (GBK here, and a lone 0xFF) pass unchanged.
    const std::string gbk = "; \xD6\xD0\xCE\xC4 \xFF\r\n[Video]\r\nGamma=41 ; \xB5\xC6\r\n";
    WriteText(temp / "gbk.ini", gbk);
    ini.Merge(temp / "gbk.ini", updates);
    EXPECT_EQ(ReadText(temp / "gbk.ini"), "; \xD6\xD0\xCE\xC4 \xFF\r\n[Video]\r\nGamma=50 ; \xB5\xC6\r\n");

    // UTF-16 with either mark stays UTF-16 with the same mark.
    const auto utf16 = [](std::string_view ascii, bool bigEndian) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (const char c : ascii) {
            // The braces build a two-character string that includes the zero byte; a string made
            // from a C literal would stop at that byte.
            bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        }
        return bytes;
    };
    for (const bool bigEndian : {false, true}) {
        WriteText(temp / "wide.ini", utf16("[Video]\nGamma = 41\n", bigEndian));
        ini.Merge(temp / "wide.ini", updates);
        EXPECT_EQ(ReadText(temp / "wide.ini"), utf16("[Video]\nGamma = 50\n", bigEndian));
        EXPECT_EQ(Value(ini.Read(temp / "wide.ini"), "Video", "Gamma"), "50");
    }

    // UTF-8 with its mark keeps it, and text beyond ASCII survives.
    WriteText(temp / "utf8.ini", "\xEF\xBB\xBF[Video]\r\nName=\xD0\x98\xD0\xB3\r\n");
    // The new value is one three-byte UTF-8 character replacing two two-byte letters, so the file
    // length changes as well as the text.
    ini.Merge(temp / "utf8.ini", Updates({{"Video", "Name", "\xE4\xB8\xAD"}}));
    EXPECT_EQ(ReadText(temp / "utf8.ini"), "\xEF\xBB\xBF[Video]\r\nName=\xE4\xB8\xAD\r\n");

    // No file: created with its folder, as plain text.
    ini.Merge(temp / "userdata" / "new.ini", updates);
    EXPECT_EQ(ReadText(temp / "userdata" / "new.ini"), "[Video]\r\nGamma = 50\r\n");
}

TEST(IniFileService, EqualValuesWriteNothing) {
    TempDirectory temp;
    WriteText(temp / "a.ini", "[Video]\r\nGamma=50\r\n");
    const auto stamp = fs::last_write_time(temp / "a.ini");
    int writes = 0;
    // The callback sees file operations before they run: returning 0 lets them go on, an errno
    // value makes them fail. Here it just counts those that would change the disk.
    Platform::ScopedFileFault counter([&](Platform::FileOperation operation, const fs::path&) {
        writes += operation == Platform::FileOperation::Create ||
                  operation == Platform::FileOperation::Write || operation == Platform::FileOperation::Move;
        return 0;
    });
    // The names differ in case from those in the file. They still match, so the value counts as
    // equal and the file keeps its time stamp.
    IniFileService().Merge(temp / "a.ini", Updates({{"video", "GAMMA", "50"}}));
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(fs::last_write_time(temp / "a.ini"), stamp);
    // One entry in the folder means that no temporary file was left next to the original.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
}

TEST(IniFileService, BrokenOrUnwritableFilesFailWithoutLosingTheOriginal) {
    TempDirectory temp;
    const IniFileService ini;
    std::vector<std::string> warnings;
    const auto connection = Logger::EntryWritten().Connect([&](const std::string& message, LogLevel level) {
        if (level == LogLevel::Warning) {
            warnings.push_back(message);
        }
    });

    // A mark that its bytes break: Read gives nothing (logged), Merge refuses and leaves the file.
    const std::string broken = "\xEF\xBB\xBF[UI]\r\nTheme=\xC3\x28\r\n";
    WriteText(temp / "broken.ini", broken);
    EXPECT_TRUE(ini.Read(temp / "broken.ini").Empty());
    // This has to be an ASSERT, because the next line indexes the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("broken.ini"), std::string::npos);
    EXPECT_THROW(ini.Merge(temp / "broken.ini", Updates({{"UI", "Theme", "0"}})), InvalidDataError);
    EXPECT_EQ(ReadText(temp / "broken.ini"), broken);
    // The length is given because the literal contains a zero byte. After the two-byte mark come
    // three bytes, which do not divide into 16-bit units.
    const std::string oddWide = std::string("\xFF\xFE[\0U", 5);
    WriteText(temp / "odd.ini", oddWide);
    EXPECT_THROW(ini.Merge(temp / "odd.ini", Updates({{"UI", "Theme", "0"}})), InvalidDataError);

    // A missing file reads as nothing without a warning.
    EXPECT_TRUE(ini.Read(temp / "none.ini").Empty());
    EXPECT_EQ(warnings.size(), 1u);

    // A failed move leaves the old file and no temporary file.
    WriteText(temp / "a.ini", "[UI]\r\nTheme=3\r\n");
    {
        // Failing the move alone lets the new content be written first, so the test reaches the
        // moment when the old file would be replaced.
        Platform::ScopedFileFault denied([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Move ? EACCES : 0;
        });
        EXPECT_THROW(ClientThemeSettings::EnforceThemeZero(temp / "a.ini"), AccessDeniedError);
    }
    EXPECT_EQ(ReadText(temp / "a.ini"), "[UI]\r\nTheme=3\r\n");
    for (const auto& entry : fs::directory_iterator(temp.Path())) {
        EXPECT_EQ(entry.path().string().find(".settings-"), std::string::npos) << entry.path();
    }
    // The handler refers to the local list of warnings, so it must not outlive this function.
    Logger::EntryWritten().Disconnect(connection);
}

TEST(ClientThemeSettings, ForcesThemeZeroAndChecksWhatWasWritten) {
    TempDirectory temp;
    WriteText(temp / "s.ini", "[Video]\r\nGamma=41\r\n[UI]\r\nTheme = 2 ; dark\r\n");
    ClientThemeSettings::EnforceThemeZero(temp / "s.ini");
    EXPECT_EQ(ReadText(temp / "s.ini"), "[Video]\r\nGamma=41\r\n[UI]\r\nTheme = 0 ; dark\r\n");

    // The value read back decides: a file that cannot be read back is a failure.
    WriteText(temp / "u.ini", "[UI]\r\n");
    // The first read belongs to the merge and the second to the confirmation. The counter goes up
    // for reads alone, because && skips it for other operations.
    int reads = 0;
    Platform::ScopedFileFault secondReadFails([&](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Read && ++reads == 2 ? EIO : 0;
    });
    try {
        ClientThemeSettings::EnforceThemeZero(temp / "u.ini");
        ADD_FAILURE() << "unconfirmed theme accepted";
    } catch (const IoError& failure) {
        EXPECT_STREQ(failure.what(), "Interface settings could not be saved with Theme=0.");
    }
    // The merge itself went through, so the file holds the new theme although the call threw: a
    // failed confirmation does not undo the write.
    EXPECT_EQ(ReadText(temp / "u.ini"), "[UI]\r\nTheme = 0\r\n");
}

}  // namespace
}  // namespace QuendaLauncher
