/*
 * Sets a dialog's position, and with an owner its modality, from the owner's geometry or the
 * screen's working area.
 */
#include "QuendaLauncher/Views/DialogPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace QuendaLauncher {

void PlaceDialog(QWindow& dialog, QWindow* owner) {
    QRect area;
    if (owner != nullptr) {
        dialog.setTransientParent(owner);
        dialog.setModality(Qt::WindowModal);
        area = owner->geometry();
    } else if (const QScreen* screen =
                   dialog.screen() != nullptr ? dialog.screen() : QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    // With neither owner nor screen the area stays invalid and the position is left alone.
    // Example: a 400 x 200 dialog over an 800 x 600 owner at (100, 100) has the centre (499, 399)
    // and goes to (299, 299).
    if (area.isValid()) {
        dialog.setPosition(area.center() - QPoint(dialog.width() / 2, dialog.height() / 2));
    }
}

}  // namespace QuendaLauncher
