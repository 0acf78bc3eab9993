/*
 * Forwards what view models ask of the main window to callbacks and a taskbar object given at
 * construction, so the view models need no window type. Each callback may be empty and is tested
 * before it is called. The native handle is fetched again for each taskbar call instead of being
 * stored. One path runs the other way: the handler kept by SetMainWindowShownHandler runs when
 * NotifyMainWindowShown is called.
 */
#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"

#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

LauncherShellService::LauncherShellService(Platform::TaskbarProgress& taskbar,
                                           std::function<Platform::WindowHandle()> mainWindowHandle,
                                           SettingsOpener openSettings, MainWindowAccess window)
    : taskbar_(taskbar),
      mainWindowHandle_(std::move(mainWindowHandle)),
      openSettings_(std::move(openSettings)),
      window_(std::move(window)) {}

Platform::WindowHandle LauncherShellService::MainWindowHandle() const {
    return mainWindowHandle_ ? mainWindowHandle_() : 0;
}

Task<> LauncherShellService::ShowSettings(std::string tab, bool gameInstalled, Command* uninstall) {
    if (openSettings_) {
        Task<> shown = openSettings_(std::move(tab), gameInstalled, uninstall);
        co_await std::move(shown);
    }
}

void LauncherShellService::SetTaskbarProgress(int percent) {
    taskbar_.SetProgress(MainWindowHandle(), percent);
}

void LauncherShellService::ClearTaskbarProgress() {
    taskbar_.Clear(MainWindowHandle());
}

void LauncherShellService::RevealMainWindow() {
    if (!window_.Reveal) {
        return;
    }
    // The interface promises that this call never fails, so a standard exception from the callback
    // ends here as a debug entry.
    try {
        window_.Reveal();
    } catch (const std::exception& error) {
        Logger::Debug(std::string("RevealMainWindow failed: ") + error.what());
    }
}

QObject* LauncherShellService::VisibleMainWindow() const {
    return window_.Visible ? window_.Visible() : nullptr;
}

void LauncherShellService::HideMainWindow() {
    if (window_.Hide) {
        window_.Hide();
    }
}

bool LauncherShellService::HasMainWindow() const {
    // Without an Exists callback the answer falls back to visibility, so a hidden window then
    // counts as none.
    return window_.Exists ? window_.Exists() : VisibleMainWindow() != nullptr;
}

void LauncherShellService::SetMainWindowShownHandler(std::function<void()> shown) {
    // An empty function is accepted too and switches the notification off.
    shown_ = std::move(shown);
}

void LauncherShellService::NotifyMainWindowShown() {
    if (shown_) {
        shown_();
    }
}

void LauncherShellService::RequestShutdown() {
    if (window_.Shutdown) {
        window_.Shutdown();
    }
}

}  // namespace QuendaLauncher
