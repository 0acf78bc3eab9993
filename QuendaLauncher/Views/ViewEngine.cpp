#include "QuendaLauncher/Views/ViewEngine.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml>
#include <mutex>
#include <string>

#include "QuendaLauncher/Base/Failures.h"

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

std::unique_ptr<QQuickWindow> CreateViewWindow(QQmlEngine& engine, const QUrl& view, QVariantMap properties,
                                               std::string_view what) {
    QQuickWindow::setDefaultAlphaBuffer(true);
    QQmlComponent component(&engine, view);
    properties.insert(QStringLiteral("visible"), false);
    std::unique_ptr<QObject> made(component.createWithInitialProperties(properties));
    auto* window = qobject_cast<QQuickWindow*>(made.get());
    if (window == nullptr) {
        throw InvalidOperationError("The " + std::string(what) +
                                    " could not be made: " + component.errorString().toStdString());
    }
    made.release();
    return std::unique_ptr<QQuickWindow>(window);
}

}  // namespace QuendaLauncher
