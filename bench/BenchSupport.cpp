#include "BenchSupport.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace Bench {

double TimeBest(const std::function<void()>& work, int repeats) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

double TimeCommand(const std::string& command, int repeats) {
    return TimeBest(
        [&] {
            if (std::system(command.c_str()) != 0) {
                throw std::runtime_error("baseline failed: " + command);
            }
        },
        repeats);
}

void PrintRatio(std::string_view name, double ours, double baseline) {
    fmt::print("ratio {} {:.3f} {:.4f}s {:.4f}s\n", name, ours / baseline, ours, baseline);
    std::fflush(stdout);
}

std::filesystem::path ScratchDirectory() {
    // Never destroyed: the exit handler that removes the folder may run after static destructors.
    static const std::filesystem::path* const path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnesk-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchDirectory(), ignored);
        });
        return new std::filesystem::path(pattern);
    }();
    return *path;
}

}  // namespace Bench
