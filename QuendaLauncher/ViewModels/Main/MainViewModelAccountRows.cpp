// The saved-account rows of the main view and the flag of an unreadable vault.

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

QVariantList MainViewModel::SavedAccountRowItems() const {
    QVariantList items;
    for (const auto& row : savedAccountRows_) {
        items.push_back(row.ToVariant());
    }
    return items;
}

void MainViewModel::SetSavedAccountRows(std::vector<SavedAccountRow> rows, bool vaultUnreadable) {
    if (rows == savedAccountRows_ && vaultUnreadable == savedAccountsUnreadable_) {
        return;
    }
    savedAccountRows_ = std::move(rows);
    savedAccountsUnreadable_ = vaultUnreadable;
    emit savedAccountRowsChanged();
}

}  // namespace QuendaLauncher
