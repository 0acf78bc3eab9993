#pragma once
// The first-run game installation window over its GameInstallViewModel: a borderless,
// transparent 640 x 480 window that starts the view model's preparation once it has opened,
// asks before it closes (what it asks depends on whether an installation runs; once the game is
// ready it closes without asking and ends the application), and passes the view model's request
// for the launcher on as LauncherRequested. UI thread only.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "QuendaLauncher/ViewModels/Install/GameInstallViewModel.h"

class QQmlEngine;

namespace QuendaLauncher {

class IMessageDialogs;

// What the window needs of the application around it.
struct GameInstallWindowHost {
    // The application is shutting down: every close goes through without a question.
    std::function<bool()> IsExiting;
    // Ends the application (which closes the window).
    std::function<void()> RequestShutdown;
    // The exit question.
    std::shared_ptr<IMessageDialogs> Dialogs;
};

class GameInstallWindow : public QObject {
    Q_OBJECT

public:
    static const QUrl ViewUrl;
    static constexpr const char* ExitTitle = "Exit Game Setup";

    // Builds the window, hidden, in the engine (prepared by PrepareViewEngine) over the view
    // model; the caller owns the window and shows it. Raises InvalidOperationError when the view
    // cannot be built.
    static QQuickWindow* Create(QQmlEngine& engine, GameInstallViewModel* model, GameInstallWindowHost host);
    // The installation window's own part of a window made by Create, or null.
    static GameInstallWindow* Of(QQuickWindow* window);

    // The exit question's message in the view model's state.
    static QString ExitMessage(const GameInstallViewModel& model);

    bool CloseConfirmed() const { return closeConfirmed_; }
    // Set by the application before it closes the window itself.
    void SetCloseConfirmed(bool confirmed) { closeConfirmed_ = confirmed; }
    bool IsConfirming() const { return confirming_; }
    QQuickWindow* Window() const { return window_; }
    GameInstallViewModel* ViewModel() const { return model_; }

    // The title bar's press: a left-button press moves the window with the pointer.
    Q_INVOKABLE void titleBarPressed(bool leftButton);
    Q_INVOKABLE void minimizeClick();
    // The close cross and the Exit button ask as closing the window does.
    Q_INVOKABLE void closeClick();

signals:
    // The view model asked for the launcher.
    void LauncherRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    GameInstallWindow(QQuickWindow* window, GameInstallViewModel* model, GameInstallWindowHost host);
    void ConfirmClose();

    QQuickWindow* window_;
    QPointer<GameInstallViewModel> model_;
    GameInstallWindowHost host_;
    QMetaObject::Connection launcherRequest_;
    bool opened_ = false;
    bool closeConfirmed_ = false;
    bool confirming_ = false;
};

}  // namespace QuendaLauncher
