/*
 * Turns a saved login into its detail text and into the keyed map that views read by name; the map
 * takes its detail from DetailText.
 */
#include "QuendaLauncher/ViewModels/Main/SavedAccountRow.h"

#include <QString>
#include <charconv>

namespace QuendaLauncher {

std::string SavedAccountRow::DetailText() const {
    std::string detail = "Login: " + Entry.Username;
    int slot = 0;
    const char* begin = Entry.Character.data();
    const char* end = begin + Entry.Character.size();
    const auto [stop, error] = std::from_chars(begin, end, slot);
    // The number must fill the whole text: "3" passes, while "3a" stops early and "12" is out of
    // range. Other character texts are left out without an error.
    if (error == std::errc() && stop == end && !Entry.Character.empty() && slot >= 1 && slot <= 8) {
        detail += "  \u00B7  Character " + std::to_string(slot);
    }
    return detail;
}

QVariantMap SavedAccountRow::ToVariant() const {
    return {{QStringLiteral("id"), QString::fromStdString(Entry.Id)},
            {QStringLiteral("label"), QString::fromStdString(Entry.DisplayLabel())},
            {QStringLiteral("detail"), QString::fromStdString(DetailText())},
            {QStringLiteral("isSelected"), IsSelected},
            {QStringLiteral("isRunning"), IsRunning}};
}

}  // namespace QuendaLauncher
