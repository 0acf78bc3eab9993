#pragma once
// The base of every view model: a QObject on the UI thread whose properties notify only on a real
// change, whose commands are objects, and whose asynchronous flows await the pool and the clock
// and come back to the UI thread. Everything a view model started is tied to its lifetime: when
// it goes, its cancellation sources stop and work that comes back later does nothing.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "QuendaLauncher/ViewModels/Runtime/Command.h"
#include "QuendaLauncher/ViewModels/Runtime/Lifetime.h"
#include "QuendaLauncher/ViewModels/Runtime/Task.h"
#include "QuendaLauncher/ViewModels/Runtime/UiTimer.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelContext.h"

namespace QuendaLauncher {

class ViewModelBase : public QObject {
    Q_OBJECT

public:
    explicit ViewModelBase(ViewModelContext context, QObject* parent = nullptr);
    // Ends the lifetime: linked cancellation sources stop, late work is dropped.
    ~ViewModelBase() override;

    const ViewModelContext& Context() const { return context_; }

protected:
    // Stores value and raises changed when it differs from the field; true when it changed, so
    // that the caller notifies the dependants and re-evaluates the commands the property governs.
    template <class T, class U, class Owner>
    bool SetProperty(T& field, U&& value, void (Owner::*changed)()) {
        if (field == value) {
            return false;
        }
        field = std::forward<U>(value);
        (static_cast<Owner*>(this)->*changed)();
        return true;
    }

    // Commands owned by the view model; failures go to the context's handler.
    Command* MakeCommand(std::string name, std::function<void()> execute,
                         std::function<bool()> canExecute = {});
    AsyncCommand* MakeAsyncCommand(std::string name, std::function<Task<>()> start,
                                   std::function<bool()> canExecute = {});
    // The same, taking the parameter the view passes.
    Command* MakeParameterCommand(std::string name, std::function<void(const QVariant&)> execute,
                                  std::function<bool()> canExecute = {});
    AsyncCommand* MakeAsyncParameterCommand(std::string name, std::function<Task<>(const QVariant&)> start,
                                            std::function<bool()> canExecute = {});
    std::unique_ptr<UiTimer> MakeTimer(std::function<void()> onTick);

    // A stop source for one operation, stopped by Cancel or when the view model goes.
    std::shared_ptr<CancellationSource> NewCancellation() const;
    std::stop_token LifetimeToken() const { return lifetime_->Token(); }
    // Ends the lifetime and waits, up to limit, for its work on the pool to return: a derived
    // view model calls it first in its destructor, before the members that work uses go.
    void EndLifetime(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Held by work that may come back after the view model went (a progress sink's handler).
    std::shared_ptr<const ViewModelLifetime> Lifetime() const { return lifetime_; }

    // co_await OnPool(work): work runs on the pool; the flow goes on on the UI thread. Name the
    // work (a local lambda) rather than writing it inside the co_await: GCC 12 destroys
    // temporaries made within a co_await expression twice.
    template <class Work>
    auto OnPool(Work&& work) const {
        using Result = std::invoke_result_t<std::decay_t<Work>&>;
        return PoolWork<Result>(context_.Pool, context_.Ui, lifetime_,
                                std::function<Result()>(std::forward<Work>(work)));
    }
    // co_await After(duration): goes on on the UI thread once the clock has moved that far.
    Delay After(std::chrono::steady_clock::duration duration) const {
        return Delay(context_.Timers, context_.Ui, lifetime_, duration);
    }
    // Runs action on the UI thread while the view model lives; callable from any thread.
    void PostToUi(std::function<void()> action) const;

private:
    ViewModelContext context_;
    std::shared_ptr<ViewModelLifetime> lifetime_ = std::make_shared<ViewModelLifetime>();
};

}  // namespace QuendaLauncher
