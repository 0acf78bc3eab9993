#pragma once
// What every QML engine of the launcher needs before it loads a view: the launcher's own module
// (views, theme, art) resolved from the resources, and the theme's resources by key.

#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <string_view>

class QQmlEngine;
class QQuickWindow;

namespace QuendaLauncher {

void PrepareViewEngine(QQmlEngine& engine);

// Makes the window of a view, hidden, with the view's initial properties; its transparent
// background gets a surface with an alpha channel. Raises InvalidOperationError ("The <what>
// could not be made: ...") when the view is no window or cannot be built.
std::unique_ptr<QQuickWindow> CreateViewWindow(QQmlEngine& engine, const QUrl& view, QVariantMap properties,
                                               std::string_view what);

}  // namespace QuendaLauncher
