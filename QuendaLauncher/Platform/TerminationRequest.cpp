/*
 * Turns signals into bytes in a pipe: the handler writes one byte per signal, and the caller
 * watches the read end.
 */
#include "QuendaLauncher/Platform/TerminationRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {

namespace {

int g_requestPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    // write may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const char request = 1;
    [[maybe_unused]] const auto written = ::write(g_requestPipe[1], &request, 1);
    errno = savedErrno;
}

int Install() {
    // Non-blocking, so a full pipe cannot stall the handler; the byte dropped then is no loss, as
    // the descriptor is already readable.
    if (::pipe2(g_requestPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ThrowSystemError(errno, "Could not prepare for termination requests");
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    return g_requestPipe[0];
}

}  // namespace

int TerminationRequestDescriptor() {
    // If Install throws, the static stays uninitialised and the next call tries again.
    static const int descriptor = Install();
    return descriptor;
}

}  // namespace QuendaLauncher::Platform
