/*
 * Ties a QML window to its view model through a controller object that becomes the window's child
 * and event filter. The first show starts the view model's preparation, and a close is held back
 * until it is confirmed or the host says it is exiting. The view's close handler and the window's
 * close event both lead to ConfirmClose, which asks through the host's dialogs unless the game is
 * complete. Two flags carry the state between these steps: closeConfirmed_ lets the next close
 * through, and confirming_ keeps a second question from opening over the first.
 */
#include "QuendaLauncher/Views/GameInstallWindow.h"

#include <QEvent>
#include <QQmlEngine>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Runtime/CommandFailure.h"
#include "QuendaLauncher/Views/ViewEngine.h"

namespace QuendaLauncher {

const QUrl GameInstallWindow::ViewUrl(
    QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/Install/GameInstallWindow.qml"));

QQuickWindow* GameInstallWindow::Create(QQmlEngine& engine, GameInstallViewModel* model,
                                        GameInstallWindowHost host) {
    if (model == nullptr) {
        throw ArgumentError("The game installation window needs its view model.", "model");
    }
    if (!host.Dialogs) {
        throw ArgumentError("The game installation window needs the message dialog for its exit question.",
                            "host");
    }
    // The controller is made before the window because the view receives it as its host property
    // on creation. The unique_ptr frees it if CreateViewWindow throws. Until window_ is set below
    // it is null, so the invokable handlers test it.
    auto part = std::unique_ptr<GameInstallWindow>(new GameInstallWindow(nullptr, model, std::move(host)));
    QQuickWindow* window =
        CreateViewWindow(engine, ViewUrl,
                         {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(model)},
                          {QStringLiteral("host"), QVariant::fromValue<QObject*>(part.get())}},
                         "game installation window")
            .release();
    GameInstallWindow* owned = part.release();
    // From here the window owns the controller as its child, which is also how Of finds it again.
    owned->setParent(window);
    owned->window_ = window;
    window->installEventFilter(owned);
    return window;
}

GameInstallWindow* GameInstallWindow::Of(QQuickWindow* window) {
    return window ? window->findChild<GameInstallWindow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

GameInstallWindow::GameInstallWindow(QQuickWindow* window, GameInstallViewModel* model,
                                     GameInstallWindowHost host)
    : QObject(window), window_(window), model_(model), host_(std::move(host)) {
    // This joins signal to signal, so the view model's request is emitted again as the window's
    // own. The connection is kept so that an accepted close can cut it.
    launcherRequest_ = connect(model, &GameInstallViewModel::OpenLauncherRequested, this,
                               &GameInstallWindow::LauncherRequested);
}

QString GameInstallWindow::ExitMessage(const GameInstallViewModel& model) {
    if (model.IsInstallationActive()) {
        return QStringLiteral(
            "Exit Tarnesk Game Setup?\n\nThe current installation will stop. Downloaded files will be kept "
            "and "
            "reused the next time you start the launcher.");
    }
    return QStringLiteral(
        "Exit Tarnesk Game Setup?\n\nThe game is not installed yet. The setup screen will open again the "
        "next "
        "time you start the launcher.");
}

bool GameInstallWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        // A window can be hidden and shown again; opened_ limits the preparation to the first
        // show.
        if (event->type() == QEvent::Show && !opened_) {
            opened_ = true;
            if (model_) {
                // The task is started without waiting for it, so a failure arrives in this
                // callback and is logged there.
                model_->InitializeAsync().Start([](std::exception_ptr failure) {
                    if (failure) {
                        LogCommandFailure("InitializeGameInstall", failure);
                    }
                });
            }
        } else if (event->type() == QEvent::Close) {
            if (!closeConfirmed_ && !(host_.IsExiting && host_.IsExiting())) {
                // Ignoring the event keeps the window open, and returning true keeps the event
                // from the window's own handler. The close has to come again once closeConfirmed_
                // is set or the host is exiting.
                event->ignore();
                ConfirmClose();
                return true;
            }
            // The window goes: it no longer listens to the view model.
            disconnect(launcherRequest_);
        }
    }
    return QObject::eventFilter(watched, event);
}

void GameInstallWindow::titleBarPressed(bool leftButton) {
    if (leftButton && window_ != nullptr) {
        window_->startSystemMove();
    }
}

void GameInstallWindow::minimizeClick() {
    if (window_ != nullptr) {
        window_->showMinimized();
    }
}

void GameInstallWindow::closeClick() {
    ConfirmClose();
}

void GameInstallWindow::ConfirmClose() {
    if (closeConfirmed_ || confirming_ || !model_) {
        return;
    }
    // A finished installation has nothing to interrupt, so no question is asked. The flag is set
    // before the shutdown request because that request may close this window, and the filter must
    // let that close pass.
    if (model_->ScreenState() == GameInstallScreenState::Complete) {
        closeConfirmed_ = true;
        if (host_.RequestShutdown) {
            host_.RequestShutdown();
        }
        return;
    }
    // This is set before Show because the answer may come inside that call, as MessageDialogs does
    // when its view cannot be made. Set afterwards, it would stay true and block later questions.
    confirming_ = true;
    const MessageDialogRequest question{ExitTitle, ExitMessage(*model_).toStdString(),
                                        MessageDialogKind::Warning, MessageDialogButtons::YesNo};
    try {
        host_.Dialogs->Show(question, window_,
                            [self = QPointer<GameInstallWindow>(this)](MessageDialogResult answer) {
                                if (!self) {
                                    return;
                                }
                                if (answer == MessageDialogResult::Yes) {
                                    self->closeConfirmed_ = true;
                                    if (self->model_) {
                                        self->model_->CancelForExit();
                                    }
                                    if (self->host_.RequestShutdown) {
                                        self->host_.RequestShutdown();
                                    }
                                }
                                self->confirming_ = false;
                            });
    } catch (const std::exception& error) {
        // The window stays; the player may ask again.
        confirming_ = false;
        Logger::Error(std::string("The exit question could not be asked: ") + error.what());
    }
}

}  // namespace QuendaLauncher
