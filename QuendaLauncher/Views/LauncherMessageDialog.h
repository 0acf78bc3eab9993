#pragma once
// The launcher's own message box: a small borderless window in the skin with a title, a message,
// one of three icons and OK, Yes and No, or Retry and Close. Its texts are translated when it is
// made, so callers pass English. Each dialog is shown once and answers once: the button pressed
// (Retry as Yes, Close as No), the cancel answer for the close cross, and for a close by the
// system the cancel answer without an owner, OK with one (a modal dialog closed without an
// answer gives the first answer). UI thread only; several dialogs may be open at once.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"

class QQmlEngine;

namespace QuendaLauncher {

class LauncherMessageDialog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString dialogTitle READ DialogTitle CONSTANT)
    Q_PROPERTY(QString message READ Message CONSTANT)
    Q_PROPERTY(QString affirmativeButtonText READ AffirmativeButtonText CONSTANT)
    Q_PROPERTY(QString negativeButtonText READ NegativeButtonText CONSTANT)
    Q_PROPERTY(QString okButtonText READ OkButtonText CONSTANT)
    Q_PROPERTY(bool isOkButtonVisible READ IsOkButtonVisible CONSTANT)
    Q_PROPERTY(bool isYesNoButtonsVisible READ IsYesNoButtonsVisible CONSTANT)
    Q_PROPERTY(bool isInfoIconVisible READ IsInfoIconVisible CONSTANT)
    Q_PROPERTY(bool isWarningIconVisible READ IsWarningIconVisible CONSTANT)
    Q_PROPERTY(bool isErrorIconVisible READ IsErrorIconVisible CONSTANT)

public:
    static const QUrl ViewUrl;

    // Translates the texts and works out what shows; the window is made by Open.
    explicit LauncherMessageDialog(const MessageDialogRequest& request, QObject* parent = nullptr);
    ~LauncherMessageDialog() override;

    // Makes the window in the engine, places it over the owner (or the screen) and shows it;
    // done runs once with the answer when it has closed. False when the view could not be made
    // (done is then not called).
    bool Open(QQmlEngine& engine, QWindow* owner, std::function<void(MessageDialogResult)> done);

    QQuickWindow* Window() const { return window_.get(); }

    QString DialogTitle() const { return title_; }
    QString Message() const { return message_; }
    QString AffirmativeButtonText() const { return affirmative_; }
    QString NegativeButtonText() const { return negative_; }
    QString OkButtonText() const { return ok_; }
    bool IsOkButtonVisible() const { return buttons_ == MessageDialogButtons::Ok; }
    bool IsYesNoButtonsVisible() const { return buttons_ != MessageDialogButtons::Ok; }
    bool IsInfoIconVisible() const { return kind_ == MessageDialogKind::Info; }
    bool IsWarningIconVisible() const { return kind_ == MessageDialogKind::Warning; }
    bool IsErrorIconVisible() const { return kind_ == MessageDialogKind::Error; }

    // The answer so far, and the answer of the close cross.
    MessageDialogResult Result() const { return result_; }
    MessageDialogResult CancelResult() const { return cancelResult_; }

    // The handlers of the dialog's buttons: each stores its answer and closes the dialog.
    Q_INVOKABLE void okClick() { CloseWith(MessageDialogResult::Ok); }
    Q_INVOKABLE void yesClick() { CloseWith(MessageDialogResult::Yes); }
    Q_INVOKABLE void noClick() { CloseWith(MessageDialogResult::No); }
    Q_INVOKABLE void closeClick() { CloseWith(cancelResult_); }
    // A left press on the title bar moves the dialog with the pointer.
    Q_INVOKABLE void titleBarPressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CloseWith(MessageDialogResult result);
    void Finish();

    MessageDialogKind kind_;
    MessageDialogButtons buttons_;
    QString title_;
    QString message_;
    QString affirmative_;
    QString negative_;
    QString ok_;
    MessageDialogResult result_;
    MessageDialogResult cancelResult_;
    bool answered_ = false;
    bool finished_ = false;
    bool owned_ = false;
    std::unique_ptr<QQuickWindow> window_;
    std::function<void(MessageDialogResult)> done_;
};

// The message dialogs of the launcher's windows and view models, made in the given engine.
class MessageDialogs : public IMessageDialogs {
public:
    explicit MessageDialogs(QQmlEngine& engine) : engine_(engine) {}

    // The owner, when given, is a window. A dialog that cannot be made answers its cancel answer
    // at once (logged), so that a waiting flow goes on.
    void Show(const MessageDialogRequest& request, QObject* owner,
              std::function<void(MessageDialogResult)> done) override;

private:
    QQmlEngine& engine_;
};

}  // namespace QuendaLauncher
