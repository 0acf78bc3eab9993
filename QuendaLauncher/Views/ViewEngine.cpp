#include "QuendaLauncher/Views/ViewEngine.h"

#include <QQmlEngine>

#include "QuendaLauncher/Themes/ThemeResources.h"

namespace QuendaLauncher {

void PrepareViewEngine(QQmlEngine& engine) {
    // The module's files live under this resource prefix; Qt 6.4 does not look there by itself.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The application's theme, set up before the engine's first window: the module's Theme
    // reads its colours and brushes by key.
    RegisterThemeTypes();
    ThemeResourcesOf(engine);
}

}  // namespace QuendaLauncher
