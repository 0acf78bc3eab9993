/*
 * Shows one message box per LauncherMessageDialog and reports its answer through a callback. A
 * button stores its answer and closes the window, while a close from elsewhere has its answer
 * filled in by the event filter. Either way the window turning invisible leads to Finish, which
 * delivers the result. MessageDialogs::Show wraps this for callers: it creates the dialog object,
 * frees it once answered, and answers by itself when the view cannot be made.
 */
#include "QuendaLauncher/Views/LauncherMessageDialog.h"

#include <QEvent>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <string>

#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Views/DialogPlacement.h"
#include "QuendaLauncher/Views/ZazArt.h"

namespace QuendaLauncher {

const QUrl LauncherMessageDialog::ViewUrl(
    QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/Dialogs/LauncherMessageDialog.qml"));

namespace {

QString Translated(std::string_view english) {
    return QString::fromStdString(L::Translate(english));
}

}  // namespace

// The starting result doubles as the cancel answer: Ok for the single-button box, No for Yes/No
// and Retry/Close. cancelResult_ copies result_, so result_ must stay declared before it in the
// class.
LauncherMessageDialog::LauncherMessageDialog(const MessageDialogRequest& request, QObject* parent)
    : QObject(parent),
      kind_(request.Kind),
      buttons_(request.Buttons),
      title_(Translated(request.Title)),
      message_(Translated(request.Message)),
      affirmative_(Translated(request.Buttons == MessageDialogButtons::RetryClose ? "Retry" : "Yes")),
      negative_(Translated(request.Buttons == MessageDialogButtons::RetryClose ? "Close" : "No")),
      ok_(Translated("OK")),
      result_(request.Buttons == MessageDialogButtons::Ok ? MessageDialogResult::Ok
                                                          : MessageDialogResult::No),
      cancelResult_(result_) {}

LauncherMessageDialog::~LauncherMessageDialog() {
    // The window goes first: its bindings read this object.
    window_.reset();
}

bool LauncherMessageDialog::Open(QQmlEngine& engine, QWindow* owner,
                                 std::function<void(MessageDialogResult)> done) {
    ZazArt::RegisterFonts();
    QQmlComponent component(&engine, ViewUrl);
    // The window is created invisible so that its icon, placement, modality and handlers are in
    // place before it first shows.
    window_.reset(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
        {{QStringLiteral("dialog"), QVariant::fromValue<QObject*>(this)},
         {QStringLiteral("visible"), false}})));
    if (!window_) {
        Logger::Error("The message dialog could not be made: " + component.errorString().toStdString());
        return false;
    }
    done_ = std::move(done);
    owned_ = owner != nullptr;
    const QIcon icon(ZazArt::SkinFolder + QStringLiteral("app.png"));
    if (!icon.isNull()) {
        window_->setIcon(icon);
    }
    PlaceDialog(*window_, owner);
    window_->installEventFilter(this);
    // The close event passes the filter before the window turns invisible, so result_ is settled
    // when Finish reads it.
    connect(window_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) {
            Finish();
        }
    });
    window_->show();
    window_->requestActivate();
    return true;
}

bool LauncherMessageDialog::eventFilter(QObject* watched, QEvent* event) {
    // Closed by the system rather than a button: a modal dialog gives the first answer, an
    // ordinary window the answer of its close cross.
    if (watched == window_.get() && event->type() == QEvent::Close && !answered_) {
        result_ = owned_ ? MessageDialogResult::Ok : cancelResult_;
    }
    return QObject::eventFilter(watched, event);
}

void LauncherMessageDialog::CloseWith(MessageDialogResult result) {
    if (finished_) {
        return;
    }
    result_ = result;
    // This must come before close(), which sends a close event through the filter. Otherwise No
    // pressed in a dialog with an owner would be replaced by Ok.
    answered_ = true;
    if (window_) {
        window_->close();
    }
}

void LauncherMessageDialog::titleBarPressed() {
    if (window_) {
        window_->startSystemMove();
    }
}

void LauncherMessageDialog::Finish() {
    if (finished_) {
        return;
    }
    // Set before the callback runs, so that a call from it into CloseWith or Finish does nothing.
    finished_ = true;
    if (auto done = std::move(done_)) {
        done(result_);
    }
}

void MessageDialogs::Show(const MessageDialogRequest& request, QObject* owner,
                          std::function<void(MessageDialogResult)> done) {
    auto* dialog = new LauncherMessageDialog(request);
    const bool opened =
        dialog->Open(engine_, qobject_cast<QWindow*>(owner), [dialog, done](MessageDialogResult answer) {
            // Deletion waits for the event loop because this callback runs inside the dialog's own
            // Finish, below a signal of its window.
            dialog->deleteLater();
            if (done) {
                done(answer);
            }
        });
    if (!opened) {
        // The answer is read before the dialog is deleted. Open does not call the callback when it
        // fails, so the caller is answered here and only once.
        const MessageDialogResult answer = dialog->CancelResult();
        delete dialog;
        if (done) {
            done(answer);
        }
    }
}

}  // namespace QuendaLauncher
