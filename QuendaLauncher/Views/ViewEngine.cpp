#include "QuendaLauncher/Views/ViewEngine.h"

#include <QQmlEngine>

namespace QuendaLauncher {

void PrepareViewEngine(QQmlEngine& engine) {
    // The module's files live under this resource prefix; Qt 6.4 does not look there by itself.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace QuendaLauncher
