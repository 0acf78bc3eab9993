// Stand-ins for work of the other flows of the main view until they land.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

Task<std::pair<std::string, std::vector<NewsEntry>>> MainViewModel::LoadNewsAsync() {
    co_return std::pair<std::string, std::vector<NewsEntry>>{};
}

Task<std::string> MainViewModel::LoadChangelogAsync() {
    co_return std::string();
}

void MainViewModel::SchedulePrefetch() {}

Task<> MainViewModel::EnsurePreferredAuthSelectionLoadedAsync() {
    co_return;
}

Task<> MainViewModel::LaunchSelectedOrManualAsync() {
    co_return;
}

}  // namespace QuendaLauncher
