/*
 * Fills a client's userdata/character folder with the default character presets and checks what
 * the service reports about it. Each test calls EnsureDefaults and compares the returned counts
 * and file names with the log and with the files on disk. Damage is brought in from three sides: a
 * resource lookup passed to the constructor, a folder that can't be made, and a write fault. There
 * are 22 presets, so the created, preserved and unavailable ones must add up to 22 in each run.
 */
#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/EmbeddedResources.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::LogRecorder;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

fs::path Folder(const TempDirectory& temp) {
    return temp / "client" / "userdata" / "character";
}

// The folder must exist, because directory_iterator throws otherwise. Each comparison adds 0 or 1
// to the count.
std::size_t TemporaryFiles(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().extension() == ".tmp";
    }
    return count;
}

TEST(GameClientDefaultPresets, CreatesEveryMissingPresetAndKeepsThePlayersOwn) {
    TempDirectory temp;
    LogRecorder log;
    GameClientDefaultPresetsService service;
    // Takes the name of one preset before the service runs, so 21 of the 22 remain to be created
    // and this one must keep its text.
    WriteText(Folder(temp) / "character31.ini", "player's own");

    const auto result = service.EnsureDefaults(temp / "client");
    EXPECT_EQ(result.CreatedCount, 21);
    EXPECT_EQ(result.PreservedCount, 1);
    EXPECT_TRUE(result.IsComplete());
    EXPECT_EQ(log.At(LogLevel::Info),
              std::vector<std::string>{"Default character presets ready: created=21, preserved=1"});
    EXPECT_EQ(ReadText(Folder(temp) / "character31.ini"), "player's own");
    for (const auto& preset : GameClientDefaultPresetsService::Presets()) {
        if (preset.FileName != "character31.ini") {
            // The file is checked against the size and hash of the preset table. Sha256Hex is
            // raised to upper case to match the table's spelling. The search for CRLF shows that
            // line breaks reach the disk unconverted.
            const std::string bytes = ReadText(Folder(temp) / preset.FileName);
            EXPECT_EQ(bytes.size(), static_cast<std::size_t>(preset.Size));
            EXPECT_EQ(ToUpperInvariant(Sha256Hex(bytes)), preset.Sha256);
            EXPECT_NE(bytes.find("\r\n"), std::string::npos);
        }
    }
    // Two presets may share the same content and still be separate files. The numbers have gaps
    // too: there is no character30.ini.
    EXPECT_EQ(ReadText(Folder(temp) / "character20.ini"), ReadText(Folder(temp) / "character50.ini"));
    EXPECT_FALSE(fs::exists(Folder(temp) / "character30.ini"));

    // A second run finds everything in place, so the 21 files made before now count as preserved
    // along with the player's own. As nothing was created, it adds no Info line.
    const auto again = service.EnsureDefaults(temp / "client");
    EXPECT_EQ(again.CreatedCount, 0);
    EXPECT_EQ(again.PreservedCount, 22);
    EXPECT_EQ(log.At(LogLevel::Info).size(), 1u);
    EXPECT_EQ(TemporaryFiles(Folder(temp)), 0u);
}

TEST(GameClientDefaultPresets, ADamagedResourceCostsOnlyItsOwnFile) {
    const std::string broken = GameClientDefaultPresetsService::ResourceName("character11.ini");
    const std::string missing = GameClientDefaultPresetsService::ResourceName("character60.ini");
    const std::string shortened = GameClientDefaultPresetsService::ResourceName("character90.ini");
    // Declared outside the lambda because the lookup returns a view into it, which must stay valid
    // after the lambda has returned.
    std::string shortText;
    // Three presets fail in different ways: one has no resource, one has text that can't be
    // decoded, and one is cut to its first 400 characters. Other names get the real resource.
    GameClientDefaultPresetsService service([&](std::string_view name) -> std::optional<std::string_view> {
        if (name == missing) {
            return std::nullopt;
        }
        if (name == broken) {
            return std::string_view("not base64!");
        }
        if (name == shortened) {
            shortText = std::string(*FindEmbeddedResource(name)).substr(0, 400);
            return std::string_view(shortText);
        }
        return FindEmbeddedResource(name);
    });
    TempDirectory temp;
    LogRecorder log;
    const auto result = service.EnsureDefaults(temp / "client");
    // 22 presets less the 3 damaged ones. A failure does not stop the loop, since presets after
    // character11.ini are still made.
    EXPECT_EQ(result.CreatedCount, 19);
    EXPECT_FALSE(result.IsComplete());
    EXPECT_EQ(result.UnavailableFiles,
              (std::vector<std::string>{"character11.ini", "character60.ini", "character90.ini"}));
    // The "ready" line is left out when the set is incomplete, and there is one warning for each
    // failed file instead.
    EXPECT_TRUE(log.At(LogLevel::Info).empty());
    EXPECT_EQ(log.At(LogLevel::Warning).size(), 3u);
    EXPECT_EQ(log.At(LogLevel::Warning)[0],
              "Default character preset could not be created: character11.ini (InvalidDataError)");
    EXPECT_FALSE(fs::exists(Folder(temp) / "character11.ini"));
    EXPECT_EQ(TemporaryFiles(Folder(temp)), 0u);
}

TEST(GameClientDefaultPresets, UnusableFoldersGiveTheAllFailedResult) {
    TempDirectory temp;
    LogRecorder log;
    GameClientDefaultPresetsService service;
    // A plain file now stands where the userdata folder would be, so the character folder below it
    // can't be created.
    WriteText(temp / "client" / "userdata", "a file, not a folder");
    const auto blocked = service.EnsureDefaults(temp / "client");
    // When the folder itself is unusable, every preset is listed as unavailable, so callers get
    // the same kind of result as for single failures.
    EXPECT_EQ(blocked.UnavailableFiles.size(), 22u);
    EXPECT_EQ(blocked.UnavailableFiles.front(), "character00.ini");
    EXPECT_EQ(blocked.CreatedCount + blocked.PreservedCount, 0);
    EXPECT_EQ(log.At(LogLevel::Warning).back(),
              "Default character presets are unavailable: Preset directory is unavailable");

    // A path of blanks is treated as empty and not as a folder with that name.
    const auto blank = service.EnsureDefaults("  ");
    EXPECT_EQ(blank.UnavailableFiles.size(), 22u);
    EXPECT_EQ(log.At(LogLevel::Warning).back(),
              "Default character presets are unavailable: Client path is empty");

    // A write that fails (disk full) leaves no file, no temporary file, and is reported.
    Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path& path) {
        // The leading dot aims the fault at the temporary file, not at character00.ini itself. The
        // other 21 presets are written normally.
        return operation == Platform::FileOperation::Create &&
                       path.filename().string().starts_with(".character00")
                   ? ENOSPC
                   : 0;
    });
    // Uses a new folder because the one under "client" is still blocked by the plain file.
    const auto partly = service.EnsureDefaults(temp / "other");
    EXPECT_EQ(partly.UnavailableFiles, std::vector<std::string>{"character00.ini"});
    EXPECT_EQ(partly.CreatedCount, 21);
    EXPECT_EQ(TemporaryFiles(temp / "other" / "userdata" / "character"), 0u);
}

}  // namespace
}  // namespace QuendaLauncher
