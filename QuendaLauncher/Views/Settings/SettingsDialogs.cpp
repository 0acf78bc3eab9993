/*
 * Opens settings dialogs and lets a coroutine wait for one to close. Show prepares a fresh view
 * model, hands it to a SettingsDialog and, when there is an owner window, suspends on DialogClosed
 * until the dialog's closed signal. That signal comes from the window becoming hidden, and it also
 * schedules the dialog's deletion. The lifetime object shared with the waiting flow is ended when
 * SettingsDialogs is destroyed.
 */
#include "QuendaLauncher/Views/Settings/SettingsDialogs.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <coroutine>

#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Views/DialogPlacement.h"
#include "QuendaLauncher/Views/ZazArt.h"

namespace QuendaLauncher {

const QUrl SettingsDialog::ViewUrl(
    QStringLiteral("qrc:/qt/qml/Tarnesk/Launcher/Views/Settings/SettingsView.qml"));

namespace {

// co_await DialogClosed(...): goes on on the UI thread once the dialog has closed; a dialog
// that goes without closing (the application ends) frees the waiting flow instead.
class DialogClosed {
public:
    DialogClosed(SettingsDialog* dialog, Dispatcher::Handle ui,
                 std::shared_ptr<const ViewModelLifetime> lifetime)
        : dialog_(dialog), ui_(std::move(ui)), lifetime_(std::move(lifetime)) {}

    // A missing or already closed dialog will send no further signal, so the flow goes on without
    // suspending.
    bool await_ready() const noexcept { return dialog_ == nullptr || dialog_->IsClosed(); }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        auto pending = std::make_shared<Detail::PendingResume>(waiting.promise().Root, waiting);
        // The connection holds the pending resume, so destroying the dialog drops it together with
        // the connection.
        QObject::connect(dialog_, &SettingsDialog::closed, dialog_,
                         [ui = ui_, lifetime = lifetime_, pending]() mutable {
                             if (pending) {
                                 Detail::ResumeOnUi(ui, std::move(lifetime), std::move(pending));
                             }
                         });
    }
    // Must not touch the dialog: its deletion has been requested by the time the flow goes on.
    void await_resume() const noexcept {}

private:
    SettingsDialog* dialog_;
    Dispatcher::Handle ui_;
    std::shared_ptr<const ViewModelLifetime> lifetime_;
};

}  // namespace

SettingsDialog::SettingsDialog(std::unique_ptr<SettingsViewModel> viewModel, QObject* parent)
    : QObject(parent), viewModel_(std::move(viewModel)) {}

SettingsDialog::~SettingsDialog() {
    // The window goes first: its bindings read the view model.
    window_.reset();
}

// The window is made hidden, so that it is placed before the player first sees it.
bool SettingsDialog::Open(QQmlEngine& engine, QWindow* owner) {
    ZazArt::RegisterFonts();
    QQmlComponent component(&engine, ViewUrl);
    window_.reset(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
        {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(viewModel_.get())},
         {QStringLiteral("visible"), false}})));
    if (!window_) {
        Logger::Error("The settings dialog could not be made: " + component.errorString().toStdString());
        return false;
    }
    PlaceDialog(*window_, owner);
    connect(window_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        // Closing is reported once, even if the window is shown and hidden again. closed_ is set
        // first, so handlers of the signal already see IsClosed as true.
        if (!visible && !closed_) {
            closed_ = true;
            emit closed();
        }
    });
    window_->show();
    window_->requestActivate();
    return true;
}

SettingsDialogs::SettingsDialogs(QQmlEngine& engine, const Dispatcher& ui, ViewModelFactory makeViewModel,
                                 std::function<QWindow*()> owner)
    : engine_(engine),
      ui_(ui.GetHandle()),
      makeViewModel_(std::move(makeViewModel)),
      owner_(std::move(owner)) {}

SettingsDialogs::~SettingsDialogs() {
    // The lifetime ends before the dialog is torn down, so a resume set off by the teardown
    // already finds it over. current_ is null if the dialog has deleted itself, and deleting null
    // does nothing.
    lifetime_->End();
    delete current_.data();
}

Task<> SettingsDialogs::Show(std::string tab, bool gameInstalled, Command* uninstall) {
    std::unique_ptr<SettingsViewModel> viewModel = makeViewModel_();
    // The install state and the uninstall command are in place before the view model is
    // initialised for the requested tab.
    viewModel->SetIsGameInstalled(gameInstalled);
    viewModel->SetUninstallCommand(uninstall);
    viewModel->InitializeForInstallState(tab);
    auto* dialog = new SettingsDialog(std::move(viewModel));
    QWindow* owner = owner_ ? owner_() : nullptr;
    if (!dialog->Open(engine_, owner)) {
        delete dialog;
        co_return;
    }
    current_ = dialog;
    // The dialog and its view model go once it has closed, after the close has run its course.
    QObject::connect(dialog, &SettingsDialog::closed, dialog, &QObject::deleteLater);
    // Without an owner the coroutine ends here while the dialog stays open; the deleteLater
    // connection then takes care of its removal.
    if (owner != nullptr) {
        DialogClosed closing(dialog, ui_, lifetime_);
        co_await closing;
    }
}

LauncherShellService::SettingsOpener SettingsDialogs::Opener() {
    return [this](std::string tab, bool gameInstalled, Command* uninstall) {
        return Show(std::move(tab), gameInstalled, uninstall);
    };
}

}  // namespace QuendaLauncher
