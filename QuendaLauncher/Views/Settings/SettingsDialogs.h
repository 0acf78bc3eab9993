#pragma once
// The window side of the settings dialog: what the shell service runs to open it. Each opening
// makes a new settings view model, tells it whether the game is installed, hands it the main
// view's uninstall command, opens it on the requested tab and shows the settings view over it:
// modal over the main window when one is visible (the opening ends when the dialog closes),
// else as an ordinary window (the opening ends at once). The view model and its window go
// together when the dialog closes. UI thread only.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

#include "QuendaLauncher/ViewModels/Settings/SettingsViewModel.h"
#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"

class QQmlEngine;
class QWindow;

namespace QuendaLauncher {

// One open settings dialog: its window and the view model it binds to.
class SettingsDialog final : public QObject {
    Q_OBJECT

public:
    static const QUrl ViewUrl;

    explicit SettingsDialog(std::unique_ptr<SettingsViewModel> viewModel, QObject* parent = nullptr);
    ~SettingsDialog() override;

    // Makes the window in the engine, places it over the owner (or the screen) and shows it.
    // False (logged) when the view could not be made.
    bool Open(QQmlEngine& engine, QWindow* owner);

    QQuickWindow* Window() const { return window_.get(); }
    SettingsViewModel* ViewModel() const { return viewModel_.get(); }
    bool IsClosed() const { return closed_; }

signals:
    // The window was closed (by a save, Cancel, the close cross or the system).
    void closed();

private:
    std::unique_ptr<SettingsViewModel> viewModel_;
    std::unique_ptr<QQuickWindow> window_;
    bool closed_ = false;
};

class SettingsDialogs {
public:
    using ViewModelFactory = std::function<std::unique_ptr<SettingsViewModel>()>;

    // owner gives the main window while it is visible (null otherwise). engine and ui outlive
    // this object.
    SettingsDialogs(QQmlEngine& engine, const Dispatcher& ui, ViewModelFactory makeViewModel,
                    std::function<QWindow*()> owner);
    ~SettingsDialogs();
    SettingsDialogs(const SettingsDialogs&) = delete;
    SettingsDialogs& operator=(const SettingsDialogs&) = delete;

    Task<> Show(std::string tab, bool gameInstalled, Command* uninstall);
    // Show, as the shell service takes it; valid while this object lives.
    LauncherShellService::SettingsOpener Opener();

    // The dialog opened last, while it is open (for tests and the screenshot command).
    SettingsDialog* Current() const { return current_; }

private:
    QQmlEngine& engine_;
    Dispatcher::Handle ui_;
    ViewModelFactory makeViewModel_;
    std::function<QWindow*()> owner_;
    std::shared_ptr<ViewModelLifetime> lifetime_ = std::make_shared<ViewModelLifetime>();
    QPointer<SettingsDialog> current_;
};

}  // namespace QuendaLauncher
