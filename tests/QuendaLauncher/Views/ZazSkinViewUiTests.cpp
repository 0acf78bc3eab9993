/*
 * Drives the skin inside a window and checks what its items show and which commands they run. Each
 * test opens the window through the MainWindowBed fixture, usually changes the view model directly
 * or through a named scene, and then reads the items by name. The view refreshes through a queued
 * call, so Settle has to run between a change and the checks that depend on it. Clicks lead back
 * to the view model's commands, while the fixture's shell and addresses record requests for
 * settings tabs and web pages.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "MainWindowBed.h"

namespace QuendaLauncher {
namespace {

using Testing::AccountRow;
using Testing::MainViewScene;

class SkinnedMainView : public Testing::MainWindowBed {
protected:
    QString Text(const QString& item) { return Property(item, "text").toString(); }
    // False for a missing item as well as for a hidden one, so a negative check alone does not
    // prove that the item exists. isVisible also takes hidden parents into account.
    bool Visible(const QString& item) {
        QQuickItem* found = Item(item);
        return found != nullptr && found->isVisible();
    }
    bool Enabled(const QString& item) { return Property(item, "enabled").toBool(); }
    QObject* CommandOf(const QString& button) { return Property(button, "command").value<QObject*>(); }
    // The item of the account row with that id.
    QQuickItem* Row(const char* id) { return Item(QStringLiteral("accountRow_") + id); }
    // The rows repeat the same button and label names, so the search has to start at the row and
    // not at the window.
    QQuickItem* InRow(const char* id, const QString& name) {
        return Testing::QuickWindowHarness::FindIn(Row(id), name);
    }
    // For items whose names occur more than once, such as deleteButton. The centre is mapped to
    // the scene because the mouse event needs window coordinates. With a null item ASSERT_NE
    // leaves only this helper: the test is marked failed but goes on.
    void ClickItem(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window->Window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        Settle();
    }
};

// The view has to stand on its own before a model arrives, so its captions and tooltips need
// defaults and Update shows without a command.
TEST_F(SkinnedMainView, WithoutAViewModelItShowsNothingToDo) {
    Open(false);
    EXPECT_EQ(Property("Zaz_TotalProgress", "value").toDouble(), 0);
    EXPECT_EQ(Property("Zaz_FileProgress", "value").toDouble(), 0);
    for (const char* label : {"Zaz_RidazarVersion", "Zaz_UpdateState", "Zaz_LoadFileName"}) {
        EXPECT_EQ(Text(label), QString()) << label;
    }
    EXPECT_EQ(Text("Zaz_Play"), QString("Start"));
    EXPECT_FALSE(Enabled("Zaz_Play"));
    EXPECT_EQ(Property("Zaz_Play", "toolTipText").toString(), QString("Start the current client"));
    EXPECT_EQ(Text("Zaz_Update"), QString("Update"));
    EXPECT_EQ(CommandOf("Zaz_Update"), nullptr);
    EXPECT_TRUE(Visible("Zaz_Update"));
    EXPECT_FALSE(Visible("Zaz_CleanPack"));
    EXPECT_TRUE(Visible("noNews"));
    EXPECT_EQ(Text("noNews"), QString("No news yet"));
}

TEST_F(SkinnedMainView, TheButtonsSitInTheirGridCellsAndTheUnusedLayoutControlsNeverAppear) {
    Open();
    // The same figures as in the layout test, now read from the live items, whose position is
    // relative to their parent. CleanPack is left out because it shares the cell of Update; the
    // test with damaged files checks its place.
    const struct {
        const char* Name;
        QRectF Place;
    } places[] = {
        {"Zaz_Play", {38, 303, 77, 30}},
        {"Zaz_InviteFriend", {118, 303, 77, 30}},
        {"Zaz_Update", {38, 336, 77, 30}},
        {"Zaz_BBS", {118, 336, 77, 30}},
        {"Zaz_FullCheck", {38, 369, 77, 30}},
        {"Zaz_DisplaySettings", {118, 369, 77, 30}},
        {"Zaz_HomePage", {38, 402, 77, 30}},
        {"Zaz_Exit", {118, 402, 77, 30}},
        {"Zaz_Minimize", {578, 51, 18, 18}},
        {"Zaz_Closebox", {598, 51, 18, 18}},
        {"Zaz_UpdateBrowser", {224, 182, 392, 250}},
    };
    for (const auto& place : places) {
        QQuickItem* item = Item(place.Name);
        ASSERT_NE(item, nullptr) << place.Name;
        EXPECT_EQ(QRectF(item->position(), item->size()), place.Place) << place.Name;
    }
    // These controls must not be created at all, which a check on visibility could not tell from
    // being hidden.
    for (const char* unused : {"Zaz_UpdateSettings", "Zaz_Service", "Zaz_Regist"}) {
        EXPECT_EQ(Item(unused), nullptr) << unused;
    }
    EXPECT_EQ(Text("Zaz_InviteFriend"), QString("Invite a Friend"));
    EXPECT_EQ(Text("Zaz_Closebox"), QString());
}

TEST_F(SkinnedMainView, TheUpdateButtonFollowsTheState) {
    Open();
    MainViewModel& model = Model();
    // The command pointers are taken once, so the table relies on the model keeping the same
    // command objects while its state changes. The tooltip carries the full action text and the
    // caption a short form: CHECKING... becomes Checking. For running transfers and repairs the
    // caption names what a click does instead, Pause or Cancel.
    const struct {
        const char* Case;
        std::function<void()> Setup;
        const char* Caption;
        QString ToolTip;
        Command* Expected;
    } cases[] = {
        {"ready", [] {}, "Update", "Check for updates", model.CheckForUpdatesCommand()},
        {"paused", [&] { Testing::ApplyScene(model, MainViewScene::Paused); }, "Resume", "UPDATE GAME",
         model.ResumeTransferCommand()},
        {"updating", [&] { model.SetState(LauncherState::Updating); }, "Pause", "UPDATING...",
         model.PauseTransferCommand()},
        {"downloading", [&] { model.SetState(LauncherState::Downloading); }, "Pause", "DOWNLOADING...",
         model.PauseTransferCommand()},
        {"installing", [&] { model.SetState(LauncherState::Installing); }, "Pause", "INSTALLING...",
         model.PauseTransferCommand()},
        {"repairing", [&] { model.SetState(LauncherState::Repairing); }, "Cancel", "REPAIRING...",
         model.CancelCommand()},
        {"launcher update", [&] { model.SetState(LauncherState::UpdatingLauncher); }, "Starting",
         "UPDATING LAUNCHER...", model.PrimaryActionCommand()},
        {"checking", [&] { model.SetState(LauncherState::Checking); }, "Checking", "CHECKING...",
         model.PrimaryActionCommand()},
        {"verifying", [&] { model.SetState(LauncherState::Verifying); }, "Verify", "VERIFYING...",
         model.PrimaryActionCommand()},
        {"launching", [&] { model.SetState(LauncherState::Launching); }, "Starting", "LAUNCHING...",
         model.PrimaryActionCommand()},
        {"an update planned", [&] { model.SetServerVersion(41); }, "Update", "UPDATE GAME",
         model.PrimaryActionCommand()},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Case);
        // The rows share one model, so what the last row left behind is undone first. A leftover
        // pause could keep the caption at Resume, and a server version of 41 could keep an update
        // planned.
        model.ClearTransferPause();
        model.SetServerVersion(0);
        model.SetState(LauncherState::Idle);
        row.Setup();
        Settle();
        EXPECT_EQ(Text("Zaz_Update"), QString(row.Caption));
        EXPECT_EQ(Property("Zaz_Update", "toolTipText").toString(), row.ToolTip);
        EXPECT_EQ(CommandOf("Zaz_Update"), row.Expected);
        EXPECT_TRUE(Visible("Zaz_Update"));
    }
}

TEST_F(SkinnedMainView, ClickingTheUpdateButtonPausesResumesAndCancels) {
    Open();
    MainViewModel& model = Model();

    // Pause while updating.
    model.SetState(LauncherState::Updating);
    // No update really runs here. The test starts the cancellation itself, so that the click on
    // Pause has something to cancel and the result can be watched.
    const auto update = model.StartOperationCancellation();
    Settle();
    ASSERT_TRUE(window->Click("Zaz_Update"));
    EXPECT_TRUE(update->IsCancelled());
    EXPECT_EQ(model.StatusText(), QString("Pausing safely..."));
    // The click asks for the pause while the state is still Updating. The test then ends the
    // operation by going back to Idle, and the button offers Resume.
    model.SetState(LauncherState::Idle);
    Settle();
    ASSERT_TRUE(model.IsTransferPaused());
    EXPECT_EQ(Text("Zaz_Update"), QString("Resume"));

    // Resume clears the pause.
    ASSERT_TRUE(window->Click("Zaz_Update"));
    EXPECT_FALSE(model.IsTransferPaused());

    // Cancel while repairing.
    model.SetState(LauncherState::Repairing);
    const auto repair = model.StartOperationCancellation();
    Settle();
    ASSERT_TRUE(window->Click("Zaz_Update"));
    EXPECT_TRUE(repair->IsCancelled());

    // Check for updates when ready.
    model.SetState(LauncherState::Idle);
    Settle();
    // The spy has to exist before the click, or the change to running would be missed. The number
    // of signals is left open, since a command that also finishes in this time signals again.
    QSignalSpy checks(model.CheckForUpdatesCommand(), &AsyncCommand::isRunningChanged);
    ASSERT_TRUE(window->Click("Zaz_Update"));
    EXPECT_FALSE(checks.isEmpty());
}

TEST_F(SkinnedMainView, DamagedFilesPutTheRepairButtonInTheUpdateButtonsCell) {
    Open();
    // Update and CleanPack share a cell, so their visibility has to be checked together: with both
    // visible, one would lie over the other and take its clicks.
    Apply(MainViewScene::RepairOffered);
    EXPECT_FALSE(Visible("Zaz_Update"));
    ASSERT_TRUE(Visible("Zaz_CleanPack"));
    EXPECT_EQ(Text("Zaz_CleanPack"), QString("Repair"));
    EXPECT_EQ(Item("Zaz_CleanPack")->position(), QPointF(38, 336));
    EXPECT_FALSE(Enabled("Zaz_Play"));  // not ready with damaged files

    // While paused the repair is not offered, and neither during an operation.
    Apply(MainViewScene::Paused);
    EXPECT_FALSE(Visible("Zaz_CleanPack"));
    EXPECT_TRUE(Visible("Zaz_Update"));
    // The pause is lifted first, so that the running verification alone has to hide the repair.
    Model().ClearTransferPause();
    Model().SetState(LauncherState::Verifying);
    Settle();
    EXPECT_FALSE(Visible("Zaz_CleanPack"));

    // The button runs the repair. Last: the repair then runs on by itself and sets the states it
    // goes through, which no later scene could hold.
    Apply(MainViewScene::RepairOffered);
    QSignalSpy repairs(Model().RepairCommand(), &AsyncCommand::isRunningChanged);
    ASSERT_TRUE(window->Click("Zaz_CleanPack"));
    EXPECT_FALSE(repairs.isEmpty());
}

TEST_F(SkinnedMainView, ReadyToPlayFillsTheBarsAndOffersStart) {
    Open();
    Apply(MainViewScene::IdleInstalled);
    EXPECT_EQ(Property("Zaz_TotalProgress", "value").toDouble(), 100);
    EXPECT_EQ(Property("Zaz_FileProgress", "value").toDouble(), 100);
    EXPECT_EQ(Text("Zaz_RidazarVersion"), QString("Client v40"));
    EXPECT_EQ(Text("Zaz_UpdateState"), QString("CLIENT VERIFIED"));
    EXPECT_EQ(Property("Zaz_RidazarVersion", "toolTipText").toString(), QString("Client v40"));
    ASSERT_TRUE(Enabled("Zaz_Play"));
    EXPECT_EQ(Property("Zaz_Play", "toolTipText").toString(), QString("Start: Game window"));
    // Start runs the model's primary action, the same command that the Update button carries when
    // an update is planned.
    QSignalSpy starts(Model().PrimaryActionCommand(), &AsyncCommand::isRunningChanged);
    ASSERT_TRUE(window->Click("Zaz_Play"));
    EXPECT_FALSE(starts.isEmpty());

    // During an update the bars show its progress and Start waits.
    Apply(MainViewScene::Updating);
    // Two different figures, so bars wired the wrong way round would show up: the total is at 46
    // while the file bar is at 72.
    EXPECT_EQ(Property("Zaz_TotalProgress", "value").toDouble(), 46);
    EXPECT_EQ(Property("Zaz_FileProgress", "value").toDouble(), 72);
    EXPECT_EQ(Text("Zaz_UpdateState"), QString("UPDATING"));
    EXPECT_EQ(Text("Zaz_LoadFileName"), QString("Applying data/models.pck (812 of 1,904 files)"));
    EXPECT_FALSE(Enabled("Zaz_Play"));
}

TEST_F(SkinnedMainView, TheSecondaryButtonsRunTheirCommands) {
    Open();
    Apply(MainViewScene::IdleInstalled);
    QSignalSpy verifies(Model().VerifyCommand(), &AsyncCommand::isRunningChanged);
    ASSERT_TRUE(window->Click("Zaz_FullCheck"));
    EXPECT_FALSE(verifies.isEmpty());
    ASSERT_TRUE(window->Click("Zaz_DisplaySettings"));
    EXPECT_EQ(shell->SettingsTabs, std::vector<std::string>{"Game"});
    ASSERT_TRUE(window->Click("Zaz_HomePage"));
    ASSERT_TRUE(window->Click("Zaz_InviteFriend"));
    ASSERT_TRUE(window->Click("Zaz_BBS"));
    // HomePage opens the configured address as it is, while the invitation address is built on it
    // without trailing slashes. A website ending in a slash would otherwise give a double slash
    // before account#invites.
    std::string website = configuration.WebsiteUrl();
    ASSERT_FALSE(website.empty());
    std::string site = website;
    while (!site.empty() && site.back() == '/') {
        site.pop_back();
    }
    // The order is that of the three clicks: HomePage, InviteFriend, BBS.
    EXPECT_EQ(addresses->Opened, (std::vector<std::string>{website, site + "/account#invites",
                                                           "https://chat.example.test/invite/tarnesk"}));
}

TEST_F(SkinnedMainView, ABurstOfChangesRefreshesOnce) {
    Open();
    QSignalSpy refreshes(&Skin(), &ZazSkinView::refreshed);
    for (int percent = 1; percent <= 20; ++percent) {
        Model().SetProgressPercent(percent);
    }
    EXPECT_TRUE(refreshes.isEmpty());  // queued, not run inside the notifications
    Settle();
    // Changes that arrive while a refresh is waiting join it: twenty notifications, one refresh.
    EXPECT_EQ(refreshes.count(), 1);
}

TEST_F(SkinnedMainView, TheTabsSwitchBetweenNewsAndAccounts) {
    Open();
    // This scene already sets the notice, so its absence on the News tab comes from the tab and
    // not from an empty text.
    Apply(MainViewScene::WithAccounts);
    EXPECT_TRUE(Visible("newsScroller"));
    EXPECT_FALSE(Visible("accountScroller"));
    EXPECT_FALSE(Visible("accountsNotice"));  // the notice belongs to the Accounts tab
    EXPECT_TRUE(Property("newsTab", "font").value<QFont>().underline());

    ASSERT_TRUE(window->Click("accountsTab"));
    EXPECT_FALSE(Visible("newsScroller"));
    EXPECT_TRUE(Visible("accountScroller"));
    // The list and the form share the Accounts tab, and the form takes the list's place only while
    // the model has it open.
    EXPECT_FALSE(Visible("accountForm"));
    EXPECT_TRUE(Visible("accountsNotice"));
    EXPECT_EQ(Text("accountsNotice"), QString("Start now logs in as Main."));
    EXPECT_TRUE(Property("accountsTab", "font").value<QFont>().underline());
    EXPECT_FALSE(Property("newsTab", "font").value<QFont>().underline());

    ASSERT_TRUE(window->Click("newsTab"));
    EXPECT_TRUE(Visible("newsScroller"));
    EXPECT_FALSE(Visible("accountScroller"));
}

// A point over the first link of a news body, found through the text's own layout.
std::optional<QPointF> LinkPoint(QQuickItem* body, QString* link) {
    // linkAt answers only for a given point, so the body is probed in steps of 3 pixels, row by
    // row from the top, and the first hit belongs to the topmost link. Without a hit link keeps
    // its value and the caller gets nullopt.
    for (qreal y = 2; y < body->height(); y += 3) {
        for (qreal x = 2; x < body->width(); x += 3) {
            QString found;
            // linkAt is a method of the QML Text item, so it is called by name. If the call fails,
            // found stays empty and the point counts as having no link.
            QMetaObject::invokeMethod(body, "linkAt", Q_RETURN_ARG(QString, found), Q_ARG(qreal, x),
                                      Q_ARG(qreal, y));
            if (!found.isEmpty()) {
                *link = found;
                // In the body's own coordinates; the caller has to map the point to the scene
                // before clicking.
                return QPointF(x, y);
            }
        }
    }
    return std::nullopt;
}

TEST_F(SkinnedMainView, NewsLinksOpenWithoutTheirTrailingPunctuation) {
    Open();
    Apply(MainViewScene::WithNews);
    EXPECT_FALSE(Visible("noNews"));
    QQuickItem* first = Item("newsEntry_0");
    ASSERT_NE(first, nullptr);
    QQuickItem* body = Testing::QuickWindowHarness::FindIn(first, "newsBody");
    ASSERT_NE(body, nullptr);
    QString link;
    const auto point = LinkPoint(body, &link);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(link, QString("https://tarnesk.example.test/news/festival"));
    QTest::mouseClick(window->Window(), Qt::LeftButton, Qt::NoModifier, body->mapToScene(*point).toPoint());
    Settle();
    EXPECT_EQ(addresses->Opened, std::vector<std::string>{"https://tarnesk.example.test/news/festival"});

    // A linked title opens its address; a refused browser changes nothing.
    addresses->Refuse = true;
    ClickItem(Testing::QuickWindowHarness::FindIn(first, "newsTitle"));
    // Refused addresses are recorded too, so the second entry shows that the click on the title
    // got through.
    EXPECT_EQ(addresses->Opened.size(), 2u);
    // Only http and https addresses are handed on.
    Skin().openLink("file:///etc/passwd");
    // openLink is called directly because it has to refuse such an address whatever passed it in;
    // the count stays at 2.
    Skin().openLink("javascript:alert(1)");
    EXPECT_EQ(addresses->Opened.size(), 2u);
}

TEST_F(SkinnedMainView, TheNewsListIsRebuiltOnlyForDifferentNews) {
    Open();
    Apply(MainViewScene::WithNews);
    // A QPointer turns null when its item is destroyed, so a list that was kept can be told from
    // one that was built again.
    QPointer<QQuickItem> shown = Item("newsEntry_0");
    ASSERT_FALSE(shown.isNull());
    QSignalSpy rebuilt(&Skin(), &ZazSkinView::newsChanged);

    // Other changes and the same news again leave the list as it is.
    Model().SetProgressPercent(5);
    // Setting the news again with equal content must not count as a change, so the comparison goes
    // by value.
    Model().SetNewsItems(Testing::SampleNews());
    Settle();
    EXPECT_TRUE(rebuilt.isEmpty());
    EXPECT_EQ(Item("newsEntry_0"), shown.data());

    auto news = Testing::SampleNews();
    news.front().Title = "Winter festival, second week";
    Model().SetNewsItems(news);
    Settle();
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(
        Testing::QuickWindowHarness::FindIn(Item("newsEntry_0"), "newsTitle")->property("text").toString(),
        QString("Winter festival, second week"));
}

TEST_F(SkinnedMainView, AccountRowsShowSelectionRunningClientsAndTheirButtons) {
    Open();
    Apply(MainViewScene::WithAccounts);
    ASSERT_TRUE(window->Click("accountsTab"));

    // The selected row: no Use, a bold name and the accent border.
    ASSERT_NE(Row("a1"), nullptr);
    // useButton exists in the selected row but is hidden, whereas of showButton and startButton
    // the unused one is not created. Hence the visibility check here and the null check below.
    ASSERT_NE(InRow("a1", "useButton"), nullptr);
    EXPECT_FALSE(InRow("a1", "useButton")->isVisible());
    EXPECT_EQ(InRow("a1", "accountName")->property("text").toString(), QString("Main"));
    EXPECT_EQ(InRow("a1", "accountName")->property("font").value<QFont>().weight(), QFont::Bold);
    EXPECT_EQ(InRow("a1", "accountDetail")->property("text").toString(),
              QString::fromUtf8("Login: ann@example.test  \u00B7  Character 3"));
    // border is a grouped property and arrives as an object of its own. The colour has eight
    // digits with alpha first, so its leading FF means fully opaque.
    EXPECT_EQ(Row("a1")->property("border").value<QObject*>()->property("color").value<QColor>(),
              QColor("#FFFFCE6E"));

    // A running row: "(running)" and Show instead of Start; the third row shows its login only.
    EXPECT_EQ(InRow("a2", "accountName")->property("text").toString(), QString("bert (running)"));
    EXPECT_NE(InRow("a2", "showButton"), nullptr);
    EXPECT_EQ(InRow("a2", "startButton"), nullptr);
    EXPECT_EQ(InRow("a2", "accountName")->property("font").value<QFont>().weight(), QFont::Normal);
    EXPECT_TRUE(InRow("a2", "useButton")->isVisible());
    EXPECT_EQ(InRow("a3", "accountDetail")->property("text").toString(), QString("Login: cara"));

    // Each button carries its command and the row.
    MainViewModel& model = Model();
    // The command is shared by the rows, and the row it acts on travels as the parameter, a map
    // whose id must be that row's. A wrong id would make the button act on another account.
    const struct {
        const char* Row;
        const char* Button;
        QObject* Command;
    } bound[] = {
        {"a2", "useButton", model.SelectSavedAccountCommand()},
        {"a2", "showButton", model.ShowSavedAccountWindowCommand()},
        {"a3", "startButton", model.PlaySavedAccountCommand()},
        {"a3", "editButton", model.EditSavedAccountCommand()},
        {"a3", "deleteButton", model.RemoveSavedAccountCommand()},
    };
    for (const auto& button : bound) {
        QQuickItem* item = InRow(button.Row, button.Button);
        ASSERT_NE(item, nullptr) << button.Row << " " << button.Button;
        EXPECT_EQ(item->property("command").value<QObject*>(), button.Command) << button.Button;
        EXPECT_EQ(item->property("parameter").toMap().value("id").toString(), QString(button.Row));
    }
    // Start is unavailable while an operation runs.
    EXPECT_TRUE(InRow("a3", "startButton")->isEnabled());
    model.SetState(LauncherState::Verifying);
    Settle();
    // Looked up again rather than kept, because a change of the busy state rebuilds the rows and
    // the old button may be gone.
    EXPECT_FALSE(InRow("a3", "startButton")->isEnabled());
    // Back to Idle, or the Start button clicked below would stay disabled and ignore the click.
    model.SetState(LauncherState::Idle);
    Settle();

    QSignalSpy removals(model.RemoveSavedAccountCommand(), &AsyncCommand::isRunningChanged);
    ClickItem(InRow("a3", "deleteButton"));
    EXPECT_FALSE(removals.isEmpty());
    QSignalSpy plays(model.PlaySavedAccountCommand(), &AsyncCommand::isRunningChanged);
    ClickItem(InRow("a3", "startButton"));
    EXPECT_FALSE(plays.isEmpty());
    EXPECT_TRUE(Visible("addAccountButton"));
}

TEST_F(SkinnedMainView, TheAccountListIsRebuiltOnlyWhenWhatItShowsChanges) {
    Open();
    Apply(MainViewScene::WithAccounts);
    ASSERT_TRUE(window->Click("accountsTab"));
    QPointer<QQuickItem> shown = Row("a3");
    ASSERT_FALSE(shown.isNull());
    QSignalSpy rebuilt(&Skin(), &ZazSkinView::accountRowsChanged);

    // Neither the progress nor the notice is part of a row, so both must leave the items alone.
    // Rebuilding on each progress step would replace buttons under the player's pointer.
    Model().SetProgressPercent(30);
    Model().SetAccountsNotice(QStringLiteral("Saved."));
    Settle();
    EXPECT_TRUE(rebuilt.isEmpty());
    EXPECT_EQ(Row("a3"), shown.data());

    // Two ways for a row to look different: its client starts running, or an operation begins and
    // Start becomes unavailable. The second leaves the row data alone and changes only the
    // launcher's state.
    const struct {
        const char* Case;
        std::function<void()> Change;
    } changes[] = {
        {"running",
         [&] {
             Model().SetSavedAccountRows({AccountRow("a1", "Main", "ann@example.test", "3", true, false),
                                          AccountRow("a2", "", "bert", "", false, true),
                                          AccountRow("a3", "Alt trader", "cara", "9", false, true)},
                                         false);
         }},
        {"busy", [&] { Model().SetState(LauncherState::Checking); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.Case);
        rebuilt.clear();
        // Taken anew each round, since the round before replaced the item.
        shown = Row("a3");
        change.Change();
        Settle();
        EXPECT_EQ(rebuilt.count(), 1);
        // The old item may be destroyed already or still wait for its deletion, so both a null
        // pointer and a different item count as rebuilt.
        EXPECT_TRUE(shown.isNull() || Row("a3") != shown.data());
    }
    // The same rows from a vault that can no longer be read: the list loses its Add button.
    rebuilt.clear();
    ASSERT_TRUE(Visible("addAccountButton"));
    // The rows go back in unchanged and only the flag for an unreadable vault differs, so the flag
    // has to take part in the decision to rebuild.
    Model().SetSavedAccountRows(Model().SavedAccountRowList(), true);
    Settle();
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_FALSE(Visible("addAccountButton"));
}

TEST_F(SkinnedMainView, AnUnreadableVaultHasNoAddButtonAndShowsTheNotice) {
    Open();
    Model().SetSavedAccountRows({}, true);
    Model().SetAccountsNotice(QStringLiteral("The saved accounts file is damaged."));
    Settle();
    ASSERT_TRUE(window->Click("accountsTab"));
    EXPECT_FALSE(Visible("addAccountButton"));
    EXPECT_TRUE(Visible("accountsNotice"));
    EXPECT_EQ(Text("accountsNotice"), QString("The saved accounts file is damaged."));

    // The list is empty both times, so the flag alone decides whether the player can add an
    // account.
    Model().SetSavedAccountRows({}, false);
    Settle();
    ASSERT_TRUE(Visible("addAccountButton"));
    QObject* add = Property("addAccountButton", "command").value<QObject*>();
    EXPECT_EQ(add, Model().StartAddSavedAccountCommand());
}

TEST_F(SkinnedMainView, TheAccountFormIsFilledOnceWhenItOpensAndWritesWhatThePlayerTypes) {
    Open();
    MainViewModel& model = Model();
    model.SetAccountFormTitle(QStringLiteral("EDIT ACCOUNT"));
    model.SetAccountFormPasswordHint(QStringLiteral("New password (leave empty to keep)"));
    model.SetAccountFormUsername(QStringLiteral("ann"));
    model.SetAccountFormLabel(QStringLiteral("Main"));
    // Opened last, because the form copies its fields when it opens; values set afterwards would
    // not reach it.
    model.SetIsAccountFormOpen(true);
    Settle();
    EXPECT_FALSE(Visible("accountForm"));  // on the News tab
    ASSERT_TRUE(window->Click("accountsTab"));
    ASSERT_TRUE(Visible("accountForm"));
    EXPECT_FALSE(Visible("accountScroller"));
    EXPECT_EQ(Text("accountFormTitle"), QString("EDIT ACCOUNT"));
    EXPECT_EQ(Text("loginBox"), QString("ann"));
    EXPECT_EQ(Text("nameBox"), QString("Main"));
    EXPECT_EQ(Text("passwordBox"), QString());
    EXPECT_EQ(Property("passwordBox", "echoMode").toInt(), 2);  // TextInput.Password
    EXPECT_EQ(Property("passwordBox", "passwordCharacter").toString(), QString("*"));

    // The view model's later change does not reach the open form; the player's typing does.
    model.SetAccountFormUsername(QStringLiteral("bob"));
    Settle();
    EXPECT_EQ(Text("loginBox"), QString("ann"));
    ASSERT_TRUE(window->Type("passwordBox", "s3cret"));
    // Typing continues after the text already there: Main plus the exclamation mark gives Main!,
    // and the box writes the whole text back to the model.
    ASSERT_TRUE(window->Type("nameBox", "!"));
    EXPECT_EQ(model.AccountFormPassword(), QString("s3cret"));
    EXPECT_EQ(model.AccountFormLabel(), QString("Main!"));

    EXPECT_EQ(Property("saveAccountButton", "command").value<QObject*>(),
              model.SaveSavedAccountFormCommand());
    EXPECT_EQ(Property("cancelAccountButton", "command").value<QObject*>(),
              model.CancelSavedAccountFormCommand());

    // Closed and opened again: filled anew.
    model.SetIsAccountFormOpen(false);
    // Needed between closing and opening: refreshes are merged, so without it the view could find
    // the form open both times and not fill it anew.
    Settle();
    EXPECT_FALSE(Visible("accountForm"));
    model.SetIsAccountFormOpen(true);
    Settle();
    // The name set while the form was open appears only now.
    EXPECT_EQ(Text("loginBox"), QString("bob"));
}

}  // namespace
}  // namespace QuendaLauncher
