#pragma once
// The main view model in the situations a player meets in the main window, for the window's
// tests and its screenshots: the main view model harness, without a test around it, that puts
// its model into one of them.

#include <QVariantList>
#include <string>
#include <vector>

#include "QuendaLauncher/ViewModels/Main/MainViewModelHarness.h"

namespace QuendaLauncher::Testing {

enum class MainViewScene {
    IdleInstalled,
    Updating,
    Paused,
    Verifying,
    RepairOffered,
    Launching,
    WithNews,
    WithAccounts,
};

inline MainViewModel::SavedAccountRow AccountRow(std::string id, std::string label, std::string login,
                                                 std::string character, bool selected, bool running) {
    MainViewModel::SavedAccountRow row;
    row.Entry.Id = std::move(id);
    row.Entry.Label = std::move(label);
    row.Entry.Username = std::move(login);
    row.Entry.Character = std::move(character);
    row.IsSelected = selected;
    row.IsRunning = running;
    return row;
}

inline std::vector<NewsEntry> SampleNews() {
    return {
        {"Winter festival on the coast", "12 DEC 2026",
         "Lanterns are lit in every harbour town until the new year. Read the guide at "
         "https://tarnesk.example.test/news/festival.",
         "https://tarnesk.example.test/news/festival"},
        {"Maintenance on Thursday", "08 DEC 2026",
         "The realm is closed from 06:00 to 09:00 server time (details: https://status.example.test).",
         std::nullopt},
        {"", "01 DEC 2026", "Patch notes for release 40 are on the forum.", std::nullopt},
    };
}

// Puts the model into the scene; the model starts as the harness makes it (an installed
// client of release 40).
inline void ApplyScene(MainViewModel& model, MainViewScene scene) {
    model.SetState(LauncherState::Idle);
    switch (scene) {
        case MainViewScene::IdleInstalled:
            break;
        case MainViewScene::Updating:
            model.SetServerVersion(41);
            model.SetState(LauncherState::Updating);
            model.SetProgressPercent(46);
            model.SetFileProgressPercent(72);
            model.SetProgressDetailText(QStringLiteral("Applying data/models.pck (812 of 1,904 files)"));
            break;
        case MainViewScene::Paused:
            model.SetServerVersion(41);
            model.SetState(LauncherState::Updating);
            model.SetProgressPercent(46);
            model.SetFileProgressPercent(72);
            model.PauseTransfer();
            model.SetState(LauncherState::Idle);
            break;
        case MainViewScene::Verifying:
            model.SetState(LauncherState::Verifying);
            model.SetProgressPercent(63);
            model.SetFileProgressPercent(100);
            model.SetProgressDetailText(QStringLiteral("Scanning data/textures.pck"));
            break;
        case MainViewScene::RepairOffered:
            model.SetCorruptedFiles({{std::string(64, 'a'), "data/models.pck", std::nullopt, 4096}});
            model.SetStatusText(QStringLiteral("1 damaged file found. Click Repair."));
            break;
        case MainViewScene::Launching:
            model.SetState(LauncherState::Launching);
            break;
        case MainViewScene::WithNews:
            model.SetNewsItems(SampleNews());
            break;
        case MainViewScene::WithAccounts:
            model.SetSavedAccountRows({AccountRow("a1", "Main", "ann@example.test", "3", true, false),
                                       AccountRow("a2", "", "bert", "", false, true),
                                       AccountRow("a3", "Alt trader", "cara", "9", false, false)},
                                      false);
            model.SetAccountsNotice(QStringLiteral("Start now logs in as Main."));
            break;
    }
}

// The harness on its own, for the screenshot command.
class MainViewSceneBed final : public MainViewModelHarness {
public:
    explicit MainViewSceneBed(MainViewScene scene) {
        // What the view model posts when it is made (its first load of the saved accounts) runs
        // before the scene, so that the scene is what the window shows.
        Model();
        Drain();
        ApplyScene(Model(), scene);
        Drain();
    }
    void TestBody() override {}
    using MainViewModelHarness::Model;
};

}  // namespace QuendaLauncher::Testing
