#include "BenchSupport.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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

std::uint64_t MebibytesToUse(int argc, char** argv, const char* variable, std::uint64_t fallback) {
    if (argc > 1) {
        return std::stoull(argv[1]);
    }
    if (const char* value = std::getenv(variable)) {
        return std::stoull(value);
    }
    return fallback;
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
        // A failure that escapes main ends the program without exit handlers; the scratch data
        // (often a gigabyte or more) must not stay behind then either.
        static const std::terminate_handler previous = std::set_terminate([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchDirectory(), ignored);
            previous != nullptr ? previous() : std::abort();
        });
        return new std::filesystem::path(pattern);
    }();
    return *path;
}

namespace {

const std::vector<std::string> kWords = {
    "texture", "model",  "skeleton", "anim", "bone",  "vertex", "normal", "mesh",   "sound", "effect", "npc",
    "monster", "weapon", "armor",    "1.0",  "0.5",   "=",      "{",      "}",      "\r\n",  "\t",     "gfx",
    "map",     "region", "quest",    "item", "skill", "level",  "32",     "-0.125", "path",  "dds",    "ecm"};

}  // namespace

std::vector<std::uint8_t> Compressible(std::size_t size, Random& random) {
    std::vector<std::uint8_t> out;
    out.reserve(size + 16);
    while (out.size() < size) {
        if (random.Next() % 4 == 0) {
            // Binary-ish records: small integers and floats, as in model and animation data.
            for (int i = 0; i < 16; ++i) {
                out.push_back(static_cast<std::uint8_t>(random.Next() % 8));
            }
        } else {
            const auto& word = kWords[random.Next() % kWords.size()];
            out.insert(out.end(), word.begin(), word.end());
            out.push_back(' ');
        }
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> Incompressible(std::size_t size, Random& random) {
    std::vector<std::uint8_t> out(size);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = random.Next();
        std::memcpy(&out[i], &v, 8);
    }
    for (; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(random.Next());
    }
    return out;
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace Bench
