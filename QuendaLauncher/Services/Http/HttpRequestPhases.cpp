/*
 * Holds one process-wide capture function behind a mutex and runs it to obtain a sink.
 */
#include "QuendaLauncher/Services/Http/HttpRequestPhases.h"

#include <memory>
#include <mutex>

namespace QuendaLauncher {

namespace {

std::mutex captureMutex;
std::shared_ptr<const std::function<HttpPhaseSink()>> captureFunction;

}  // namespace

void HttpRequestPhases::SetCapture(std::function<HttpPhaseSink()> capture) {
    auto next = std::make_shared<const std::function<HttpPhaseSink()>>(std::move(capture));
    std::lock_guard lock(captureMutex);
    captureFunction = std::move(next);
}

HttpPhaseSink HttpRequestPhases::Capture() {
    std::shared_ptr<const std::function<HttpPhaseSink()>> capture;
    {
        // The lock covers just the pointer copy, so the function may itself call SetCapture, and
        // one replaced meanwhile lives until this call ends.
        std::lock_guard lock(captureMutex);
        capture = captureFunction;
    }
    return capture && *capture ? (*capture)() : HttpPhaseSink{};
}

}  // namespace QuendaLauncher
