/*
 * Checks the editor of the game client's settings file: which values its setters accept, how it
 * shows them, and what loading and saving do to the file. Each test gets a fresh bed with a
 * temporary game folder and an editor pointed at it. The file tests load through
 * LoadFromClientSettings, and those that save compare the text left on disk. The bed's ClientState
 * stands for the game client's process, which can block a save.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/ViewModels/Settings/GameSettingsViewModel.h"
#include "SettingsTestBed.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::WriteText;

class GameSettingsEditor : public ::testing::Test {
protected:
    Testing::SettingsBed bed;
    GameSettingsViewModel editor{bed.Context(), bed.GameEnvironment()};

    // This sets the folder only; a test that needs the file calls LoadFromClientSettings itself.
    GameSettingsEditor() { editor.SetGameFolder(bed.GameFolder.string()); }

    fs::path File() const { return bed.ClientSettingsFile(); }
    std::vector<std::string> Siblings() const { return Testing::FileNames(File().parent_path()); }
};

TEST_F(GameSettingsEditor, ListsTheSelectedResolutionAtItsSortedPlace) {
    const QStringList standard = GameSettingsViewModel::StandardResolutions;
    editor.SetSelectedResolution("1920x1080");
    EXPECT_EQ(editor.ResolutionOptions(), standard);

    editor.SetSelectedResolution("1440x900");
    QStringList expected = standard;
    // The extra size belongs before 1600x900 and is listed only while it is selected: the next
    // selection starts from the standard list again.
    expected.insert(expected.indexOf("1600x900"), "1440x900");
    EXPECT_EQ(editor.ResolutionOptions(), expected);

    editor.SetSelectedResolution("4096x2160");
    expected = standard;
    expected.append("4096x2160");
    EXPECT_EQ(editor.ResolutionOptions(), expected);
}

TEST_F(GameSettingsEditor, TakesAResolutionOnlyInItsOwnForm) {
    // Sizes out of range are pulled to its ends, 640x480 and 7680x4320, and a note after a
    // complete size is ignored. Text of another form leaves the 1024x768 selected before it.
    const struct {
        const char* Text;
        int Width;
        int Height;
    } cases[] = {
        {"1920x1080 (recommended)", 1920, 1080},
        {"320x200", 640, 480},
        {"9000x9000", 7680, 4320},
        {"1920", 1024, 768},
        {"1920x1080x2", 1024, 768},
        {"1920 x 1080", 1024, 768},
        {"   ", 1024, 768},
        {"widex1080", 1024, 768},
    };
    for (const auto& c : cases) {
        editor.SetSelectedResolution("1024x768");
        editor.SetSelectedResolution(c.Text);
        EXPECT_EQ(editor.RenderWidth(), c.Width) << c.Text;
        EXPECT_EQ(editor.RenderHeight(), c.Height) << c.Text;
    }
}

TEST_F(GameSettingsEditor, ReadsTheInterfaceScaleAsAPercentageAndSetsItOnlyByHand) {
    // With scaling off the reading is 100 whatever the factor. Otherwise it is held between 50 and
    // 200, and 1.125, which is 112.5 percent, reads 112.
    const struct {
        bool ScaleUI;
        double Scale;
        int Percent;
    } readings[] = {
        {false, 1.25, 100}, {true, 1.25, 125}, {true, 3.0, 200}, {true, 0.2, 50}, {true, 1.125, 112}};
    for (const auto& r : readings) {
        editor.SetScaleUI(r.ScaleUI);
        editor.SetUiScale(r.Scale);
        EXPECT_EQ(editor.UiScalePercent(), r.Percent) << r.Scale;
        EXPECT_EQ(editor.UiScaleLabel(), QString::number(r.Percent) + "%");
    }
    editor.SetScaleUI(false);
    editor.SetUiScale(1.0);
    // In mode 0, the automatic one, a percentage is not taken. In mode 1 it is: 250 is cut to 200,
    // a factor of 2.0, and scaling is turned on.
    editor.SetUiScaleModeIndex(0);
    editor.SetUiScalePercent(150);
    EXPECT_FALSE(editor.ScaleUI());
    EXPECT_EQ(editor.UiScale(), 1.0);

    editor.SetUiScaleModeIndex(1);
    EXPECT_FALSE(editor.AutoUiScale());
    editor.SetUiScalePercent(250);
    EXPECT_TRUE(editor.ScaleUI());
    EXPECT_EQ(editor.UiScale(), 2.0);
    editor.SetUiScaleModeIndex(7);
    EXPECT_EQ(editor.UiScaleModeIndex(), 1);
}

TEST_F(GameSettingsEditor, ShowsThePresetOfTheDetailValuesOrCustom) {
    editor.ApplyPreset(QString("2"));
    EXPECT_EQ(editor.QualityLevel(), 2);
    EXPECT_EQ(editor.QualityLabel(), "High");
    EXPECT_TRUE(editor.SunFlare());
    // The label follows the detail values, while the level remembers the last preset: one changed
    // value shows Custom at level 2, and putting it back shows High again.
    editor.SetSight(4);
    EXPECT_EQ(editor.QualityLabel(), "Custom");
    EXPECT_EQ(editor.QualityLevel(), 2);
    editor.SetSight(2);
    EXPECT_EQ(editor.QualityLabel(), "High");

    for (const char* ignored : {"5", "x", "-1"}) {
        editor.ApplyPreset(QString(ignored));
        EXPECT_EQ(editor.QualityLevel(), 2) << ignored;
        EXPECT_EQ(editor.Sight(), 2) << ignored;
    }
    // An empty QVariant converts to 0, so it must be told apart from a request for preset 0.
    editor.ApplyPreset(QVariant());
    EXPECT_EQ(editor.Sight(), 2);
}

TEST_F(GameSettingsEditor, AMissingFileShowsTheDefaultsAndAppearsWithTheFirstSave) {
    editor.LoadFromClientSettings();
    EXPECT_TRUE(editor.IsLoaded());
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(editor.SelectedResolution(), "800x600");
    EXPECT_FALSE(editor.FullScreen());
    EXPECT_EQ(editor.QualityLevel(), 4);
    EXPECT_EQ(editor.QualityLabel(), "Max");

    editor.Save();
    const std::string written = ReadText(File());
    EXPECT_NE(written.find("RenderWid = 800"), std::string::npos) << written;
    EXPECT_NE(written.find("UIScaleAuto = 1"), std::string::npos) << written;
}

TEST_F(GameSettingsEditor, SavesIntoTheClientsFileKeepingItsOtherLinesAndItsOwnScale) {
    // The file holds what a save must not disturb: comments, Windows line ends, a key of the
    // client's own and a second section.
    WriteText(File(),
              "; the client's own file\r\n[Video]\r\nRenderWid=1440 ; panel\r\nRenderHei=900\r\nScaleUI=1\r\n"
              "UIScale=1.100000\r\nUIScaleAuto=0\r\nClientOnly=7\r\n[Chat]\r\nFont=big\r\n");
    editor.LoadFromClientSettings();
    EXPECT_EQ(editor.SelectedResolution(), "1440x900");
    EXPECT_EQ(editor.UiScalePercent(), 110);

    // An unchanged scale is the client's own: its lines stay even while the client runs.
    bed.ClientState = GameClientProcessState::Running;
    editor.SetSelectedResolution("1920x1080");
    editor.Save();
    std::string written = ReadText(File());
    EXPECT_NE(written.find("RenderWid=1920 ; panel\r\n"), std::string::npos) << written;
    for (const char* kept :
         {"ScaleUI=1\r\nUIScale=1.100000\r\nUIScaleAuto=0\r\nClientOnly=7\r\n", "[Chat]\r\nFont=big\r\n"}) {
        EXPECT_NE(written.find(kept), std::string::npos) << written;
    }

    // A changed scale waits for the client to close; nothing is written meanwhile.
    editor.SetUiScalePercent(150);
    // The bed reads ClientState at each check, so the same editor sees the change. A state that
    // could not be confirmed refuses like a running client.
    for (const auto state : {GameClientProcessState::Running, GameClientProcessState::Unconfirmed}) {
        bed.ClientState = state;
        try {
            editor.Save();
            ADD_FAILURE() << "saved while the client may run";
        } catch (const InvalidOperationError& refusal) {
            EXPECT_STREQ(refusal.what(), "Close the game client before saving its interface scale.");
        }
        EXPECT_EQ(ReadText(File()), written);
    }
    bed.ClientState = GameClientProcessState::NotRunning;
    // The 150 percent set before the refusals is still held by the editor, so this save writes it
    // as 1.500000.
    editor.Save();
    written = ReadText(File());
    EXPECT_NE(written.find("UIScale=1.500000\r\n"), std::string::npos) << written;
}

TEST_F(GameSettingsEditor, SetsAsideAFileWhoseContentCannotBeUsedUnderANewName) {
    // Each content can be read from disk but not used. The last one contains a zero byte, so its
    // length is given; without it the string would end after two bytes.
    const struct {
        const char* Name;
        std::string Content;
    } cases[] = {
        {"no sections", "RenderWid=1024\r\n"},
        {"no video section", "[Audio]\r\nSoundVol=20\r\n"},
        {"damaged UTF-16", std::string("\xFF\xFE\x00\xD8", 4)},
    };
    for (const auto& c : cases) {
        // A copy set aside before stays as it is.
        WriteText(fs::path(File()).concat(".corrupt"), "older");
        WriteText(File(), c.Content);
        GameSettingsViewModel fresh(bed.Context(), bed.GameEnvironment());
        fresh.SetGameFolder(bed.GameFolder.string());
        // A size other than the default shows that loading puts the defaults back rather than
        // leaving the editor as it was.
        fresh.SetSelectedResolution("1920x1080");
        fresh.LoadFromClientSettings();
        EXPECT_TRUE(fresh.IsLoaded()) << c.Name;
        EXPECT_EQ(fresh.SelectedResolution(), "800x600") << c.Name;
        EXPECT_FALSE(fs::exists(File())) << c.Name;
        EXPECT_EQ(ReadText(fs::path(File()).concat(".corrupt")), "older") << c.Name;
        int asideWithContent = 0;
        // The end of the new name is not fixed, so the copy is found by its prefix and content.
        for (const auto& entry : fs::directory_iterator(File().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("tarnesk-settings.ini.corrupt-") && ReadText(entry.path()) == c.Content) {
                ++asideWithContent;
                fs::remove(entry.path());
            }
        }
        EXPECT_EQ(asideWithContent, 1) << c.Name;
    }
}

TEST_F(GameSettingsEditor, LeavesAFileItCouldNotReadAndStaysUnloaded) {
    const std::string content = "[Video]\r\nRenderWid=1440\r\nClientOnly=7\r\n";
    // A failed read says nothing about the content, so this file must be neither replaced nor set
    // aside.
    for (const int error : {EIO, EACCES}) {
        WriteText(File(), content);
        const std::vector<std::string> before = Siblings();
        {
            // The fault hits only reads of this file and ends with the block, before the file is
            // read for comparison.
            Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
                return operation == Platform::FileOperation::Read && path == File() ? error : 0;
            });
            EXPECT_ANY_THROW(editor.LoadFromClientSettings()) << error;
        }
        EXPECT_FALSE(editor.IsLoaded()) << error;
        EXPECT_EQ(ReadText(File()), content) << error;
        EXPECT_EQ(Siblings(), before) << error;
    }
}

}  // namespace
}  // namespace QuendaLauncher
