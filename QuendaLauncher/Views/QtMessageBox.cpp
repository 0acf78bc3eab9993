/*
 * Shows a platform message box request as a QML window and holds the caller until that window is
 * hidden. A call on the application's thread builds the window directly, while a call from another
 * thread is queued to it and waits. In both cases a nested event loop keeps the interface
 * responsive, and a failure reaches the caller as an exception.
 */
#include "QuendaLauncher/Views/QtMessageBox.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Views/ViewEngine.h"

namespace QuendaLauncher {

const QUrl QtMessageBox::ViewUrl(QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/MessageBox.qml"));

namespace {

void ShowOnUiThread(const Platform::MessageBoxRequest& request) {
    // Declared first so that it is destroyed last: the component and the window both depend on it.
    QQmlEngine engine;
    PrepareViewEngine(engine);
    QQmlComponent component(&engine, QtMessageBox::ViewUrl);
    std::unique_ptr<QObject> created(component.createWithInitialProperties({
        {"title", QString::fromStdString(request.Caption)},
        {"text", QString::fromStdString(request.Text)},
        {"isError", request.Style == Platform::MessageBoxStyle::ErrorOk},
    }));
    auto* window = qobject_cast<QQuickWindow*>(created.get());
    if (window == nullptr) {
        throw InvalidOperationError("The message box could not be made: " +
                                    BoundForMessage(component.errorString().toStdString()));
    }
    QEventLoop loop;
    QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop](bool visible) {
        if (!visible) {
            loop.quit();
        }
    });
    window->show();
    window->requestActivate();
    // If the window is already hidden again, its quit has passed and the loop would never end.
    if (window->isVisible()) {
        loop.exec();
    }
}

}  // namespace

void QtMessageBox::Show(const Platform::MessageBoxRequest& request) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application == nullptr) {
        throw InvalidOperationError("The message box needs the user interface.");
    }
    // A blocking queued call to the current thread would deadlock, so this case runs directly.
    if (QThread::currentThread() == application->thread()) {
        ShowOnUiThread(request);
        return;
    }
    std::optional<std::string> failure;
    QMetaObject::invokeMethod(
        application,
        [&request, &failure] {
            try {
                ShowOnUiThread(request);
            } catch (const std::exception& error) {
                // Only the text crosses the threads; an exception must not escape into Qt's event
                // dispatch.
                failure = error.what();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) {
        throw InvalidOperationError(*failure);
    }
}

}  // namespace QuendaLauncher
