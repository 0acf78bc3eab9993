/*
 * Turns a main-window lookup into a callable that yields the usable size of that window's screen;
 * an empty lookup counts as a missing window.
 */
#include "QuendaLauncher/Views/MainWindowScreen.h"

#include <QScreen>
#include <QWindow>
#include <utility>

namespace QuendaLauncher {

ScreenWorkingAreaSource MainWindowWorkingArea(std::function<QWindow*()> mainWindow) {
    return [mainWindow = std::move(mainWindow)]() -> std::optional<ScreenSize> {
        QWindow* window = mainWindow ? mainWindow() : nullptr;
        QScreen* screen = window ? window->screen() : nullptr;
        if (screen == nullptr) {
            return std::nullopt;
        }
        // The area's origin is dropped; only its width and height go out.
        const QRect area = screen->availableGeometry();
        return ScreenSize{area.width(), area.height()};
    };
}

}  // namespace QuendaLauncher
