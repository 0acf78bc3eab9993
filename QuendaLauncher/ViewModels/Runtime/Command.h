#pragma once
// A view model's command, as QML binds it: canExecute (re-evaluated when the view model says that
// what it depends on changed) and execute. An exception that escapes the command goes to its
// failure handler, never further. An asynchronous command runs a flow and is unavailable until
// that flow has ended. A command may take the parameter the view passes (a row, a tab name).

#include <QObject>
#include <QString>
#include <QVariant>
#include <exception>
#include <functional>
#include <string>

#include "QuendaLauncher/ViewModels/Runtime/CommandFailure.h"
#include "QuendaLauncher/ViewModels/Runtime/Task.h"

namespace QuendaLauncher {

class Command : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canExecute READ CanExecute NOTIFY canExecuteChanged)

public:
    // canExecute none: always available. name is the command's name in the log.
    Command(std::string name, std::function<void()> execute, std::function<bool()> canExecute,
            CommandFailureHandler onFailure, QObject* parent = nullptr);
    // A command that takes the view's parameter (an empty value when executed without one).
    Command(std::string name, std::function<void(const QVariant&)> execute, std::function<bool()> canExecute,
            CommandFailureHandler onFailure, QObject* parent = nullptr);

    bool CanExecute() const { return canExecute_; }
    const std::string& Name() const { return name_; }

    // Runs the command when it is available; does nothing otherwise.
    Q_INVOKABLE void execute();
    Q_INVOKABLE void execute(const QVariant& parameter);

    // Asks the availability again; canExecuteChanged only when it changed.
    void Reevaluate();

signals:
    void canExecuteChanged();

protected:
    // The availability as it is now.
    virtual bool Available() const;
    virtual void Run(const QVariant& parameter);
    void Fail(std::exception_ptr failure) const;

private:
    std::string name_;
    std::function<void(const QVariant&)> execute_;
    std::function<bool()> available_;
    CommandFailureHandler onFailure_;
    bool canExecute_ = false;
};

class AsyncCommand final : public Command {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ IsRunning NOTIFY isRunningChanged)

public:
    AsyncCommand(std::string name, std::function<Task<>()> start, std::function<bool()> canExecute,
                 CommandFailureHandler onFailure, QObject* parent = nullptr);
    AsyncCommand(std::string name, std::function<Task<>(const QVariant&)> start,
                 std::function<bool()> canExecute, CommandFailureHandler onFailure,
                 QObject* parent = nullptr);

    bool IsRunning() const { return running_; }

signals:
    void isRunningChanged();

protected:
    bool Available() const override;
    void Run(const QVariant& parameter) override;

private:
    void SetRunning(bool running);

    std::function<Task<>(const QVariant&)> start_;
    bool running_ = false;
};

}  // namespace QuendaLauncher
