#pragma once
// The launcher's main window: a borderless, transparent 640 x 480 window whose only content is
// the skinned main view, scaled uniformly with the window, moved by the view's drag band. When
// it opens it takes the borderless look of the desktop's window manager and publishes the
// launcher's presence. A close while an operation that should not be cut short runs (a launcher
// update, a game update, download, install or repair) asks first; otherwise, and after a Yes, it
// stops every operation and asks the application to shut down, which closes the window without
// a further question. UI thread only.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/Views/ZazSkinLayout.h"

class QQmlEngine;

namespace QuendaLauncher {

class IMessageDialogs;
class ZazSkinView;

namespace Platform {
class IAddressOpener;
class IWindowAttributes;
}  // namespace Platform

// What the main window needs of the application around it.
struct MainWindowHost {
    // The application is shutting down: every close goes through without a question.
    std::function<bool()> IsExiting;
    // Ends the application (it closes the window).
    std::function<void()> RequestShutdown;
    // Started without waiting when the window opens; may be empty.
    std::function<void()> PublishPresence;
    // The exit question.
    std::shared_ptr<IMessageDialogs> Dialogs;
    // The window manager's attributes; may be null (the window keeps the system's look).
    std::shared_ptr<Platform::IWindowAttributes> WindowAttributes;
    // Opens the links of the news; may be null.
    std::shared_ptr<Platform::IAddressOpener> Links;
    // The skin layout the view is built from.
    QString LayoutPath = ZazSkinLayout::LayoutPath;
};

class MainWindow : public QObject {
    Q_OBJECT

public:
    static const QUrl ViewUrl;
    static constexpr const char* ExitTitle = "Exit Tarnesk Launcher";

    // Builds the window, hidden, in the engine (prepared by PrepareViewEngine) over the view
    // model (may be null); the caller owns the window and shows it. Raises the skin layout's
    // error when the view cannot be built, and InvalidOperationError when the window cannot.
    static QQuickWindow* Create(QQmlEngine& engine, MainViewModel* model, MainWindowHost host);
    // The main window's own part of a window made by Create, or null.
    static MainWindow* Of(QQuickWindow* window);

    // The question a close asks in the view model's state; none: exit without asking.
    static std::optional<QString> ExitWarning(const MainViewModel* model);

    bool CloseConfirmed() const { return closeConfirmed_; }
    bool IsConfirming() const { return confirming_; }
    ZazSkinView* Skin() const { return skin_; }
    QQuickWindow* Window() const { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MainWindow(QQuickWindow* window, ZazSkinView* skin, MainViewModel* model, MainWindowHost host);
    void OnOpened();
    void ConfirmClose();
    void Exit();

    QQuickWindow* window_;
    ZazSkinView* skin_;
    QPointer<MainViewModel> model_;
    MainWindowHost host_;
    bool opened_ = false;
    bool closeConfirmed_ = false;
    bool confirming_ = false;
};

}  // namespace QuendaLauncher
