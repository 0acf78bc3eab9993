/*
 * Gives QML a key lookup over the engine's theme and registers the types that make this possible.
 * Both lookups go straight to the theme's resources and hold no copies. Registration only stores a
 * factory; the theme itself is built when an engine first asks for the singleton, which
 * ThemeResourcesOf also does from C++.
 */
#include "QuendaLauncher/Themes/ThemeResources.h"

#include <QQmlEngine>
#include <mutex>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

ThemeResources::ThemeResources(std::unique_ptr<ApplicationTheme> theme, QObject* parent)
    : QObject(parent), theme_(std::move(theme)) {}

ThemeResources::~ThemeResources() = default;

QVariant ThemeResources::color(const QString& key) const {
    if (const std::optional<QColor> found = theme_->Resources().FindColor(key)) {
        return *found;
    }
    return {};
}

QObject* ThemeResources::brush(const QString& key) const {
    ThemeBrush* found = theme_->Resources().FindBrush(key);
    // A QObject without a parent that an invokable method returns would otherwise pass to the
    // JavaScript engine, which may delete it.
    if (found != nullptr) {
        // The theme keeps its brushes: QML must never collect one.
        QQmlEngine::setObjectOwnership(found, QQmlEngine::CppOwnership);
    }
    return found;
}

namespace {

constexpr const char* ThemeUri = "Tarnesk.Theme";

}  // namespace

void RegisterThemeTypes(std::function<std::unique_ptr<QObject>()> makeButtonTextConverter) {
    static std::once_flag registered;
    // The flag is shared by the whole process, so the converter factory of a later call is
    // ignored.
    std::call_once(registered, [&makeButtonTextConverter] {
        constexpr const char* uri = ThemeUri;
        // Each engine gets its own theme and owns it.
        qmlRegisterSingletonType<ThemeResources>(
            uri, 1, 0, "ThemeResources",
            [make = std::move(makeButtonTextConverter)](QQmlEngine*, QJSEngine*) -> QObject* {
                return new ThemeResources(std::make_unique<ApplicationTheme>(make ? make() : nullptr));
            });
        qmlRegisterUncreatableType<ThemeBrush>(uri, 1, 0, "ThemeBrush",
                                               QStringLiteral("brushes come from ThemeResources.brush"));
    });
}

ThemeResources& ThemeResourcesOf(QQmlEngine& engine) {
    // An unregistered type has the id -1, for which the engine returns null.
    auto* resources = engine.singletonInstance<ThemeResources*>(qmlTypeId(ThemeUri, 1, 0, "ThemeResources"));
    if (resources == nullptr) {
        throw InvalidOperationError("the theme's QML types are not registered");
    }
    return *resources;
}

}  // namespace QuendaLauncher
