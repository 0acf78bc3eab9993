#pragma once
// Where a dialog of the launcher opens: modal over its owner and centred on it, or, without an
// owner, centred on the working area of its screen.

class QWindow;

namespace QuendaLauncher {

// Makes the dialog modal over the owner when there is one, and centres it. Call before it shows.
void PlaceDialog(QWindow& dialog, QWindow* owner);

}  // namespace QuendaLauncher
