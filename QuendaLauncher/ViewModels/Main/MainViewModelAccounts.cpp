// The saved accounts of the main view: the rows, the add and edit form, and play with one.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

void MainViewModel::SelectSavedAccount(const QVariant&) {}

void MainViewModel::StartAddSavedAccount() {}

void MainViewModel::EditSavedAccount(const QVariant&) {}

void MainViewModel::SaveSavedAccountForm() {}

void MainViewModel::CancelSavedAccountForm() {}

Task<> MainViewModel::RemoveSavedAccountAsync(QVariant) {
    co_return;
}

Task<> MainViewModel::PlaySavedAccountAsync(QVariant) {
    co_return;
}

void MainViewModel::ShowSavedAccountWindow(const QVariant&) {}

void MainViewModel::LoadLegacyAccounts() {}

void MainViewModel::ReloadSavedAccountRows() {}

void MainViewModel::OnSelectedAuthOptionChanged() {}

}  // namespace QuendaLauncher
