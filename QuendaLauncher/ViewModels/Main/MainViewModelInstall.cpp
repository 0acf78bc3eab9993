// The full game install into the chosen folder.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

Task<> MainViewModel::DownloadAsync() {
    co_return;
}

}  // namespace QuendaLauncher
