/*
 * Runs a view model's actions behind an availability check and routes their exceptions to a
 * failure handler. execute refreshes the cached availability, stops if it is false and otherwise
 * calls the virtual Run. AsyncCommand overrides Run to start a flow, and Available so that the
 * command is refused while the flow runs. Its running flag is therefore part of the availability,
 * and SetRunning keeps the two in step.
 */
#include "QuendaLauncher/ViewModels/Runtime/Command.h"

#include <QPointer>

namespace QuendaLauncher {

// Wraps the plain function in one that ignores the parameter, so both forms share one path; an
// empty function does nothing.
Command::Command(std::string name, std::function<void()> execute, std::function<bool()> canExecute,
                 CommandFailureHandler onFailure, QObject* parent)
    : Command(std::move(name),
              std::function<void(const QVariant&)>([execute = std::move(execute)](const QVariant&) {
                  if (execute) {
                      execute();
                  }
              }),
              std::move(canExecute), std::move(onFailure), parent) {}

Command::Command(std::string name, std::function<void(const QVariant&)> execute,
                 std::function<bool()> canExecute, CommandFailureHandler onFailure, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      execute_(std::move(execute)),
      available_(std::move(canExecute)),
      onFailure_(onFailure ? std::move(onFailure) : CommandFailureHandler(LogCommandFailure)) {
    // Asks the base version by name, as a derived class's fields do not exist yet during this
    // constructor. It comes after the member initialisers because a throwing check already needs
    // name_ and onFailure_.
    canExecute_ = Command::Available();
}

bool Command::Available() const {
    if (!available_) {
        return true;
    }
    try {
        return available_();
    } catch (...) {
        // A check that throws is reported and counts as unavailable.
        Fail(std::current_exception());
        return false;
    }
}

void Command::Reevaluate() {
    const bool now = Available();
    if (now != canExecute_) {
        canExecute_ = now;
        emit canExecuteChanged();
    }
}

void Command::execute() {
    execute(QVariant());
}

void Command::execute(const QVariant& parameter) {
    // The cached value may be stale if nobody called Reevaluate since a dependency changed, so it
    // is refreshed before it decides.
    Reevaluate();
    if (!canExecute_) {
        return;
    }
    Run(parameter);
}

void Command::Run(const QVariant& parameter) {
    try {
        execute_(parameter);
    } catch (...) {
        Fail(std::current_exception());
    }
}

void Command::Fail(std::exception_ptr failure) const {
    try {
        onFailure_(name_, std::move(failure));
    } catch (...) {
        // A handler that throws is itself logged; LogCommandFailure is noexcept, so nothing
        // escapes from here.
        LogCommandFailure(name_, std::current_exception());
    }
}

AsyncCommand::AsyncCommand(std::string name, std::function<Task<>()> start, std::function<bool()> canExecute,
                           CommandFailureHandler onFailure, QObject* parent)
    : AsyncCommand(std::move(name),
                   std::function<Task<>(const QVariant&)>(
                       [start = std::move(start)](const QVariant&) { return start(); }),
                   std::move(canExecute), std::move(onFailure), parent) {}

AsyncCommand::AsyncCommand(std::string name, std::function<Task<>(const QVariant&)> start,
                           std::function<bool()> canExecute, CommandFailureHandler onFailure, QObject* parent)
    : Command(std::move(name), std::function<void(const QVariant&)>(), std::move(canExecute),
              std::move(onFailure), parent),
      start_(std::move(start)) {}

bool AsyncCommand::Available() const {
    // While a flow runs, the caller's check is not asked at all.
    return !running_ && Command::Available();
}

void AsyncCommand::SetRunning(bool running) {
    if (running_ != running) {
        running_ = running;
        emit isRunningChanged();
    }
    // Follows the flag change, since Available reads running_; isRunningChanged thus comes before
    // canExecuteChanged.
    Reevaluate();
}

void AsyncCommand::Run(const QVariant& parameter) {
    // Set before the flow starts, so that a second execute during the start is refused.
    SetRunning(true);
    try {
        start_(parameter).Start([self = QPointer<AsyncCommand>(this)](std::exception_ptr failure) {
            // A flow freed with its view model reports nothing; this only guards a command
            // that was deleted on its own.
            if (self.isNull()) {
                return;
            }
            if (failure) {
                // The failure is reported while the command still counts as running; only then
                // does it become available again.
                self->Fail(failure);
            }
            self->SetRunning(false);
        });
    } catch (...) {
        // The flow could not even be made.
        Fail(std::current_exception());
        SetRunning(false);
    }
}

}  // namespace QuendaLauncher
