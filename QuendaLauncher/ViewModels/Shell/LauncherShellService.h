#pragma once
// The shell service over the main window that the views register: its taskbar button through
// the platform's taskbar progress, and the settings dialog and the window itself through what
// the views give.

#include <functional>
#include <string>

#include "QuendaLauncher/Platform/TaskbarProgress.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

class LauncherShellService final : public ILauncherShellService {
public:
    using SettingsOpener = std::function<Task<>(std::string tab, bool gameInstalled, Command* uninstall)>;

    // The main window as the views hold it: Reveal shows, restores and activates it; Visible
    // gives it while it is shown. Either may be empty (no window: nothing to do, no owner).
    struct MainWindowAccess {
        std::function<void()> Reveal;
        std::function<QObject*()> Visible;
        // Hides the window; whether one exists, shown or hidden; ends the application.
        std::function<void()> Hide;
        std::function<bool()> Exists;
        std::function<void()> Shutdown;
    };

    // mainWindowHandle gives the main window's native handle, visible or not (0 without one);
    // openSettings shows the settings view (none: the settings are not offered and the call
    // completes at once). taskbar outlives the service.
    LauncherShellService(Platform::TaskbarProgress& taskbar,
                         std::function<Platform::WindowHandle()> mainWindowHandle,
                         SettingsOpener openSettings = {}, MainWindowAccess window = {});

    Task<> ShowSettings(std::string tab, bool gameInstalled, Command* uninstall) override;
    void SetTaskbarProgress(int percent) override;
    void ClearTaskbarProgress() override;
    void RevealMainWindow() override;
    QObject* VisibleMainWindow() const override;
    void HideMainWindow() override;
    bool HasMainWindow() const override;
    void SetMainWindowShownHandler(std::function<void()> shown) override;
    void RequestShutdown() override;
    // The views call this when the main window has become visible.
    void NotifyMainWindowShown();

private:
    Platform::WindowHandle MainWindowHandle() const;

    Platform::TaskbarProgress& taskbar_;
    std::function<Platform::WindowHandle()> mainWindowHandle_;
    SettingsOpener openSettings_;
    MainWindowAccess window_;
    std::function<void()> shown_;
};

}  // namespace QuendaLauncher
