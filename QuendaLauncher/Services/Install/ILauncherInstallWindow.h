#pragma once
// What the setup flow needs of the launcher setup window: progress, the two end panels, closing,
// and the player's three requests.

#include <filesystem>
#include <string>

#include "QuendaLauncher/Utils/Signal.h"

namespace QuendaLauncher {

class ILauncherInstallWindow {
public:
    virtual ~ILauncherInstallWindow() = default;

    virtual void ReportProgress(int percent, const std::string& status) = 0;
    // Shows 100% and "Starting the game download…".
    virtual void ShowGameDownloadStarting() = 0;
    // Back to the folder form, with the message shown as an error.
    virtual void ReportStatus(const std::string& message) = 0;
    // The installed panel with its continue button and the message as launch status.
    virtual void ShowCompleted(const std::string& message) = 0;
    // Whether the window closes without asking the player to confirm leaving setup.
    virtual void SetCloseAllowed(bool allowed) = 0;
    virtual void Close() = 0;

    // The installation root the player chose, already normalised.
    Signal<std::filesystem::path> InstallRequested;
    Signal<> ContinueRequested;
    Signal<> CancelRequested;
};

}  // namespace QuendaLauncher
