#include <gtest/gtest.h>

#include <QColor>
#include <QSignalSpy>

#include "../ViewModels/Runtime/SampleViewModel.h"
#include "QuendaLauncher/App.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher {
namespace {

using Testing::QuickWindowHarness;

// Runs at 1x and, as its own test, under QT_SCALE_FACTOR=2.
TEST(MainWindowView, OpensOffscreenAndSavesItsScreenshot) {
    QuickWindowHarness harness(App::MainWindowUrl);
    ASSERT_TRUE(harness.Error().isEmpty()) << harness.Error().toStdString();
    QQuickWindow* window = harness.Window();
    EXPECT_EQ(window->objectName(), QString("mainWindow"));
    EXPECT_EQ(window->title(), QString("Tarnesk Launcher"));

    const QImage shot = harness.Grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    // The theme's background fills the empty window.
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor("#14181D"));
    EXPECT_FALSE(harness.SaveScreenshot(QStringLiteral(TARNESK_SCREENSHOT_DIR), "main-window").isEmpty());
}

TEST(WindowHarness, TypesAndClicksThroughTheSceneIntoTheViewModel) {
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
    EXPECT_FALSE(clear->isEnabled());

    ASSERT_TRUE(harness.Type("folderField", "C:/Games"));
    EXPECT_EQ(model.Folder(), QString("C:/Games"));
    EXPECT_EQ(folderChanged.count(), 8);  // one change per key
    EXPECT_TRUE(clear->isEnabled());

    ASSERT_TRUE(harness.Click("clearButton"));
    EXPECT_EQ(model.Folder(), QString());
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_EQ(harness.Find("folderField")->property("text").toString(), QString());
}

}  // namespace
}  // namespace QuendaLauncher
