/*
 * Checks the settings dialog's model from load to save, against settings held in memory and a
 * client settings file in a temporary folder. A test prepares the bed's record, file or failure
 * first, because Make builds the model and runs its load. It then changes the model as the dialog
 * would, runs the save through bed.Save and looks at the status line, the stored record and the
 * client file. A successful save stops at the close delay, which ends only when the test moves the
 * clock.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/ViewModels/Settings/SettingsViewModel.h"
#include "SettingsTestBed.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Testing::SettingsBed;

class SettingsDialogModel : public ::testing::Test {
protected:
    SettingsBed bed;
};

TEST_F(SettingsDialogModel, ShowsTheStoredLanguageAndSavesTheChoiceBack) {
    const struct {
        const char* Stored;
        const char* Shown;
        const char* Saved;
    } cases[] = {
        // A language the launcher does not offer shows English, and saving writes it.
        {"de", "en", "en"},
        {"auto", "auto", "auto"},
        {"ru", "ru", "ru"},
    };
    for (const auto& c : cases) {
        // Each pass overwrites what the save of the previous one left in the record.
        bed.Settings->Record.language = c.Stored;
        auto model = bed.Make();
        ASSERT_TRUE(model->SelectedLanguage()) << c.Stored;
        EXPECT_EQ(model->SelectedLanguage()->Code, c.Shown) << c.Stored;
        bed.Save(*model);
        EXPECT_EQ(model->StatusMessage(), "Settings saved") << c.Stored;
        EXPECT_EQ(*bed.Settings->Record.language, c.Saved) << c.Stored;
    }
    // The choice lists the launcher's languages, then the system's own.
    auto model = bed.Make();
    std::vector<std::string> codes;
    for (const auto& option : model->LanguageOptions()) {
        codes.push_back(option.Code);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "ru", "es", "fil", "id", "auto"}));
    EXPECT_EQ(model->LanguageOptions().back().DisplayName, "Windows language");
}

TEST_F(SettingsDialogModel, CopiesTheSettingsInAndWritesThemBackWithTheirRules) {
    // The bed assigns each write into this same record, so the reference also shows the saved
    // values further down.
    SettingsModel& stored = bed.Settings->Record;
    stored.gameClientArchitecture = "x64";
    stored.gameGpuPreference = " High-Performance ";
    stored.launcherUpdateChannel = "dev";
    stored.gameUpdateChannel = "stable";
    stored.diagnosticsSendData = false;
    stored.gameUpdateServerOverride = std::vector<std::string>{"https://a.example/game", "http://b.example"};
    stored.isDevUnlocked = true;
    auto model = bed.Make();
    // Stored values are put right on the way in: x64 shows as x32, and the preference loses its
    // outer spaces and capitals.
    EXPECT_EQ(model->GameClientArchitecture(), "x32");
    EXPECT_EQ(model->GameGpuPreference(), "high-performance");
    EXPECT_TRUE(model->IsLauncherDev());
    EXPECT_FALSE(model->IsLauncherStable());
    EXPECT_TRUE(model->IsGameStable());
    EXPECT_TRUE(model->IsDevTabVisible());
    EXPECT_EQ(model->GameUpdateServerOverrideText(), "https://a.example/game\nhttp://b.example");

    // The graphics sync diagnostics need sent data, and the channels are one choice each.
    model->SetDiagnosticsGfxSync(true);
    EXPECT_TRUE(model->DiagnosticsSendData());
    // The link works both ways: turning the sync on turned sending on, and turning sending off
    // takes the sync with it.
    model->SetDiagnosticsSendData(false);
    EXPECT_FALSE(model->DiagnosticsGfxSync());
    model->SetIsLauncherStable(true);
    EXPECT_FALSE(model->IsLauncherDev());
    model->SetIsGameDev(true);
    EXPECT_FALSE(model->IsGameStable());

    // Only absolute web addresses are update servers: blank lines, text, other schemes go.
    model->SetGameUpdateServerOverrideText(
        "https://cdn.example/a\n\nnot an address\n  http://mirror.example/b  "
        "\r\nfile:///etc/passwd\nftp://c.example");
    bed.Save(*model);
    EXPECT_EQ(model->StatusMessage(), "Settings saved");
    // Of the six lines typed, two remain in their order; the spaces and the carriage return around
    // the second are trimmed.
    EXPECT_EQ(*stored.gameUpdateServerOverride,
              (std::vector<std::string>{"https://cdn.example/a", "http://mirror.example/b"}));
    EXPECT_EQ(*stored.gameClientArchitecture, "x32");
    EXPECT_EQ(*stored.launcherUpdateChannel, "stable");
    EXPECT_EQ(*stored.gameUpdateChannel, "dev");
    EXPECT_FALSE(stored.diagnosticsSendData);
    EXPECT_FALSE(stored.diagnosticsGfxSync);
}

TEST_F(SettingsDialogModel, KeepsWhatOthersChangedWhileTheDialogWasOpen) {
    auto model = bed.Make();
    // These changes come after the model has loaded. A save that wrote back everything it had
    // loaded would lose them, so it must change only the dialog's own values in the current
    // record.
    bed.Settings->Record.pendingOperationAfterLauncherUpdate = "update";
    bed.Settings->Record.preferredAccountId = "a1";
    model->SetAlwaysOnTop(true);
    bed.Save(*model);
    EXPECT_TRUE(bed.Settings->Record.alwaysOnTop);
    EXPECT_EQ(*bed.Settings->Record.pendingOperationAfterLauncherUpdate, "update");
    EXPECT_EQ(*bed.Settings->Record.preferredAccountId, "a1");
}

TEST_F(SettingsDialogModel, TakesOnlyThePersonalInvitationLinkOfTheWebsite) {
    // An accepted link is trimmed and made lower case, and an empty text clears the stored one.
    // Text before the link, another host, a leading dash and a double dash are refused. Stored is
    // null for these, as only the accepted branch reads it.
    const struct {
        const char* Typed;
        bool Saved;
        const char* Stored;
    } cases[] = {
        {"  HTTPS://tarnesk.com/invite/Raid-Team42  ", true, "https://tarnesk.com/invite/raid-team42"},
        {"https://tarnesk.com/invite/0123456789abcdef0123456789ABCDEF", true,
         "https://tarnesk.com/invite/0123456789abcdef0123456789abcdef"},
        {"", true, ""},
        {"join me: https://tarnesk.com/invite/raid", false, nullptr},
        {"https://elsewhere.example/invite/raid", false, nullptr},
        {"https://tarnesk.com/invite/-raid", false, nullptr},
        {"https://tarnesk.com/invite/ra--id", false, nullptr},
    };
    for (const auto& c : cases) {
        bed.Settings->Record.discordInvitationUrl = "https://tarnesk.com/invite/before";
        // The count shows that a refused link stops the whole save before a write, not just the
        // link.
        const int writes = bed.Settings->Writes;
        auto model = bed.Make();
        model->SetDiscordInvitationUrl(c.Typed);
        bed.Save(*model);
        if (c.Saved) {
            EXPECT_EQ(model->StatusMessage(), "Settings saved") << c.Typed;
            EXPECT_EQ(*bed.Settings->Record.discordInvitationUrl, c.Stored) << c.Typed;
        } else {
            EXPECT_EQ(model->StatusMessage(), "Paste your personal invitation link from tarnesk.com.")
                << c.Typed;
            EXPECT_FALSE(model->SaveSucceeded());
            EXPECT_EQ(bed.Settings->Writes, writes) << c.Typed;
            EXPECT_EQ(*bed.Settings->Record.discordInvitationUrl, "https://tarnesk.com/invite/before");
        }
    }
}

TEST_F(SettingsDialogModel, SwitchesErrorReportsAtOnceAndClosesHalfASecondAfterASave) {
    auto model = bed.Make();
    ASSERT_TRUE(bed.ErrorReporting->On);
    bool switchedBeforeTheWrite = false;
    // OnWrite runs as the write begins, before the record changes, so the switch must already be
    // off by then.
    bed.Settings->OnWrite = [&] { switchedBeforeTheWrite = !bed.ErrorReporting->On; };
    model->SetSendErrorReports(false);
    QSignalSpy completed(model.get(), &SettingsViewModel::saveCompleted);
    bed.Save(*model);
    EXPECT_TRUE(switchedBeforeTheWrite);
    EXPECT_FALSE(bed.Settings->Record.sendErrorReports);
    EXPECT_EQ(model->StatusMessage(), "Settings saved");
    EXPECT_EQ(completed.count(), 0);

    // One millisecond short of the delay nothing may be announced; the next one completes it.
    // Draining first makes the zero mean that no signal was due, not that one was still queued.
    bed.Clock.Advance(SettingsViewModel::CloseDelay - 1ms);
    bed.Drain();
    EXPECT_EQ(completed.count(), 0);
    bed.Clock.Advance(1ms);
    EXPECT_TRUE(Testing::ProcessEventsUntil([&] { return completed.count() == 1; }));
    EXPECT_FALSE(model->SaveCommand()->IsRunning());
}

TEST_F(SettingsDialogModel, AFailedWriteShowsTheErrorAndKeepsTheDialogOpen) {
    auto model = bed.Make();
    bed.Settings->FailWrite = "There is not enough space on the disk.";
    QSignalSpy completed(model.get(), &SettingsViewModel::saveCompleted);
    bed.Save(*model);
    EXPECT_EQ(model->StatusMessage(), "Save error: There is not enough space on the disk.");
    EXPECT_FALSE(model->SaveSucceeded());
    EXPECT_FALSE(model->IsSaving());
    // Two seconds are well past the close delay, so a failed save must not have started the
    // closing.
    bed.Clock.Advance(2s);
    bed.Drain();
    EXPECT_EQ(completed.count(), 0);

    // The save can be tried again.
    bed.Settings->FailWrite.reset();
    bed.Save(*model);
    EXPECT_EQ(model->StatusMessage(), "Settings saved");
}

TEST_F(SettingsDialogModel, ALoadFailureIsTheStatusLine) {
    // This has to be set before Make, which runs the load; the status is then a prefix and the
    // error's own text.
    bed.Settings->FailLoad = true;
    auto model = bed.Make();
    EXPECT_EQ(model->StatusMessage(), "Load error: The launcher could not read or update saved settings.");
}

TEST_F(SettingsDialogModel, AScaleChangeWhileTheClientRunsIsRefusedAfterTheLauncherSettingsAreWritten) {
    Testing::WriteText(bed.ClientSettingsFile(),
                       "[Video]\r\nRenderWid=1024\r\nRenderHei=768\r\nScaleUI=0\r\n");
    const std::string before = Testing::ReadText(bed.ClientSettingsFile());
    auto model = bed.Make();
    model->SetIsGameInstalled(true);
    // This call loads the client's file, so it comes before the edits, which a load would replace.
    model->InitializeForInstallState("Game");
    ASSERT_TRUE(model->GameSettings()->IsLoaded());
    // The mode is set by hand first, because a percentage is not taken in automatic mode.
    model->GameSettings()->SetUiScaleModeIndex(1);
    model->GameSettings()->SetUiScalePercent(125);
    model->SetAlwaysOnTop(true);
    // The client starts only after the load, so it is the check made by the save that refuses.
    bed.ClientState = GameClientProcessState::Running;
    QSignalSpy completed(model.get(), &SettingsViewModel::saveCompleted);
    bed.Save(*model);
    EXPECT_EQ(model->StatusMessage(), "Save error: Close the game client before saving its interface scale.");
    // The launcher settings go first and stay written although the status reports an error; only
    // the client's file is unchanged.
    EXPECT_TRUE(bed.Settings->Record.alwaysOnTop);
    EXPECT_EQ(Testing::ReadText(bed.ClientSettingsFile()), before);
    bed.Clock.Advance(1s);
    bed.Drain();
    EXPECT_EQ(completed.count(), 0);
}

TEST_F(SettingsDialogModel, AClientFileThatCouldNotBeReadIsShownAndLeftAsItIs) {
    const std::string content = "[Video]\r\nRenderWid=1440\r\nRenderHei=900\r\nClientOnly=7\r\n";
    Testing::WriteText(bed.ClientSettingsFile(), content);
    auto model = bed.Make();
    model->SetIsGameInstalled(true);
    {
        // The fault covers the load alone. The file is readable again by the time of the save,
        // which must still leave it alone because it was not loaded.
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation,
                                            const std::filesystem::path& path) {
            return operation == Platform::FileOperation::Read && path == bed.ClientSettingsFile() ? EIO : 0;
        });
        // The editor's own load throws on a failed read; here the failure ends in the status line
        // instead.
        model->InitializeForInstallState("Game");
    }
    EXPECT_TRUE(model->StatusMessage().startsWith("Game settings could not be read: "))
        << model->StatusMessage().toStdString();
    EXPECT_FALSE(model->GameSettings()->IsLoaded());
    model->SetAlwaysOnTop(true);
    bed.Save(*model);
    EXPECT_EQ(model->StatusMessage(), "Settings saved");
    EXPECT_TRUE(bed.Settings->Record.alwaysOnTop);
    EXPECT_EQ(Testing::ReadText(bed.ClientSettingsFile()), content);
    // Neither a copy set aside nor a temporary file may be left beside it.
    EXPECT_EQ(Testing::FileNames(bed.ClientSettingsFile().parent_path()),
              (std::vector<std::string>{"tarnesk-settings.ini"}));
}

TEST_F(SettingsDialogModel, TheLanguageChoiceReachesTheGameClient) {
    // The game's language follows the launcher's only while it matches the previous choice. With
    // "auto" stored and the system on "fil", a game on "fil" matches and moves to "id"; with "en"
    // stored, a game on "es" does not match and stays.
    const struct {
        const char* Stored;
        const char* Chosen;
        const char* SystemLanguage;
        const char* GameBefore;
        const char* GameAfter;
    } cases[] = {
        {"en", "ru", "en", "en", "ru"},
        // "auto" is the player's interface language, for the previous choice as for the new one.
        {"ru", "auto", "es", "ru", "es"},
        {"auto", "id", "fil", "fil", "id"},
        // A language the player chose in the game stays.
        {"en", "ru", "en", "es", "es"},
    };
    for (const auto& c : cases) {
        Testing::WriteText(
            bed.ClientSettingsFile(),
            std::string("[Video]\r\nRenderWid=1024\r\n[UI]\r\nLanguage=") + c.GameBefore + "\r\n");
        bed.Settings->Record.language = c.Stored;
        bed.SystemLanguage = c.SystemLanguage;
        auto model = bed.Make();
        model->SetSelectedLanguageCode(QString::fromUtf8(c.Chosen));
        // The game settings are not loaded in this test, so the language must reach the file
        // without InitializeForInstallState.
        bed.Save(*model);
        ASSERT_EQ(model->StatusMessage(), "Settings saved");
        EXPECT_NE(
            Testing::ReadText(bed.ClientSettingsFile()).find(std::string("Language=") + c.GameAfter + "\r\n"),
            std::string::npos)
            << c.Stored << " -> " << c.Chosen << ": " << Testing::ReadText(bed.ClientSettingsFile());
        // Saving stores the choice but does not switch the language the launcher is running in.
        EXPECT_EQ(L::CurrentLanguage(), "en");
    }
}

}  // namespace
}  // namespace QuendaLauncher
