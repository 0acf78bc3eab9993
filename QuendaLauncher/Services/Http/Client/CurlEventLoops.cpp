/*
 * Hands out a fixed set of event loops, each made when its slot is first asked for and kept from
 * then on; one mutex guards both the slots and the running place counter.
 */
#include "QuendaLauncher/Services/Http/Client/CurlEventLoops.h"

#include <algorithm>
#include <thread>

#include "QuendaLauncher/Services/Http/Client/CurlEventLoop.h"

namespace QuendaLauncher {

CurlEventLoops::CurlEventLoops(int threads)
    : loops_(static_cast<std::size_t>(threads > 0 ? threads : DefaultThreads())) {}

CurlEventLoops::~CurlEventLoops() = default;

int CurlEventLoops::DefaultThreads() {
    const auto processors = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may report 0, which the lower bound lifts to 1; 6 processors give 3 and
    // 16 give MaxThreads.
    return std::clamp(processors / 2, 1, MaxThreads);
}

std::shared_ptr<CurlEventLoop> CurlEventLoops::At(std::size_t index) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<CurlEventLoop>& loop = loops_[index % loops_.size()];
    if (!loop) {
        loop = std::make_shared<CurlEventLoop>();
    }
    return loop;
}

std::size_t CurlEventLoops::NextPlace() {
    std::lock_guard lock(mutex_);
    return nextPlace_++;
}

}  // namespace QuendaLauncher
