#pragma once
// What happens to an exception that escapes a command: it is classified and logged, and the
// process goes on. The view model's context may hand it on further (an error report).

#include <exception>
#include <functional>
#include <string_view>

namespace QuendaLauncher {

using CommandFailureHandler = std::function<void(std::string_view command, std::exception_ptr failure)>;

// Logs the failure with its kind: a cancellation as Info "Command <name> was cancelled", anything
// else as Error "Command <name> failed (<kind>)" with the exception. Never throws.
void LogCommandFailure(std::string_view command, std::exception_ptr failure) noexcept;

}  // namespace QuendaLauncher
