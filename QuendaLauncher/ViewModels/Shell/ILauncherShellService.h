#pragma once
// What the view models may do to the main window without knowing it: open the settings dialog
// over it and show an operation's progress on its taskbar button.

#include <string>

#include "QuendaLauncher/ViewModels/Runtime/Task.h"

namespace QuendaLauncher {

class Command;

class ILauncherShellService {
public:
    virtual ~ILauncherShellService() = default;

    // Opens the settings on the tab (empty: the first); completes when a dialog over the main
    // window closes, or at once when there is no main window to hold it.
    virtual Task<> ShowSettings(std::string tab, bool gameInstalled, Command* uninstall) = 0;
    virtual void SetTaskbarProgress(int percent) = 0;
    virtual void ClearTaskbarProgress() = 0;
};

}  // namespace QuendaLauncher
