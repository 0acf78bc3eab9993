/*
 * Exercises the making and keeping of the client's settings file in a temporary game folder. Each
 * test calls the settings code directly, then reads the file back, parsed or as raw text, and
 * matches the log lines it caused. The profile passed in decides two outcomes: whether an existing
 * theme is set to zero, and whether a failed write is raised after being logged. File errors come
 * from an injected fault, so no real permissions are changed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "QuendaLauncher/ViewModels/Main/DefaultClientSettings.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::LogRecorder;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

constexpr std::string_view Production = "tarnesk";
constexpr std::string_view Development = "dev-local";

// The result refers into the sections passed in, so they must outlive it. An absent section gives
// the static empty keys, which lets a caller look up a key without a null check.
const IniKeys& Section(const IniSections& sections, std::string_view name) {
    static const IniKeys none;
    const IniKeys* keys = sections.Find(std::string(name));
    return keys ? *keys : none;
}

// Reads the file afresh on each call. An absent section or key both give "<missing>", which fails
// a comparison with readable text and stays distinct from a key with an empty value.
std::string Value(const fs::path& file, std::string_view section, std::string_view key) {
    const IniSections sections = IniFileService().Read(file);
    const std::string* value = Section(sections, section).Find(std::string(key));
    return value ? *value : "<missing>";
}

// Captures the two numbers by value, so the source can be kept and called after this function has
// returned.
ScreenWorkingAreaSource Screen(int width, int height) {
    return [=] { return std::optional<ScreenSize>(ScreenSize{width, height}); };
}

TEST(DefaultClientSettings, DefaultScreenSizeIsTheWorkingAreaOrTheFallback) {
    struct Case {
        const char* Name;
        ScreenWorkingAreaSource Source;
        ScreenSize Expected;
    };
    // Only a usable area is taken as it is. A source that is not set, one without a value, a 0 x 0
    // area and one that throws all end at 1920x1040, so the exception must not leave the call.
    const Case cases[] = {
        {"a screen", Screen(2560, 1400), {2560, 1400}},
        {"no source", {}, {1920, 1040}},
        {"no main window", [] { return std::optional<ScreenSize>(); }, {1920, 1040}},
        {"an empty area", Screen(0, 0), {1920, 1040}},
        {"a failing source",
         []() -> std::optional<ScreenSize> { throw std::runtime_error("gone"); },
         {1920, 1040}},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(DefaultClientSettings::GetDefaultScreenSize(item.Source), item.Expected) << item.Name;
    }
}

TEST(DefaultClientSettings, AMissingFileIsCreatedWithTheScreenDefaults) {
    struct Case {
        bool SmartDefault;
        std::string_view Profile;
        ScreenWorkingAreaSource Screen;
        std::string ExpectedLine;
    };
    // The flag picks the wording, "smart default" or "launch fallback". The screen shows up in the
    // log line only: 1920x1040 and 3840x2100 both lead to 800x600.
    const Case cases[] = {
        {true,
         Production,
         {},
         "Created smart default tarnesk-settings.ini (1920x1040 screen \u2192 800x600, fullscreen=False, "
         "preset 4)"},
        {false, Development, Screen(3840, 2100),
         "Created launch fallback tarnesk-settings.ini (3840x2100 screen \u2192 800x600, fullscreen=False, "
         "preset 4)"},
    };
    for (const Case& item : cases) {
        // A new folder for each case keeps the file missing; a shared one would make the second
        // case meet the first one's file.
        const TempDirectory game;
        const LogRecorder log(LogLevel::Info);
        DefaultClientSettings::EnsureDefaultSystemSettings(game.Path(), item.SmartDefault, item.Profile,
                                                           item.Screen);

        const fs::path file = game / "userdata" / "tarnesk-settings.ini";
        ASSERT_TRUE(fs::exists(file)) << item.ExpectedLine;
        // Whatever the screen, the client first starts in an 800 x 600 window at preset 4.
        EXPECT_EQ(Value(file, "Video", "RenderWid"), "800");
        EXPECT_EQ(Value(file, "Video", "RenderHei"), "600");
        EXPECT_EQ(Value(file, "Video", "FullScreen"), "0");
        EXPECT_EQ(Value(file, "Video", "Level"), "4");
        EXPECT_EQ(Value(file, "UI", "Theme"), "0");
        // Comparing the whole list also fails when a second "Created " line is logged.
        EXPECT_EQ(log.StartingWith("Created "), std::vector<std::string>{item.ExpectedLine});
    }
}

TEST(DefaultClientSettings, AnExistingFileKeepsItsValuesAndOnlyProductionGetsThemeZero) {
    const std::string original = "[Video]\r\nRenderWid = 1024\r\n[UI]\r\nTheme = 2 ; the player's\r\n";
    struct Case {
        std::string_view Profile;
        std::string Expected;
    };
    // The expected text is the complete file, so line ends, spacing and the trailing comment must
    // survive. For Production only the 2 becomes 0: the width stays 1024, and no missing key such
    // as FullScreen is added.
    const Case cases[] = {
        {Development, original},
        {Production, "[Video]\r\nRenderWid = 1024\r\n[UI]\r\nTheme = 0 ; the player's\r\n"},
    };
    for (const Case& item : cases) {
        const TempDirectory game;
        const fs::path file = game / "userdata" / "tarnesk-settings.ini";
        WriteText(file, original);
        const LogRecorder log;
        DefaultClientSettings::EnsureDefaultSystemSettings(game.Path(), true, item.Profile,
                                                           Screen(1280, 1000));
        EXPECT_EQ(ReadText(file), item.Expected) << item.Profile;
        EXPECT_TRUE(log.StartingWith("Created ").empty());
    }
}

TEST(DefaultClientSettings, AnUnwritableUserDataFolderIsLoggedAndRaisedOnlyForProduction) {
    const TempDirectory game;
    const fs::path userData = game / "userdata";
    // Stays in force for all three blocks below. Operations other than these three get 0 and go
    // through.
    const Platform::ScopedFileFault denied([&](Platform::FileOperation operation, const fs::path& path) {
        const bool write = operation == Platform::FileOperation::Create ||
                           operation == Platform::FileOperation::Write ||
                           operation == Platform::FileOperation::CreateDirectory;
        // The prefix covers the folder itself and everything under it, so creating the folder is
        // refused as well as writing the file.
        return write && path.string().starts_with(userData.string()) ? EACCES : 0;
    });

    {
        const LogRecorder log;
        EXPECT_NO_THROW(
            DefaultClientSettings::EnsureDefaultSystemSettings(game.Path(), false, Development, {}));
        EXPECT_EQ(log.Count(LogLevel::Error, "Failed to create default tarnesk-settings.ini"), 1);
    }
    {
        const LogRecorder log;
        // The error is logged once before it is raised, just as when it is swallowed.
        EXPECT_ANY_THROW(
            DefaultClientSettings::EnsureDefaultSystemSettings(game.Path(), true, Production, {}));
        EXPECT_EQ(log.Count(LogLevel::Error, "Failed to create default tarnesk-settings.ini"), 1);
    }
    {
        // Start-up and launches go on: the failure becomes a Warning that names it.
        const LogRecorder log(LogLevel::Warning);
        DefaultClientSettings::TryEnsureDefaultSystemSettings(game.Path(), false, Production, {});
        const auto warnings = log.StartingWith("Default game settings not applied: ");
        // Must stop the test here when the list is empty, since the next line indexes it.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(userData.string()), std::string::npos) << warnings[0];
    }
    EXPECT_FALSE(fs::exists(userData / "tarnesk-settings.ini"));
}

}  // namespace
}  // namespace QuendaLauncher
