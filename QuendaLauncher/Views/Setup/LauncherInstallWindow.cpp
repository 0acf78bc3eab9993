/*
 * Runs the setup window's panels and turns the player's clicks into requests to the setup flow.
 * Confirming a folder stores it, shows the installing panel and emits InstallRequested; the flow
 * answers through progress, error or completion calls that change the state and notify the QML
 * bindings. Closing is caught by an event filter, which swallows the close event and asks a
 * question instead. The folder picker and the dialogs answer through callbacks, so these share a
 * flag that tells whether the object still exists.
 */
#include "QuendaLauncher/Views/Setup/LauncherInstallWindow.h"

#include <QEvent>
#include <QQmlEngine>
#include <algorithm>
#include <memory>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Platform/FolderPicker.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Install/InstallationFolderPicker.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/Views/ViewEngine.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

const QUrl LauncherInstallWindow::ViewUrl(
    QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/Setup/LauncherInstallWindow.qml"));

namespace {

QString Translated(std::string_view english) {
    return QString::fromStdString(L::Translate(english));
}

QString DisplayedPath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

// The path text is read from the member because the parameter has already been moved from;
// defaultFolder_ must therefore stay declared before pathText_.
LauncherInstallWindow::LauncherInstallWindow(fs::path defaultFolder, std::int64_t launcherSize,
                                             LauncherInstallWindowHost host, QObject* parent)
    : QObject(parent),
      defaultFolder_(std::move(defaultFolder)),
      host_(std::move(host)),
      pathText_(DisplayedPath(defaultFolder_)),
      installSizeText_(launcherSize > 0 ? QString::fromStdString(L::Format(
                                              "Launcher only: {0}", ByteSizeFormatter::Format(launcherSize)))
                                        : Translated("Launcher only")),
      statusText_(Translated("Preparing installation.")),
      launchStatus_(Translated("The game download will start automatically.")) {}

// Callbacks hold their own reference to this flag, so they can still read it after the object is
// gone and return before touching any member.
LauncherInstallWindow::~LauncherInstallWindow() {
    *alive_ = false;
}

QQuickWindow* LauncherInstallWindow::Create(QQmlEngine& engine, fs::path defaultFolder,
                                            std::int64_t launcherSize, LauncherInstallWindowHost host) {
    // Held by a unique_ptr until the window exists, so a failure to make the view frees it.
    auto setup =
        std::make_unique<LauncherInstallWindow>(std::move(defaultFolder), launcherSize, std::move(host));
    QQuickWindow* window =
        CreateViewWindow(engine, ViewUrl,
                         {{QStringLiteral("setup"), QVariant::fromValue<QObject*>(setup.get())}},
                         "setup window")
            .release();
    // From here the window owns the setup object as its child. The release below only ends the
    // unique_ptr's claim, since installing an event filter transfers no ownership.
    setup->setParent(window);
    setup->window_ = window;
    window->installEventFilter(setup.release());
    return window;
}

LauncherInstallWindow* LauncherInstallWindow::Of(QQuickWindow* window) {
    return window ? window->findChild<LauncherInstallWindow*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

QString LauncherInstallWindow::ExitMessage(int state) {
    switch (state) {
        case Installing:
            return QStringLiteral(
                "Launcher installation is still in progress.\n\nExiting now will interrupt it. Files already "
                "copied will be safely replaced when you run setup again.");
        // Both states share one text: the launcher's files are in place and only the hand-over to
        // the game setup is open.
        case Installed:
        case StartingGameDownload:
            return QStringLiteral(
                "The launcher is installed, but game setup has not opened yet.\n\nYou can continue now or "
                "launch Tarnesk later from its shortcut.");
        default:
            return QStringLiteral("Exit Tarnesk Launcher Setup?\n\nThe launcher will not be installed.");
    }
}

void LauncherInstallWindow::SetPathText(const QString& text) {
    // An unchanged text sends no signal, which keeps a two-way bound text field from being updated
    // in circles.
    if (text == pathText_) {
        return;
    }
    pathText_ = text;
    Q_EMIT pathTextChanged();
}

void LauncherInstallWindow::ReportProgress(int percent, const std::string& status) {
    // Out-of-range values are pulled to the nearest end: 130 becomes 100 and -5 becomes 0.
    percent_ = std::clamp(percent, 0, 100);
    statusText_ = Translated(status);
    Q_EMIT progressChanged();
}

// Also clears what an earlier attempt left behind: a run that failed at 60 percent starts again at
// 0 with its error hidden.
void LauncherInstallWindow::ShowInstalling() {
    state_ = Installing;
    errorVisible_ = false;
    Q_EMIT panelChanged();
    ReportProgress(0, "Preparing installation…");
}

void LauncherInstallWindow::ShowGameDownloadStarting() {
    state_ = StartingGameDownload;
    continueEnabled_ = false;
    Q_EMIT panelChanged();
    ReportProgress(100, "Starting the game download…");
}

// Returns to the folder form with the entered path kept, so the player can correct it. The error
// stays visible until the next confirmation.
void LauncherInstallWindow::ReportStatus(const std::string& message) {
    state_ = FolderForm;
    errorText_ = Translated(message);
    errorVisible_ = true;
    Q_EMIT panelChanged();
}

void LauncherInstallWindow::ShowCompleted(const std::string& message) {
    state_ = Installed;
    // Falls back to the default folder when completion is reported without a folder having been
    // confirmed here.
    installedPath_ = DisplayedPath(chosen_.value_or(defaultFolder_));
    continueEnabled_ = true;
    launchStatus_ = Translated(message);
    Q_EMIT panelChanged();
}

void LauncherInstallWindow::Close() {
    if (window_) {
        // This goes through the event filter like any other close, so the question appears unless
        // SetCloseAllowed(true) came first or the application is ending.
        window_->close();
    }
}

void LauncherInstallWindow::confirmClick() {
    const std::string folder = InstallationFolder::NormalizeLauncherFolder(pathText_.toStdString());
    if (IsBlank(folder)) {
        return;
    }
    // The normalised folder is written back, so the form shows the very path that is installed to.
    SetPathText(QString::fromStdString(folder));
    chosen_ = fs::path(folder);
    // The panel switches before the request goes out; a handler that reports an error at once
    // would otherwise have its folder form replaced by the installing panel.
    ShowInstalling();
    InstallRequested.Emit(*chosen_);
}

void LauncherInstallWindow::resetClick() {
    SetPathText(DisplayedPath(defaultFolder_));
}

void LauncherInstallWindow::browseClick() {
    // One picker at a time: further clicks are ignored until the answer has arrived.
    if (picking_ || !host_.FolderPicker) {
        return;
    }
    picking_ = true;
    Platform::FolderPickRequest request;
    request.Title = L::Translate(PickerTitle);
    request.StartFolder = pathText_.isEmpty() ? defaultFolder_ : fs::path(pathText_.toStdString());
    request.Owner = window_ ? static_cast<Platform::WindowHandle>(window_->winId()) : 0;
    host_.FolderPicker->Pick(
        request, [this, alive = alive_](std::optional<std::string> address, std::exception_ptr failure) {
            if (!*alive) {
                return;
            }
            picking_ = false;
            try {
                InstallationFolderPicker::Pick(
                    [&]() -> std::optional<std::string> {
                        // The finished answer is replayed as if picking happened here, with a
                        // captured failure thrown again inside the first callable.
                        if (failure) {
                            std::rethrow_exception(failure);
                        }
                        return address;
                    },
                    [this](const fs::path& path) {
                        SetPathText(QString::fromStdString(
                            InstallationFolder::NormalizeLauncherFolder(path.string())));
                    },
                    [this](const std::exception& error) { ShowPickerFailure(error); });
            } catch (const std::exception& unexpected) {
                // Nothing the player picked changes; the folder text stays as it was.
                Logger::Error("Installation folder picker failed", &unexpected);
            }
        });
}

void LauncherInstallWindow::ShowPickerFailure(const std::exception& failure) {
    // Only the failure's type is logged. Without a dialog service the log entry is all that
    // remains of it.
    Logger::Warning("Installation folder picker failed: " + FailureTypeName(failure));
    if (!host_.Dialogs) {
        return;
    }
    host_.Dialogs->Show(
        {PickerFailureTitle, PickerFailureMessage, MessageDialogKind::Warning, MessageDialogButtons::Ok},
        window_, [](MessageDialogResult) {});
}

void LauncherInstallWindow::continueClick() {
    if (state_ != Installed) {
        return;
    }
    // Leaving the Installed state first makes a second click return at the check above. A later
    // ShowCompleted enables the button again.
    ShowGameDownloadStarting();
    ContinueRequested.Emit();
}

void LauncherInstallWindow::minimizeClick() {
    if (window_) {
        window_->showMinimized();
    }
}

bool LauncherInstallWindow::titleBarPressed() {
    return window_ != nullptr && window_->startSystemMove();
}

// Ignoring the event and returning true keeps the window open while the question is pending. An
// empty IsExiting counts as not exiting.
bool LauncherInstallWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && !closeConfirmed_ &&
        !(host_.IsExiting && host_.IsExiting())) {
        event->ignore();
        ConfirmClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void LauncherInstallWindow::ConfirmClose() {
    if (closeConfirmed_ || confirming_) {
        return;
    }
    // Set before asking, so repeated clicks on the close cross cannot stack a second question.
    confirming_ = true;
    const MessageDialogRequest question{ExitTitle, ExitMessage(state_).toStdString(),
                                        MessageDialogKind::Warning, MessageDialogButtons::YesNo};
    const auto leave = [this] {
        // A listening setup flow decides how to leave; the application is shut down directly only
        // when nobody listens.
        if (CancelRequested.HasHandlers()) {
            CancelRequested.Emit();
        } else if (host_.RequestShutdown) {
            host_.RequestShutdown();
        }
    };
    try {
        if (!host_.Dialogs) {
            // Thrown to share the handler below: the failure is logged, the flag is reset and the
            // window stays open.
            throw InvalidOperationError("The setup window has no message dialog.");
        }
        host_.Dialogs->Show(question, window_, [this, alive = alive_, leave](MessageDialogResult answer) {
            if (!*alive) {
                return;
            }
            try {
                if (answer == MessageDialogResult::Yes) {
                    leave();
                }
            } catch (const std::exception& error) {
                Logger::Error("Leaving setup failed", &error);
            }
            confirming_ = false;
        });
    } catch (const std::exception& error) {
        // Setup stays open; the player may ask again.
        confirming_ = false;
        Logger::Error(std::string("The exit question could not be asked: ") + error.what());
    }
}

}  // namespace QuendaLauncher
