/*
 * Decides whether an error is the stop that the operation's own source asked for.
 */
#include "QuendaLauncher/ViewModels/Runtime/OperationCancellation.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"

namespace QuendaLauncher {

bool IsRequestedCancellation(const std::exception_ptr& error, const CancellationSource* operation) {
    const std::exception* failure = ExceptionObject(error);
    // Time-outs are ruled out even when their type is a CancelledError. Without an operation the
    // answer is false.
    if (failure == nullptr || dynamic_cast<const CancelledError*>(failure) == nullptr ||
        LauncherFailures::IsTimeout(*failure)) {
        return false;
    }
    return operation != nullptr && operation->IsCancelled();
}

}  // namespace QuendaLauncher
