#pragma once
// Timing and reporting shared by the benchmark programs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Bench {

// Seconds taken by the work; the best of `repeats` runs.
double TimeBest(const std::function<void()>& work, int repeats = 3);

// Runs a shell command and returns its seconds (best of `repeats`); fails loudly on a non-zero exit.
double TimeCommand(const std::string& command, int repeats = 3);

// Prints "ratio <name> <ours/baseline> <ours>s <baseline>s".
void PrintRatio(std::string_view name, double ours, double baseline);

// The amount of data to work on, in MiB: the first argument, else the environment variable,
// else the fallback.
std::uint64_t MebibytesToUse(int argc, char** argv, const char* variable, std::uint64_t fallback = 1024);

// A fresh scratch folder for the benchmark's data, removed at exit.
std::filesystem::path ScratchDirectory();

// A small fast pseudo-random source (xorshift) for reproducible content.
struct Random {
    std::uint64_t state;
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Game-like content that compresses: text-like words mixed with small binary records, as in
// model and animation data.
std::vector<std::uint8_t> Compressible(std::size_t size, Random& random);
// Noise, like already-compressed textures and sounds.
std::vector<std::uint8_t> Incompressible(std::size_t size, Random& random);

// Processor seconds (user and system) of this process (RUSAGE_SELF) or of its finished
// children (RUSAGE_CHILDREN).
double CpuSeconds(int who);

}  // namespace Bench
