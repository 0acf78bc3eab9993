#pragma once
// The working area of the screen that shows the application's main window, as the default client
// settings take it; read on the UI thread, which owns the windows.

#include <functional>

#include "QuendaLauncher/ViewModels/Main/DefaultClientSettings.h"

class QWindow;

namespace QuendaLauncher {

// A source that asks mainWindow for the application's main window each time: nothing while it
// gives none or the window is on no screen, else the available geometry of its screen in
// device-independent pixels.
ScreenWorkingAreaSource MainWindowWorkingArea(std::function<QWindow*()> mainWindow);

}  // namespace QuendaLauncher
