#include "QuendaLauncher/Views/ViewEngine.h"

#include <QQmlEngine>

#include "QuendaLauncher/Themes/ThemeResources.h"

namespace QuendaLauncher {

void PrepareViewEngine(QQmlEngine& engine) {
    // The module's files live under this resource prefix; Qt 6.4 does not look there by itself.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The theme's colours and brushes, which the module's Theme reads by key.
    RegisterThemeTypes();
}

}  // namespace QuendaLauncher
