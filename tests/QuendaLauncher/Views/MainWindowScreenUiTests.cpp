/*
 * Checks the default client screen size against the working area of the main window's screen. The
 * source is built once around a lambda that reads the window pointer at each call, so the same
 * source gives the fallback while the pointer is null and the screen's real area once the window
 * is shown. It is then also passed to the writing of a settings file.
 */
#include "QuendaLauncher/Views/MainWindowScreen.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <memory>

#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

TEST(MainWindowScreen, TheDefaultScreenSizeIsTheWorkingAreaOfTheMainWindowsScreen) {
    QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr) << "the offscreen platform has a screen";
    const QRect area = primary->availableGeometry();
    ASSERT_FALSE(area.isEmpty());

    QWindow* mainWindow = nullptr;
    const ScreenWorkingAreaSource source = MainWindowWorkingArea([&] { return mainWindow; });
    // Before the main window exists, the fallback.
    EXPECT_EQ(DefaultClientSettings::GetDefaultScreenSize(source), DefaultClientSettings::FallbackScreenSize);

    auto window = std::make_unique<QWindow>();
    window->resize(320, 240);
    window->show();
    mainWindow = window.get();
    EXPECT_EQ(DefaultClientSettings::GetDefaultScreenSize(source), (ScreenSize{area.width(), area.height()}));

    // The settings file made with it takes the screen-independent defaults all the same.
    const Testing::TempDirectory game;
    DefaultClientSettings::EnsureDefaultSystemSettings(game.Path(), true, "tarnesk", source);
    const IniSections written = IniFileService().Read(game / "userdata" / "tarnesk-settings.ini");
    ASSERT_NE(written.Find("Video"), nullptr);
    // The width is 800 whatever the screen measures, so this holds on any machine that runs the
    // test.
    EXPECT_EQ(*written.Find("Video")->Find("RenderWid"), "800");
}

}  // namespace
}  // namespace QuendaLauncher
