#pragma once
// What every QML engine of the launcher needs before it loads a view: the launcher's own module
// (views, theme, art) resolved from the resources, and the theme's resources by key.

class QQmlEngine;

namespace QuendaLauncher {

void PrepareViewEngine(QQmlEngine& engine);

}  // namespace QuendaLauncher
