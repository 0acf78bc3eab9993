#include "QuendaLauncher/Themes/ThemeResources.h"

#include <QQmlEngine>
#include <mutex>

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
    if (found != nullptr) {
        // The theme keeps its brushes: QML must never collect one.
        QQmlEngine::setObjectOwnership(found, QQmlEngine::CppOwnership);
    }
    return found;
}

void RegisterThemeTypes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        constexpr const char* uri = "Tarnesk.Theme";
        // Each engine gets its own theme, set up when a view first uses it, and owns it.
        qmlRegisterSingletonType<ThemeResources>(
            uri, 1, 0, "ThemeResources", [](QQmlEngine*, QJSEngine*) -> QObject* {
                return new ThemeResources(std::make_unique<ApplicationTheme>());
            });
        qmlRegisterUncreatableType<ThemeBrush>(uri, 1, 0, "ThemeBrush",
                                               QStringLiteral("brushes come from ThemeResources.brush"));
    });
}

}  // namespace QuendaLauncher
