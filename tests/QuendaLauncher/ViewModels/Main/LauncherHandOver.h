#pragma once
// The processes of a launcher's hand-over to its updater in tests: a process that stands for the
// running launcher, and the starter that names it to the updater as the launcher to wait for.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "QuendaLauncher/Platform/ProcessStart.h"

namespace QuendaLauncher::Testing {

// A process that stands for the running launcher until the test ends it.
inline pid_t StartSleeper() {
    pid_t pid = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "120";
    char* arguments[] = {program, seconds, nullptr};
    return ::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) == 0 ? pid : -1;
}

inline void EndAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Starts the updater as the launcher does, naming the stand-in of the running launcher (the test
// process must not be waited for) as the launcher to wait for.
class HandOverStarter final : public Platform::IProcessStarter {
public:
    explicit HandOverStarter(pid_t running) : running_(running) {}
    std::int32_t Start(const Platform::ProcessStartInfo& info) override {
        Platform::ProcessStartInfo started = info;
        for (std::size_t i = 0; i + 1 < started.Arguments.size(); ++i) {
            if (started.Arguments[i] == "--pid") {
                started.Arguments[i + 1] = std::to_string(running_);
            }
        }
        return real_.Start(started);
    }

private:
    pid_t running_;
    Platform::ProcessStarter real_;
};

}  // namespace QuendaLauncher::Testing
