// The game update from the installed release to the one the service publishes.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

Task<> MainViewModel::UpdateAsync() {
    co_return;
}

}  // namespace QuendaLauncher
