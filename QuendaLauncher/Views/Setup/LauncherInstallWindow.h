#pragma once
// The launcher's setup window: a borderless, transparent 640 x 480 skinned window with three
// panels that it switches itself: the folder form (the launcher folder with browse and default),
// the installing panel with its progress and status, and the installed panel whose Retry tries
// the hand-over again. The setup flow drives it through ILauncherInstallWindow; the player's
// confirmation, retry and exit reach the flow through its three requests. Every close asks first
// (in the words of the setup state) unless the flow allowed it or the application is ending.
// UI thread only.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "QuendaLauncher/Services/Install/ILauncherInstallWindow.h"

class QQmlEngine;

namespace QuendaLauncher {

class IMessageDialogs;

namespace Platform {
class IFolderPicker;
}  // namespace Platform

// What the setup window needs of the application around it.
struct LauncherInstallWindowHost {
    // The application is shutting down: every close goes through without a question.
    std::function<bool()> IsExiting;
    // Ends the application when the player leaves setup and nobody listens to CancelRequested.
    std::function<void()> RequestShutdown;
    // The exit question and the picker's failure notice.
    std::shared_ptr<IMessageDialogs> Dialogs;
    std::shared_ptr<Platform::IFolderPicker> FolderPicker;
};

class LauncherInstallWindow : public QObject, public ILauncherInstallWindow {
    Q_OBJECT
    Q_PROPERTY(int setupState READ SetupState NOTIFY panelChanged)
    Q_PROPERTY(QString pathText READ PathText WRITE SetPathText NOTIFY pathTextChanged)
    Q_PROPERTY(QString installSizeText READ InstallSizeText CONSTANT)
    Q_PROPERTY(QString errorText READ ErrorText NOTIFY panelChanged)
    Q_PROPERTY(bool errorVisible READ ErrorVisible NOTIFY panelChanged)
    Q_PROPERTY(int progressPercent READ ProgressPercent NOTIFY progressChanged)
    Q_PROPERTY(QString statusText READ StatusText NOTIFY progressChanged)
    Q_PROPERTY(QString installedPath READ InstalledPath NOTIFY panelChanged)
    Q_PROPERTY(QString launchStatus READ LaunchStatus NOTIFY panelChanged)
    Q_PROPERTY(bool continueEnabled READ ContinueEnabled NOTIFY panelChanged)

public:
    enum State : int { FolderForm = 0, Installing = 1, Installed = 2, StartingGameDownload = 3 };

    static const QUrl ViewUrl;
    static constexpr const char* WindowTitle = "Tarnesk Launcher Setup";
    static constexpr const char* ExitTitle = "Exit Launcher Setup";
    static constexpr const char* PickerTitle = "Select a folder for Tarnesk";
    static constexpr const char* PickerFailureTitle = "Choose installation folder";
    static constexpr const char* PickerFailureMessage =
        "The folder could not be selected. Choose another folder or enter its path.";

    // Builds the window, hidden and centred on the screen, in the engine (prepared by
    // PrepareViewEngine); the caller owns the window and shows it, and the setup window's own
    // part (Of) lives as long as it. Raises InvalidOperationError when the view cannot be made.
    static QQuickWindow* Create(QQmlEngine& engine, std::filesystem::path defaultFolder,
                                std::int64_t launcherSize, LauncherInstallWindowHost host);
    // The setup window's own part of a window made by Create, or null.
    static LauncherInstallWindow* Of(QQuickWindow* window);

    // The form shows defaultFolder and the launcher-only size (none when launcherSize is 0 or
    // less). Without Create it has no window of its own: a view given it as "setup" shows it.
    LauncherInstallWindow(std::filesystem::path defaultFolder, std::int64_t launcherSize,
                          LauncherInstallWindowHost host, QObject* parent = nullptr);
    ~LauncherInstallWindow() override;

    QQuickWindow* Window() const { return window_; }

    // The exit question's message in a setup state.
    static QString ExitMessage(int state);

    // ILauncherInstallWindow
    void ReportProgress(int percent, const std::string& status) override;
    void ShowGameDownloadStarting() override;
    void ReportStatus(const std::string& message) override;
    void ShowCompleted(const std::string& message) override;
    void SetCloseAllowed(bool allowed) override { closeConfirmed_ = allowed; }
    void Close() override;

    int SetupState() const { return state_; }
    QString PathText() const { return pathText_; }
    void SetPathText(const QString& text);
    QString InstallSizeText() const { return installSizeText_; }
    QString ErrorText() const { return errorText_; }
    bool ErrorVisible() const { return errorVisible_; }
    int ProgressPercent() const { return percent_; }
    QString StatusText() const { return statusText_; }
    QString InstalledPath() const { return installedPath_; }
    QString LaunchStatus() const { return launchStatus_; }
    bool ContinueEnabled() const { return continueEnabled_; }
    bool CloseConfirmed() const { return closeConfirmed_; }
    bool IsConfirming() const { return confirming_; }
    const std::optional<std::filesystem::path>& ChosenFolder() const { return chosen_; }

    // The handlers of the window's controls.
    Q_INVOKABLE void confirmClick();
    Q_INVOKABLE void resetClick();
    Q_INVOKABLE void browseClick();
    Q_INVOKABLE void continueClick();
    // The title-bar cross, Cancel and Exit: the exit question.
    Q_INVOKABLE void cancelClick() { ConfirmClose(); }
    Q_INVOKABLE void minimizeClick();
    // A left press on the title bar: true when the window system moves the window with the
    // pointer from here on.
    Q_INVOKABLE bool titleBarPressed();

Q_SIGNALS:
    void panelChanged();
    void pathTextChanged();
    void progressChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowInstalling();
    void ConfirmClose();
    void ShowPickerFailure(const std::exception& failure);

    std::filesystem::path defaultFolder_;
    LauncherInstallWindowHost host_;
    std::optional<std::filesystem::path> chosen_;
    int state_ = FolderForm;
    QString pathText_;
    QString installSizeText_;
    QString errorText_;
    bool errorVisible_ = false;
    int percent_ = 0;
    QString statusText_;
    QString installedPath_;
    QString launchStatus_;
    bool continueEnabled_ = false;
    bool closeConfirmed_ = false;
    bool confirming_ = false;
    bool picking_ = false;
    QQuickWindow* window_ = nullptr;
    // Cleared when the window goes: answers that come later find nobody.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace QuendaLauncher
