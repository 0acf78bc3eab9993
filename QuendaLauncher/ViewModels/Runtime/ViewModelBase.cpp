/*
 * Ties what a view model starts to its lifetime object. Commands are created with the view model
 * as owner and the context's failure handler, cancellation sources are linked to the lifetime's
 * token, and posted actions check the lifetime just before they run. The lifetime is shared, so
 * late callbacks can still ask it after the view model is gone.
 */
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"

#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

ViewModelBase::ViewModelBase(ViewModelContext context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
    // Filled in before the factory methods below pass the handler on to commands.
    if (!context_.OnCommandFailure) {
        context_.OnCommandFailure = LogCommandFailure;
    }
}

ViewModelBase::~ViewModelBase() {
    // Does not wait: the derived class's members are already destroyed by now, so waiting here
    // could not protect them.
    lifetime_->End();
}

void ViewModelBase::EndLifetime(std::chrono::milliseconds limit) {
    // Ended before the wait, so pool work still queued is not begun and only work already running
    // is waited for.
    lifetime_->End();
    if (!lifetime_->WaitForWork(limit)) {
        Logger::Warning("A view model went while work of its own still ran on the pool");
    }
}

Command* ViewModelBase::MakeCommand(std::string name, std::function<void()> execute,
                                    std::function<bool()> canExecute) {
    return new Command(std::move(name), std::move(execute), std::move(canExecute), context_.OnCommandFailure,
                       this);
}

AsyncCommand* ViewModelBase::MakeAsyncCommand(std::string name, std::function<Task<>()> start,
                                              std::function<bool()> canExecute) {
    return new AsyncCommand(std::move(name), std::move(start), std::move(canExecute),
                            context_.OnCommandFailure, this);
}

Command* ViewModelBase::MakeParameterCommand(std::string name, std::function<void(const QVariant&)> execute,
                                             std::function<bool()> canExecute) {
    return new Command(std::move(name), std::move(execute), std::move(canExecute), context_.OnCommandFailure,
                       this);
}

AsyncCommand* ViewModelBase::MakeAsyncParameterCommand(std::string name,
                                                       std::function<Task<>(const QVariant&)> start,
                                                       std::function<bool()> canExecute) {
    return new AsyncCommand(std::move(name), std::move(start), std::move(canExecute),
                            context_.OnCommandFailure, this);
}

std::unique_ptr<UiTimer> ViewModelBase::MakeTimer(std::function<void()> onTick) {
    return std::make_unique<UiTimer>(context_.Timers, context_.Ui, std::move(onTick));
}

std::shared_ptr<CancellationSource> ViewModelBase::NewCancellation() const {
    return std::make_shared<CancellationSource>(lifetime_->Token());
}

void ViewModelBase::PostToUi(std::function<void()> action) const {
    // Captures the lifetime rather than this, which may be dangling when the action's turn comes.
    context_.Ui.Post([lifetime = lifetime_, action = std::move(action)] {
        if (lifetime->IsAlive()) {
            action();
        }
    });
}

}  // namespace QuendaLauncher
