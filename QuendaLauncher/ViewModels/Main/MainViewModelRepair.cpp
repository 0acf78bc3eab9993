// The player's check and repair of the game files, the repair before play and after a launcher
// update, the move of an older patcher's client under the launcher, and the uninstall.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

Task<> MainViewModel::VerifyAsync() {
    co_return;
}

Task<> MainViewModel::RepairAsync() {
    co_return;
}

Task<> MainViewModel::UninstallAsync() {
    co_return;
}

Task<> MainViewModel::ResumeRepairAfterLauncherUpdateAsync() {
    co_return;
}

Task<bool> MainViewModel::HealStaleArchivesIfNeededAsync() {
    co_return true;
}

Task<> MainViewModel::MigrateLegacyClientAsync() {
    co_return;
}

}  // namespace QuendaLauncher
