#pragma once
// The platform message box shown by Qt while the user interface runs: a modal window from the
// view resources. It may be asked for from any thread; the caller waits until it is closed.

#include <QUrl>

#include "QuendaLauncher/Platform/MessageBox.h"

namespace QuendaLauncher {

class QtMessageBox {
public:
    static const QUrl ViewUrl;

    // Shows the box on the UI thread and returns when the user closed it. Fails with
    // InvalidOperationError when there is no Qt application or the view cannot be made.
    static void Show(const Platform::MessageBoxRequest& request);
};

}  // namespace QuendaLauncher
