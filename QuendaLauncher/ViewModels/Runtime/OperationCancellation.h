#pragma once
// The one rule by which a view model tells the player's own stop of an operation from a failure:
// a failure is the player's cancel or pause only when it is a cancellation (not one that a
// time-out caused) and the operation's own stop source was triggered. A cancellation or time-out
// raised inside a service while that source stands is a failure like any other.

#include <exception>
#include <memory>

#include "QuendaLauncher/ViewModels/Runtime/Lifetime.h"

namespace QuendaLauncher {

bool IsRequestedCancellation(const std::exception_ptr& error, const CancellationSource* operation);

inline bool IsRequestedCancellation(const std::exception_ptr& error,
                                    const std::shared_ptr<CancellationSource>& operation) {
    return IsRequestedCancellation(error, operation.get());
}

}  // namespace QuendaLauncher
