/*
 * Sorts an escaped exception into a cancellation or a failure and writes the matching log line,
 * swallowing whatever goes wrong on the way.
 */
#include "QuendaLauncher/ViewModels/Runtime/CommandFailure.h"

#include <string>

#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

void LogCommandFailure(std::string_view command, std::exception_ptr failure) noexcept {
    try {
        const LauncherFailure classified = LauncherFailure::From(failure);
        const std::string name(command);
        // A cancellation is an expected end, so it is logged as Info without the exception.
        if (classified.Kind == FailureKind::Cancelled) {
            Logger::Info("Command " + name + " was cancelled");
            return;
        }
        const std::string line = "Command " + name + " failed (" + classified.Kind + ")";
        try {
            // An exception_ptr cannot be read directly; rethrowing gives the logger the
            // std::exception, if it is one.
            std::rethrow_exception(failure);
        } catch (const std::exception& exception) {
            Logger::Error(line, &exception);
        } catch (...) {
            Logger::Error(line + ": an exception of an unknown type");
        }
    } catch (...) {
        // Logging never ends the process.
    }
}

}  // namespace QuendaLauncher
