/*
 * Shows a QML folder dialog and passes its outcome to a callback. Pick creates the dialog in the
 * engine, sets its properties, attaches a FolderDialogAnswer and opens it, then returns without
 * waiting; the answer arrives later through the dialog's accepted or rejected signal. Ownership
 * runs from engine to dialog to answer object, so if the engine is destroyed first, the callback
 * never runs.
 */
#include "QuendaLauncher/Platform/QtFolderPicker.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QWindow>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {

namespace {

constexpr const char* kDialogSource = "import QtQuick.Dialogs\nFolderDialog {}\n";

// A handle of 0 or one that matches no window of this application gives null, and the dialog then
// opens without a parent window.
QWindow* WindowOf(WindowHandle handle) {
    if (handle == 0) {
        return nullptr;
    }
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (static_cast<WindowHandle>(window->winId()) == handle) {
            return window;
        }
    }
    return nullptr;
}

// Takes the dialog's one answer and removes the dialog with itself.
class FolderDialogAnswer : public QObject {
    Q_OBJECT

public:
    FolderDialogAnswer(QObject* dialog,
                       std::function<void(std::optional<std::string>, std::exception_ptr)> done)
        : QObject(dialog), dialog_(dialog), done_(std::move(done)) {}

public Q_SLOTS:
    void Accepted() {
        const QUrl folder = dialog_->property("selectedFolder").toUrl();
        Finish(folder.isEmpty() ? std::nullopt : std::optional<std::string>(folder.toString().toStdString()));
    }
    void Rejected() { Finish(std::nullopt); }

private:
    void Finish(std::optional<std::string> address) {
        if (!done_) {
            return;
        }
        // The callback is moved out and cleared before it runs, so a further signal, even one
        // raised from inside the callback, finds done_ empty and returns.
        auto done = std::move(done_);
        done_ = nullptr;
        // Deletion is deferred because the dialog is still emitting the signal that led here.
        dialog_->deleteLater();
        done(std::move(address), nullptr);
    }

    QObject* dialog_;
    std::function<void(std::optional<std::string>, std::exception_ptr)> done_;
};

}  // namespace

void QtFolderPicker::Pick(const FolderPickRequest& request,
                          std::function<void(std::optional<std::string>, std::exception_ptr)> done) {
    QQmlComponent component(&engine_);
    component.setData(kDialogSource, QUrl());
    QObject* dialog = component.isError() ? nullptr : component.create();
    // On this path the callback runs before Pick returns, with the error in its second argument.
    if (dialog == nullptr) {
        done(std::nullopt,
             std::make_exception_ptr(InvalidOperationError("The folder picker could not be made: " +
                                                           component.errorString().toStdString())));
        return;
    }
    // A dialog still open when the engine goes goes with it.
    dialog->setParent(&engine_);
    dialog->setProperty("title", QString::fromStdString(request.Title));
    if (!request.StartFolder.empty()) {
        dialog->setProperty("currentFolder",
                            QUrl::fromLocalFile(QString::fromStdString(request.StartFolder.string())));
    }
    if (QWindow* owner = WindowOf(request.Owner)) {
        dialog->setProperty("parentWindow", QVariant::fromValue(owner));
    }
    auto* answer = new FolderDialogAnswer(dialog, std::move(done));
    // The dialog's type comes from QML and has no C++ class here, so its signals are connected by
    // name. This happens before open, so no answer can be missed.
    QObject::connect(dialog, SIGNAL(accepted()), answer, SLOT(Accepted()));
    QObject::connect(dialog, SIGNAL(rejected()), answer, SLOT(Rejected()));
    QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace QuendaLauncher::Platform

#include "QtFolderPicker.moc"
