#pragma once
// What every view model is built with, handed down by the composition root: the UI dispatcher,
// the pool for service calls, the timer queue on the project's clock, and where the failures
// that escape commands go.

#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/CommandFailure.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"

namespace QuendaLauncher {

struct ViewModelContext {
    Dispatcher& Ui;
    ThreadPool& Pool;
    TimerQueue& Timers;
    // Logs by default (LogCommandFailure).
    CommandFailureHandler OnCommandFailure;
};

}  // namespace QuendaLauncher
