/*
 * Creates the main window over its skin object and controls how it closes. A controller, both
 * child and event filter of the window, applies the platform style and publishes the launcher's
 * presence on the first show. It turns away a close that is neither confirmed nor part of a
 * shutdown and passes it to ConfirmClose. That asks only when the view model's state has a
 * warning; otherwise, or on a yes, Exit marks the close as confirmed, cancels the operations and
 * requests the shutdown.
 */
#include "QuendaLauncher/Views/MainWindow.h"

#include <QEvent>
#include <QQmlEngine>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/WindowAttributes.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/Views/ViewEngine.h"
#include "QuendaLauncher/Views/ZazSkinView.h"

namespace QuendaLauncher {

const QUrl MainWindow::ViewUrl(QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/MainWindow.qml"));

QQuickWindow* MainWindow::Create(QQmlEngine& engine, MainViewModel* model, MainWindowHost host) {
    if (!host.Dialogs) {
        throw ArgumentError("The main window needs the message dialog for its exit question.", "host");
    }
    // The skin gets its view model before the window exists, because the view receives the skin as
    // an initial property. The unique_ptr frees it if the window cannot be created.
    auto skin = std::make_unique<ZazSkinView>(host.Links, host.LayoutPath);
    skin->SetViewModel(model);
    QQuickWindow* window =
        CreateViewWindow(engine, ViewUrl,
                         {{QStringLiteral("skin"), QVariant::fromValue<QObject*>(skin.get())}}, "main window")
            .release();
    skin->setParent(window);
    // The constructor makes the window the parent, so the window deletes the controller along with
    // the skin. The host is moved only now, after Links and LayoutPath have been read from it.
    new MainWindow(window, skin.release(), model, std::move(host));
    return window;
}

MainWindow* MainWindow::Of(QQuickWindow* window) {
    return window ? window->findChild<MainWindow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

MainWindow::MainWindow(QQuickWindow* window, ZazSkinView* skin, MainViewModel* model, MainWindowHost host)
    : QObject(window), window_(window), skin_(skin), model_(model), host_(std::move(host)) {
    window->installEventFilter(this);
}

// An empty result tells ConfirmClose to exit without asking. That is the case without a view model
// and in the states grouped at the end of the switch.
std::optional<QString> MainWindow::ExitWarning(const MainViewModel* model) {
    if (model == nullptr) {
        return std::nullopt;
    }
    switch (model->State()) {
        case LauncherState::UpdatingLauncher:
            return QStringLiteral(
                "The launcher is updating itself.\n\nExiting now may delay the update until the next start. "
                "Exit anyway?");
        case LauncherState::Updating:
            return QStringLiteral(
                "The game update is still in progress.\n\nExiting now interrupts it; completed downloads "
                "will "
                "be reused on the next start. Exit anyway?");
        case LauncherState::Downloading:
            return QStringLiteral(
                "The game is still downloading.\n\nDownloaded data is saved and will be reused when you open "
                "the launcher again. Exit now?");
        case LauncherState::Installing:
            return QStringLiteral(
                "Game files are still being installed.\n\nExiting now interrupts the current operation; "
                "completed downloads will be reused on the next start. Exit anyway?");
        case LauncherState::Repairing:
            return QStringLiteral(
                "Game repair is still in progress.\n\nExiting now will stop the repair. Exit anyway?");
        // There is no default label, so a compiler that warns about unhandled enumerators can
        // point out a state added later. Until it gets a case, such a state exits without a
        // question.
        case LauncherState::Idle:
        case LauncherState::Checking:
        case LauncherState::Verifying:
        case LauncherState::Launching:
            break;
    }
    return std::nullopt;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        // Only the first show does the opening work; a window hidden and shown again does not
        // repeat it.
        if (event->type() == QEvent::Show && !opened_) {
            opened_ = true;
            OnOpened();
        } else if (event->type() == QEvent::Close && !closeConfirmed_ &&
                   !(host_.IsExiting && host_.IsExiting())) {
            // This close is refused even when ConfirmClose exits without a question. The window
            // then goes through the shutdown that Exit requests, whose close passes because
            // closeConfirmed_ is already set.
            event->ignore();
            ConfirmClose();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MainWindow::OnOpened() {
    // The style needs a native handle, which winId gives, creating the platform window if there is
    // none yet.
    if (host_.WindowAttributes) {
        Platform::ApplyBorderlessWindowStyle(*host_.WindowAttributes,
                                             static_cast<Platform::WindowHandle>(window_->winId()));
    }
    if (model_ && host_.PublishPresence) {
        // A standard exception from publishing is only logged, so the window opens without it.
        try {
            host_.PublishPresence();
        } catch (const std::exception& error) {
            Logger::Warning(std::string("Launcher presence not published: ") + error.what());
        }
    }
}

void MainWindow::ConfirmClose() {
    if (closeConfirmed_ || confirming_) {
        return;
    }
    // While this is true, further close attempts do not open a second question. It is set before
    // Show because the answer may arrive within that call.
    confirming_ = true;
    const std::optional<QString> warning = ExitWarning(model_.data());
    if (!warning) {
        Exit();
        confirming_ = false;
        return;
    }
    const MessageDialogRequest question{ExitTitle, warning->toStdString(), MessageDialogKind::Warning,
                                        MessageDialogButtons::YesNo};
    try {
        // The dialog can outlast this window, so the answer handler holds a QPointer and does
        // nothing once the controller is gone.
        host_.Dialogs->Show(question, window_,
                            [self = QPointer<MainWindow>(this)](MessageDialogResult answer) {
                                if (!self) {
                                    return;
                                }
                                if (answer == MessageDialogResult::Yes) {
                                    self->Exit();
                                }
                                self->confirming_ = false;
                            });
    } catch (const std::exception& error) {
        // The launcher keeps running; the player may ask again.
        confirming_ = false;
        Logger::Error(std::string("The exit question could not be asked: ") + error.what());
    }
}

void MainWindow::Exit() {
    // The flag comes first: a shutdown that closes the window during the request below would
    // otherwise meet the filter unconfirmed and could be held back.
    closeConfirmed_ = true;
    if (model_) {
        model_->CancelAllOperations();
    }
    if (host_.RequestShutdown) {
        host_.RequestShutdown();
    }
}

}  // namespace QuendaLauncher
