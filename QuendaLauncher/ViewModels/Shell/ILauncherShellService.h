#pragma once
// What the view models may do to the main window without knowing it: open the settings dialog
// over it, show an operation's progress on its taskbar button, bring it forward, and own the
// dialogs of the main view while it is visible.

#include <functional>
#include <string>

#include <QObject>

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
    // Shows the main window when it is hidden, restores it when it is minimised, and activates
    // it; nothing without a main window. Never fails.
    virtual void RevealMainWindow() = 0;
    // The main window while it is visible, as the owner of a dialog; null otherwise.
    virtual QObject* VisibleMainWindow() const = 0;
    // Hides the main window while a game the launcher started runs; nothing without one.
    virtual void HideMainWindow() {}
    // Whether the desktop has a main window, shown or hidden.
    virtual bool HasMainWindow() const { return VisibleMainWindow() != nullptr; }
    // Runs shown on the UI thread each time the main window becomes visible again; replaces the
    // handler given before.
    virtual void SetMainWindowShownHandler(std::function<void()> shown) { (void)shown; }
    // Ends the launcher: every window closes and the process ends.
    virtual void RequestShutdown() {}
};

}  // namespace QuendaLauncher
