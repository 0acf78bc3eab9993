#pragma once
// How the composition root hands the first-run game installation's view model its services: the
// installation workflow, the installation state, the error reports and the analytics, each from
// the service registry.

#include "QuendaLauncher/ViewModels/Install/GameInstallViewModel.h"

namespace QuendaLauncher {

class LauncherServices;

// preview: the launcher was started to preview the installation window (it starts from the
// default game folder). services outlives the view model.
GameInstallViewModelServices ComposeGameInstallServices(LauncherServices& services, bool preview);

}  // namespace QuendaLauncher
