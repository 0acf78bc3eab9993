#include <gtest/gtest.h>

#include <QColor>
#include <QSignalSpy>
#include <QTest>

#include "../ViewModels/Runtime/SampleViewModel.h"
#include "MainWindowBed.h"
#include "QuendaLauncher/App.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher {
namespace {

using Testing::QuickWindowHarness;

class MainWindowView : public Testing::MainWindowBed {};

using Testing::MainViewScene;

// Runs at 1x and, as its own test, under QT_SCALE_FACTOR=2.
TEST_F(MainWindowView, OpensOffscreenAndSavesItsScreenshot) {
    Apply(MainViewScene::IdleInstalled);
    Open();
    QQuickWindow* shown = window->Window();
    EXPECT_EQ(shown->objectName(), QString("mainWindow"));
    EXPECT_EQ(shown->title(), QString("Tarnesk"));
    EXPECT_EQ(shown->size(), QSize(640, 480));
    EXPECT_TRUE(shown->flags().testFlag(Qt::FramelessWindowHint));
    // The clear colour has an alpha of 0, so whatever the scene leaves unpainted stays
    // transparent.
    EXPECT_EQ(shown->color(), QColor(0xFF, 0xFF, 0xFF, 0));
    // Opening gave the window its borderless look and published the presence, once.
    EXPECT_EQ(attributes->Calls, (std::vector<std::string>{"33=1", "34=4294967294", "38=1"}));
    EXPECT_FALSE(attributes->WithoutWindow);
    EXPECT_EQ(presences, 1);

    const QImage shot = window->Grab();
    ASSERT_FALSE(shot.isNull());
    // The picture is in device pixels: 640x480 at a ratio of 1, 1280x960 at a ratio of 2.
    EXPECT_EQ(shot.size(), shown->size() * shown->devicePixelRatio());
    EXPECT_FALSE(window->SaveScreenshot(QStringLiteral(TARNESK_SCREENSHOT_DIR), "main-window").isEmpty());
}

TEST_F(MainWindowView, AWindowManagerThatRefusesTheAttributesLeavesTheWindowOpen) {
    attributes->Fail = true;
    Open();
    // A refusal does not cut the sequence short: the three attributes are tried although each
    // attempt fails.
    EXPECT_EQ(attributes->Calls.size(), 3u);
    EXPECT_TRUE(window->Window()->isVisible());
}

TEST_F(MainWindowView, TheContentScalesUniformlyWithTheWindow) {
    Open();
    QQuickItem* view = Item("zazSkinView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->scale(), 1.0);
    // The scale is the smaller of width/640 and height/480, and the spare room is split evenly.
    // For 1280x480 that is min(2, 1) = 1 with (1280 - 640) / 2 = 320 on the left; for 320x480 it
    // is min(0.5, 1) = 0.5 with (480 - 240) / 2 = 120 above.
    const struct {
        QSize Window;
        double Scale;
        QPointF Origin;
    } sizes[] = {{{1280, 960}, 2.0, {0, 0}}, {{1280, 480}, 1.0, {320, 0}}, {{320, 480}, 0.5, {0, 120}}};
    for (const auto& size : sizes) {
        window->Window()->resize(size.Window);
        Settle();
        EXPECT_EQ(view->scale(), size.Scale) << size.Window.width() << "x" << size.Window.height();
        EXPECT_EQ(view->position(), size.Origin);
        // The view keeps its design size; the scale alone makes it larger or smaller, so the
        // layout inside it never reflows.
        EXPECT_EQ(view->size(), QSizeF(640, 480));
    }
}

TEST_F(MainWindowView, DraggingTheBandMovesTheWindow) {
    Open();
    QQuickWindow* shown = window->Window();
    shown->setPosition(100, 80);
    Settle();
    // The pointer moves on the screen; the window follows it.
    const auto drag = [&](QPoint from, QPoint by) {
        window->Drag(from, by);
        Settle();
    };
    drag({300, 100}, {30, 21});  // inside the band (25..575, 50..170)
    // 100 + 30 across and 80 + 21 down: the window moves by exactly as much as the pointer did.
    EXPECT_EQ(shown->position(), QPoint(130, 101));

    // A press below the band, on the side panel, does not move it.
    drag({420, 400}, {40, 20});
    EXPECT_EQ(shown->position(), QPoint(130, 101));
}

TEST_F(MainWindowView, ClosingWhileNothingMustFinishExitsAtOnceAndStopsTheBackgroundWork) {
    const LauncherState states[] = {LauncherState::Idle, LauncherState::Checking, LauncherState::Verifying,
                                    LauncherState::Launching};
    for (const LauncherState state : states) {
        SCOPED_TRACE(static_cast<int>(state));
        // The window goes before the model it shows. Model() then makes a fresh one, so neither a
        // state nor a confirmed close carries over from the round before.
        window.reset();
        model.reset();
        shutdowns = 0;
        exiting = false;
        shell->Calls.clear();
        Model().SetState(state);
        Open();
        // Stands for background work in progress; the close has to cancel this token even though
        // it asks nothing.
        const auto operation = Model().StartOperationCancellation();
        ASSERT_TRUE(window->Click("Zaz_Exit"));
        EXPECT_TRUE(dialogs->Dialogs.empty());
        EXPECT_EQ(shutdowns, 1);
        EXPECT_TRUE(Main().CloseConfirmed());
        EXPECT_TRUE(operation->IsCancelled());
        // The last thing the shell is told is to clear, so nothing set during the run stays behind
        // after the exit.
        EXPECT_EQ(shell->Calls.back(), "clear");
    }
    // Without a view model there is nothing to ask about either.
    window.reset();
    shutdowns = 0;
    exiting = false;
    // Opens the window with no view model, so the close path must cope with having no state to
    // look at.
    Open(false);
    ASSERT_TRUE(window->Click("Zaz_Closebox"));
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(dialogs->Dialogs.empty());
}

TEST_F(MainWindowView, ClosingDuringAnOperationAsksOnceAndOnlyYesExits) {
    const struct {
        LauncherState State;
        const char* Warning;
    } cases[] = {
        {LauncherState::UpdatingLauncher,
         "The launcher is updating itself.\n\nExiting now may delay the update until the next start. Exit "
         "anyway?"},
        {LauncherState::Updating,
         "The game update is still in progress.\n\nExiting now interrupts it; completed downloads will be "
         "reused on the next start. Exit anyway?"},
        {LauncherState::Downloading,
         "The game is still downloading.\n\nDownloaded data is saved and will be reused when you open the "
         "launcher again. Exit now?"},
        {LauncherState::Installing,
         "Game files are still being installed.\n\nExiting now interrupts the current operation; completed "
         "downloads will be reused on the next start. Exit anyway?"},
        {LauncherState::Repairing,
         "Game repair is still in progress.\n\nExiting now will stop the repair. Exit anyway?"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.State));
        window.reset();
        model.reset();
        dialogs->Dialogs.clear();
        shutdowns = 0;
        exiting = false;
        Model().SetState(row.State);
        Open();
        const auto operation = Model().StartOperationCancellation();

        // The close cross twice while the question is open: one question.
        ASSERT_TRUE(window->Click("Zaz_Closebox"));
        // The first click left the question open and the window in its confirming state, so this
        // second request to close must be dropped instead of adding another dialog.
        ASSERT_TRUE(window->Click("Zaz_Closebox"));
        ASSERT_EQ(dialogs->Dialogs.size(), 1u);
        // A reference into the recorded list, so it is read only before the second question is
        // added below.
        const auto& asked = dialogs->Dialogs.front();
        EXPECT_EQ(asked.Request.Title, "Exit Tarnesk Launcher");
        EXPECT_EQ(asked.Request.Message, row.Warning);
        EXPECT_EQ(asked.Request.Kind, MessageDialogKind::Warning);
        EXPECT_EQ(asked.Request.Buttons, MessageDialogButtons::YesNo);
        EXPECT_EQ(asked.Owner, window->Window());
        EXPECT_TRUE(Main().IsConfirming());

        // No keeps the operation and the window.
        dialogs->Answer(MessageDialogResult::No);
        EXPECT_FALSE(Main().IsConfirming());
        EXPECT_EQ(shutdowns, 0);
        EXPECT_FALSE(operation->IsCancelled());
        EXPECT_TRUE(window->Window()->isVisible());

        // Asked again, Yes stops it and ends the application.
        ASSERT_TRUE(window->Click("Zaz_Exit"));
        ASSERT_EQ(dialogs->Dialogs.size(), 2u);
        dialogs->Answer(MessageDialogResult::Yes);
        EXPECT_EQ(shutdowns, 1);
        EXPECT_TRUE(operation->IsCancelled());
        EXPECT_TRUE(Main().CloseConfirmed());
    }
}

TEST_F(MainWindowView, OnceTheApplicationShutsDownTheWindowClosesWithoutAQuestion) {
    Model().SetState(LauncherState::Downloading);
    Open();
    // The shutdown is already under way here. A question would hold it up even though a download
    // is running, and a further shutdown request would be a repeat, so the counter stays at 0.
    exiting = true;
    window->Window()->close();
    Settle();
    EXPECT_FALSE(window->Window()->isVisible());
    EXPECT_TRUE(dialogs->Dialogs.empty());
    EXPECT_EQ(shutdowns, 0);
}

TEST(WindowHarness, TypesAndClicksThroughTheSceneIntoTheViewModel) {
    // The model uses the clock, pool, timers and dispatcher, so they are declared first and
    // outlive it. The harness comes last because its scene holds a plain pointer to the model.
    ManualClock clock;
    ThreadPool pool(1);
    TimerQueue timers(clock);
    Dispatcher ui;
    Testing::SampleViewModel model(ViewModelContext{ui, pool, timers, {}},
                                   std::make_shared<Testing::MeasureProbe>());
    QSignalSpy folderChanged(&model, &Testing::SampleViewModel::folderChanged);

    QuickWindowHarness harness(QUrl("qrc:/tests/SampleView.qml"),
                               {{"model", QVariant::fromValue<QObject*>(&model)}});
    ASSERT_TRUE(harness.Error().isEmpty()) << harness.Error().toStdString();
    QQuickItem* clear = harness.Find("clearButton");
    ASSERT_NE(clear, nullptr);
    // The button follows the folder: off while it is empty, on once there is text, and off again
    // after the clear.
    EXPECT_FALSE(clear->isEnabled());

    ASSERT_TRUE(harness.Type("folderField", "C:/Games"));
    EXPECT_EQ(model.Folder(), QString("C:/Games"));
    EXPECT_EQ(folderChanged.count(), 8);  // one change per key
    EXPECT_TRUE(clear->isEnabled());

    ASSERT_TRUE(harness.Click("clearButton"));
    EXPECT_EQ(model.Folder(), QString());
    EXPECT_FALSE(clear->isEnabled());
    // The clear must also travel back from the model into the field, not just change the model.
    EXPECT_EQ(harness.Find("folderField")->property("text").toString(), QString());
}

}  // namespace
}  // namespace QuendaLauncher
