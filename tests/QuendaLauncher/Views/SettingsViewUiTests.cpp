/*
 * Runs the settings view against a real view model whose settings store, clock and dispatcher come
 * from a test bed. Some tests load the view alone in a harness and check that input reaches the
 * model; others open it through SettingsDialogs to check saving, the delayed close and the link to
 * an owner window. Saving runs in the background and the bed's clock moves only by hand, so the
 * tests wait for the command, drain the dispatcher and then advance the clock, in that order.
 */
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <optional>

#include "QuendaLauncher/ViewModels/Settings/SettingsTestBed.h"
#include "QuendaLauncher/Views/Settings/SettingsDialogs.h"
#include "QuendaLauncher/Views/ViewEngine.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Testing::QuickWindowHarness;

// Shared setup and scene helpers for the settings tests. The bed is a member, so it is built anew
// for each test and outlives the models and views made in the test body.
class SettingsView : public ::testing::Test {
protected:
    Testing::SettingsBed bed;

    // The view over a view model opened on the game tab.
    std::unique_ptr<SettingsViewModel> Open(bool gameInstalled) {
        auto model = bed.Make();
        // The install state is set first, because the choice of the opening tab in the next call
        // depends on it.
        model->SetIsGameInstalled(gameInstalled);
        model->InitializeForInstallState("Game");
        return model;
    }

    // Hands the view a plain pointer without ownership, so the model has to be declared before the
    // harness and outlive it.
    static QVariantMap Over(SettingsViewModel& model) {
        return {{"viewModel", QVariant::fromValue<QObject*>(&model)}};
    }

    // An item that does not exist counts as not shown, just like a hidden one.
    static bool Shown(QuickWindowHarness& view, const char* name) {
        QQuickItem* item = view.Find(name);
        return item != nullptr && item->isVisible();
    }

    // The visible item of that name in the scene, popups included.
    static QQuickItem* FindInScene(QQuickItem* under, const QString& name) {
        for (QQuickItem* child : under->childItems()) {
            if (child->objectName() == name && child->isVisible()) {
                return child;
            }
            if (QQuickItem* found = FindInScene(child, name)) {
                return found;
            }
        }
        return nullptr;
    }

    // Opens a combo box with a click and clicks one of its rows.
    static bool Pick(QuickWindowHarness& view, const QString& combo, int row) {
        if (!view.Click(combo)) {
            return false;
        }
        // Rows are named after their combo box and index: row 0 of displayModeCombo is
        // "displayModeComboItem0".
        const QString name = combo + "Item" + QString::number(row);
        QQuickItem* item = nullptr;
        // The popup and its rows may appear some time after the click, so the row is looked up
        // again until it is there; if the wait runs out, the pick fails.
        if (!QuickWindowHarness::ProcessEventsUntil(
                [&] { return (item = FindInScene(view.Window()->contentItem(), name)) != nullptr; })) {
            return false;
        }
        // The click is sent to the window, so the row's centre is turned into scene coordinates
        // first.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.Window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        QCoreApplication::processEvents();
        return true;
    }
};

TEST_F(SettingsView, WithoutTheGameOnlyTheLauncherPartShows) {
    auto model = Open(false);
    QuickWindowHarness view(QUrl(SettingsDialog::ViewUrl), Over(*model));
    ASSERT_TRUE(view.Error().isEmpty()) << view.Error().toStdString();
    EXPECT_FALSE(Shown(view, "gamePart"));
    EXPECT_TRUE(Shown(view, "notInstalledText"));
    EXPECT_EQ(view.Find("notInstalledText")->property("text").toString(), "Game client is not installed.");
    for (const char* name :
         {"presenceCheckBox", "invitationLinkBox", "statusText", "applyButton", "cancelButton"}) {
        EXPECT_TRUE(Shown(view, name)) << name;
    }
    ASSERT_TRUE(Shown(view, "PART_Watermark"));
    EXPECT_EQ(view.Find("PART_Watermark")->property("text").toString(),
              "Personal invitation link (optional)");

    // The presence switch and the link box write through to the view model.
    ASSERT_TRUE(view.Click("presenceCheckBox"));
    // Compared with the box itself rather than with a fixed value, so the check holds whichever
    // way the switch stood before the click.
    EXPECT_EQ(model->ShowLauncherDiscordPresence(),
              view.Find("presenceCheckBox")->property("checked").toBool());
    ASSERT_TRUE(view.Type("invitationLinkBox", "https://tarnesk.com/invite/raid"));
    EXPECT_EQ(model->DiscordInvitationUrl(), "https://tarnesk.com/invite/raid");
    // The hint gives way as soon as the box holds text.
    EXPECT_FALSE(Shown(view, "PART_Watermark"));
}

TEST_F(SettingsView, ListsTheFilesResolutionAndSetsTheScaleByHand) {
    // The file has to exist before the view model is made, as its values are expected in the
    // controls from the start.
    Testing::WriteText(bed.ClientSettingsFile(),
                       "[Video]\r\nRenderWid=1440\r\nRenderHei=900\r\nFullScreen=1\r\n");
    auto model = Open(true);
    QuickWindowHarness view(QUrl(SettingsDialog::ViewUrl), Over(*model));
    ASSERT_TRUE(view.Error().isEmpty()) << view.Error().toStdString();
    ASSERT_TRUE(Shown(view, "gamePart"));
    EXPECT_FALSE(Shown(view, "notInstalledText"));

    QQuickItem* resolution = view.Find("resolutionCombo");
    const QStringList options = resolution->property("model").toStringList();
    // The size from the file takes its place in the order of the list, directly after 1366x768,
    // instead of being put at the end.
    EXPECT_EQ(options.indexOf("1440x900"), options.indexOf("1366x768") + 1);
    EXPECT_EQ(resolution->property("currentIndex").toInt(), options.indexOf("1440x900"));
    // Row 1 is full screen, matching FullScreen=1 in the file; picking row 0 below turns it off.
    EXPECT_EQ(view.Find("displayModeCombo")->property("currentIndex").toInt(), 1);

    ASSERT_TRUE(Pick(view, "resolutionCombo", options.indexOf("1920x1080")));
    EXPECT_EQ(model->GameSettings()->SelectedResolution(), "1920x1080");
    ASSERT_TRUE(Pick(view, "displayModeCombo", 0));
    EXPECT_FALSE(model->GameSettings()->FullScreen());
    ASSERT_TRUE(view.Click("presetHigh"));
    EXPECT_EQ(model->GameSettings()->QualityLabel(), "High");

    // The slider and its percentage appear only once "Manual" is chosen.
    EXPECT_FALSE(Shown(view, "ManualInterfaceScale"));
    ASSERT_TRUE(Pick(view, "InterfaceScaleMode", 1));
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return Shown(view, "ManualInterfaceScale"); }));
    QQuickItem* slider = view.Find("ManualInterfaceScale");
    EXPECT_EQ(slider->property("from").toInt(), 50);
    EXPECT_EQ(slider->property("to").toInt(), 200);
    ASSERT_TRUE(view.Click("ManualInterfaceScale"));
    // Where the click lands depends on the slider's geometry, so the value is read back instead of
    // assumed. The Right key must then add exactly one: from 125 the model goes to 126 and the
    // label to "126%".
    const int clicked = model->GameSettings()->UiScalePercent();
    // Keys go to the item with the active focus, so the slider needs it before the key is sent.
    slider->forceActiveFocus();
    QTest::keyClick(view.Window(), Qt::Key_Right);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->GameSettings()->UiScalePercent(), clicked + 1);
    EXPECT_TRUE(model->GameSettings()->ScaleUI());
    EXPECT_EQ(view.Find("uiScaleLabel")->property("text").toString(), QString::number(clicked + 1) + "%");
}

TEST_F(SettingsView, AFailedSaveStaysOpenAndASuccessfulOneCloses) {
    auto model = Open(false);
    QQmlEngine engine;
    PrepareViewEngine(engine);
    // Kept because the factory below moves the model into the dialog. The pointer does not own it
    // and is good only while the dialog lives.
    SettingsViewModel* made = model.get();
    SettingsDialogs dialogs(
        engine, bed.Ui, [&] { return std::move(model); }, [] { return nullptr; });
    bool opened = false;
    dialogs.Show("Launcher", false, nullptr).Start([&](std::exception_ptr) { opened = true; });
    // With no owner window the opening is complete as soon as the dialog is up, so the callback
    // has already run here.
    ASSERT_TRUE(opened);
    ASSERT_NE(dialogs.Current(), nullptr);
    QQuickWindow* window = dialogs.Current()->Window();
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return window->isExposed(); }));
    // The dialog makes its own window outside the harness, so the test needs its own lookup and
    // click.
    auto find = [&](const char* name) { return window->findChild<QQuickItem*>(name); };
    auto click = [&](const char* name) {
        QQuickItem* item = find(name);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QCoreApplication::processEvents();
    };
    QSignalSpy closed(dialogs.Current(), &SettingsDialog::closed);

    bed.Settings->FailWrite = "Access to the path is denied.";
    click("applyButton");
    // The save runs in the background; its result can be read only when the command has ended.
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return !made->SaveCommand()->IsRunning(); }));
    EXPECT_EQ(find("statusText")->property("text").toString(), "Save error: Access to the path is denied.");
    // Time passes and queued work runs, so a close wrongly scheduled by the failed save would get
    // its chance to show.
    bed.Clock.Advance(1s);
    bed.Drain();
    EXPECT_TRUE(window->isVisible());
    QObject* tip = window->findChild<QObject*>("statusToolTip");
    ASSERT_NE(tip, nullptr);
    auto pointAtStatus = [&] {
        QQuickItem* line = find("statusText");
        QTest::mouseMove(window, line->mapToScene(QPointF(line->width() / 2, line->height() / 2)).toPoint());
    };
    pointAtStatus();
    // A real wait, because the tip's delay does not follow the bed's clock.
    QTest::qWait(400);
    EXPECT_FALSE(tip->property("visible").toBool()) << "a message that fits needs no tip";

    // A reason longer than the line is cut there and shown whole under the pointer.
    const std::string reason =
        "The launcher could not read or update saved settings. Check the file and folder access; the "
        "existing settings have been preserved.";
    bed.Settings->FailWrite = reason;
    click("applyButton");
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return !made->SaveCommand()->IsRunning(); }));
    EXPECT_TRUE(find("statusText")->property("truncated").toBool());
    // The pointer leaves the line first, so that moving back counts as a new hover and can bring
    // up the tip.
    QTest::mouseMove(window, QPoint(2, 2));
    pointAtStatus();
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return tip->property("visible").toBool(); }));
    EXPECT_EQ(tip->property("text").toString(), QString::fromStdString("Save error: " + reason));

    // With no failure text the next write succeeds.
    bed.Settings->FailWrite.reset();
    click("applyButton");
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return made->SaveSucceeded(); }));
    bed.Drain();
    EXPECT_EQ(find("statusText")->property("text").toString(), "Settings saved");
    // Success alone does not close the window: the user gets to read the message until CloseDelay
    // has passed on the bed's clock.
    EXPECT_TRUE(window->isVisible());
    bed.Clock.Advance(SettingsViewModel::CloseDelay);
    EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return closed.count() == 1; }));
}

TEST_F(SettingsView, CancelClosesWithoutSaving) {
    auto model = Open(false);
    QuickWindowHarness view(QUrl(SettingsDialog::ViewUrl), Over(*model));
    ASSERT_TRUE(view.Error().isEmpty()) << view.Error().toStdString();
    // The count is taken after the view is open, so only writes caused by the cancel would change
    // it.
    const int writes = bed.Settings->Writes;
    ASSERT_TRUE(view.Click("cancelButton"));
    EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return !view.Window()->isVisible(); }));
    EXPECT_EQ(bed.Settings->Writes, writes);
}

}  // namespace
}  // namespace QuendaLauncher

namespace QuendaLauncher {
namespace {

// With a visible owner the dialog is modal to it, and the task from Show completes only when the
// dialog closes, unlike the case without an owner, where it completes at once.
TEST_F(SettingsView, OverTheVisibleMainWindowTheOpeningEndsWhenTheDialogCloses) {
    Testing::WriteText(bed.ClientSettingsFile(), "[Video]\r\nRenderWid=1280\r\nRenderHei=720\r\n");
    QQuickWindow owner;
    owner.resize(640, 480);
    owner.show();
    // The owner has to be on screen before Show, since a visible owner is what this case is about.
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return owner.isExposed(); }));
    QQmlEngine engine;
    PrepareViewEngine(engine);
    SettingsDialogs dialogs(
        engine, bed.Ui, [&] { return bed.Make(); }, [&] { return &owner; });
    bool done = false;
    dialogs.Show("Game", true, nullptr).Start([&](std::exception_ptr) { done = true; });
    ASSERT_NE(dialogs.Current(), nullptr);
    EXPECT_FALSE(done);
    // Belongs to the dialog, so it is not used after the cancel click.
    SettingsViewModel* model = dialogs.Current()->ViewModel();
    EXPECT_TRUE(model->IsGameInstalled());
    EXPECT_TRUE(model->IsGameTab());
    EXPECT_EQ(model->GameSettings()->SelectedResolution(), "1280x720");
    QQuickWindow* window = dialogs.Current()->Window();
    EXPECT_EQ(window->transientParent(), &owner);
    EXPECT_EQ(window->modality(), Qt::WindowModal);
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return window->isExposed(); }));

    QQuickItem* cancel = window->findChild<QQuickItem*>("cancelButton");
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                      cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint());
    EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return done; }));
    // Waited for separately: the task's end and the release of the dialog need not fall in the
    // same pass of the event loop.
    EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return dialogs.Current() == nullptr; }));
}

}  // namespace
}  // namespace QuendaLauncher
