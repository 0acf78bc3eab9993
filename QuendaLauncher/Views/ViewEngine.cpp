#include "QuendaLauncher/Views/ViewEngine.h"

#include <QQmlEngine>
#include <QtQml>
#include <mutex>

#include "QuendaLauncher/Localization/TrConverter.h"
#include "QuendaLauncher/Views/BoolToButtonTextConverter.h"
#include "QuendaLauncher/Views/ZazArt.h"
#include "QuendaLauncher/Views/ZazButtonLook.h"

#include "QuendaLauncher/Themes/ThemeResources.h"

namespace QuendaLauncher {

namespace {

// The C++ side of the skin's controls, as the QML module "Tarnesk.Skin" 1.0.
void RegisterSkinTypes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        constexpr const char* uri = "Tarnesk.Skin";
        qmlRegisterType<ZazButtonLook>(uri, 1, 0, "ZazButtonLook");
        qmlRegisterType<BoolToButtonTextConverter>(uri, 1, 0, "BoolToButtonTextConverter");
        qmlRegisterSingletonType<ZazArtBinding>(
            uri, 1, 0, "ZazArt", [](QQmlEngine*, QJSEngine*) -> QObject* { return new ZazArtBinding; });
    });
}

}  // namespace

void PrepareViewEngine(QQmlEngine& engine) {
    // The module's files live under this resource prefix; Qt 6.4 does not look there by itself.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    RegisterSkinTypes();
    // T and TrConverter: views translate their texts when they show them.
    RegisterLocalizationTypes();
    ZazArt::RegisterFonts();
    // The application's theme, set up before the engine's first window: the module's Theme
    // reads its colours and brushes by key.
    RegisterThemeTypes([] { return std::make_unique<BoolToButtonTextConverter>(); });
    ThemeResourcesOf(engine);
}

}  // namespace QuendaLauncher
