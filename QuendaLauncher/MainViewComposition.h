#pragma once
// How the composition root hands the main view model its services: each one from the service
// registry, beside what the windows own (the shell over the main window, the message dialogs and
// the main window's screen).

#include <functional>
#include <memory>

#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModelServices.h"

namespace QuendaLauncher {

class LauncherServices;

namespace Platform {
class IProcessStarter;
}

struct MainViewWindowParts {
    std::shared_ptr<ILauncherShellService> Shell;
    std::shared_ptr<IMessageDialogs> Dialogs;
    ScreenWorkingAreaSource Screen;
};

// registry gives the profile registry as start-up loaded it; services and starter (which opens
// the link addresses) outlive the view model.
MainViewModelServices ComposeMainViewServices(LauncherServices& services,
                                              std::function<LauncherRegistry()> registry,
                                              MainViewWindowParts window, Platform::IProcessStarter& starter);

}  // namespace QuendaLauncher
