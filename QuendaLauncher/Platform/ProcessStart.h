#pragma once
// Starts another program directly (never through a shell), detached from the launcher: its
// arguments travel as separate strings, so no path or value is ever parsed by a command line, and
// its environment is the launcher's own with the start's changes applied.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {

// A program the operating system refused to start, with the Windows code that callers compare
// (2 not found, 5 access denied, policy codes of an application-control refusal).
class ProcessStartError : public LauncherError {
public:
    ProcessStartError(const std::string& message, std::uint32_t windowsCode, int systemError = 0)
        : LauncherError(message), windowsCode_(windowsCode), systemError_(systemError) {}
    std::string_view TypeName() const override { return "Win32Error"; }
    std::uint32_t HResult() const override { return 0x80004005u; }
    std::uint32_t WindowsCode() const { return windowsCode_; }
    int SystemError() const { return systemError_; }

private:
    std::uint32_t windowsCode_;
    int systemError_;
};

// One change to the inherited environment: the variable set to the value, or removed when there
// is none. Names are compared exactly, as the system compares them.
struct EnvironmentChange {
    std::string Name;
    std::optional<std::string> Value;

    friend bool operator==(const EnvironmentChange&, const EnvironmentChange&) = default;
};

struct ProcessStartInfo {
    std::filesystem::path Program;
    std::vector<std::string> Arguments;
    std::filesystem::path WorkingDirectory;  // empty: the launcher's own
    // Applied in order to the launcher's environment; empty: the launcher's own as it is.
    std::vector<EnvironmentChange> Environment = {};
};

// The entries ("NAME=value") of the inherited environment with the changes applied in order: a
// set variable keeps its place or comes last when it is new, a removed one is left out. A change
// whose name is empty or holds "=" or NUL, or whose value holds NUL, raises ArgumentError: it
// would name another variable than the one meant.
std::vector<std::string> ApplyEnvironmentChanges(const std::vector<std::string>& inherited,
                                                 const std::vector<EnvironmentChange>& changes);

// The launcher's own environment entries.
std::vector<std::string> CurrentEnvironment();

class IProcessStarter {
public:
    virtual ~IProcessStarter() = default;
    // Starts the program in a session of its own and returns its process id (0 when the system
    // started nothing without saying why); the caller neither waits for it nor keeps it.
    // Raises ProcessStartError when the system refuses.
    virtual std::int32_t Start(const ProcessStartInfo& info) = 0;
};

class ProcessStarter final : public IProcessStarter {
public:
    std::int32_t Start(const ProcessStartInfo& info) override;
};

// The id of the running process.
std::int32_t CurrentProcessId();

}  // namespace QuendaLauncher::Platform
