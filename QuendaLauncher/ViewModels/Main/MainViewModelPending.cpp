#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

// Stands in until the external play flow lands in this file's place.
Task<> MainViewModel::LaunchGameDirectAsync() {
    Logger::Info("LaunchGameDirect: the external play flow is not part of this build");
    co_return;
}

}  // namespace QuendaLauncher
