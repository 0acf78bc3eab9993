#pragma once
// The launcher's message dialog as the view models see it: show a question or a notice, over a
// window or on its own, and learn the answer once the player closed it. AskMessageDialog awaits
// the answer inside a view model's flow (Task).

#include <QObject>
#include <functional>
#include <memory>
#include <utility>

#include "QuendaLauncher/ViewModels/Dialogs/MessageDialog.h"
#include "QuendaLauncher/ViewModels/Runtime/Task.h"

namespace QuendaLauncher {

class IMessageDialogs {
public:
    virtual ~IMessageDialogs() = default;

    // Shows a new dialog and returns at once; done runs on the UI thread with the answer when the
    // dialog has closed. With an owner (a window), the dialog is modal over it and centred on
    // it; without one it is an ordinary window centred on the screen. UI thread only.
    virtual void Show(const MessageDialogRequest& request, QObject* owner,
                      std::function<void(MessageDialogResult)> done) = 0;
};

// co_await AskMessageDialog(...): shows the dialog and goes on on the UI thread with the answer,
// while the view model lives. Build the request as a named value before the co_await: GCC 12
// destroys a braced temporary inside an awaited expression twice.
class AskMessageDialog {
public:
    AskMessageDialog(IMessageDialogs& dialogs, const Dispatcher& ui,
                     std::shared_ptr<const ViewModelLifetime> lifetime, MessageDialogRequest request,
                     QObject* owner = nullptr)
        : dialogs_(dialogs),
          ui_(ui.GetHandle()),
          lifetime_(std::move(lifetime)),
          request_(std::move(request)),
          owner_(owner) {}

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        auto pending = std::make_shared<Detail::PendingResume>(waiting.promise().Root, waiting);
        // The awaiter lives in the suspended frame, which the pending resumption keeps. An answer
        // comes once; handing the resumption on lets the flow go as soon as it is done.
        dialogs_.Show(request_, owner_,
                      [this, ui = ui_, lifetime = lifetime_, pending](MessageDialogResult answer) mutable {
                          if (!pending) {
                              return;
                          }
                          answer_ = answer;
                          Detail::ResumeOnUi(ui, std::move(lifetime), std::move(pending));
                      });
    }
    MessageDialogResult await_resume() const noexcept { return answer_; }

private:
    IMessageDialogs& dialogs_;
    Dispatcher::Handle ui_;
    std::shared_ptr<const ViewModelLifetime> lifetime_;
    MessageDialogRequest request_;
    QObject* owner_;
    MessageDialogResult answer_ = MessageDialogResult::Ok;
};

}  // namespace QuendaLauncher
