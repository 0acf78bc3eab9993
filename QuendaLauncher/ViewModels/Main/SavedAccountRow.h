#pragma once
// One saved login as the main view lists it: the vault's entry, whether it is the one Start
// logs in with, and whether a client started with it runs.

#include <QVariantMap>
#include <string>

#include "QuendaLauncher/Services/Accounts/ISavedAccountVault.h"

namespace QuendaLauncher {

struct SavedAccountRow {
    SavedAccountEntry Entry;
    bool IsRunning = false;
    bool IsSelected = false;

    // "Login: <login>", followed by "  ·  Character <slot>" when the character text is a slot
    // from 1 to 8.
    std::string DetailText() const;
    // The row as views and commands pass it: id, label (the display label), detail, isSelected,
    // isRunning.
    QVariantMap ToVariant() const;

    friend bool operator==(const SavedAccountRow& a, const SavedAccountRow& b) {
        return a.Entry.Id == b.Entry.Id && a.Entry.Label == b.Entry.Label &&
               a.Entry.Username == b.Entry.Username && a.Entry.Character == b.Entry.Character &&
               a.IsRunning == b.IsRunning && a.IsSelected == b.IsSelected;
    }
};

}  // namespace QuendaLauncher
