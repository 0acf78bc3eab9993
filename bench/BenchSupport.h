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

// One side of a timed comparison. `Prepare` runs untimed before every run (removing the last
// run's output, say); `Files` names the files whose pages are dropped from the page cache before
// a cold run (the inputs the side reads; nothing else on the machine is touched).
struct Side {
    std::function<void()> Run;
    std::function<void()> Prepare;
    std::vector<std::filesystem::path> Files;
};

struct PairOptions {
    int Pairs = 5;
    // Drop `Files` of each side from the page cache before each of its runs; also set by the
    // environment variable BENCH_COLD=1.
    bool Cold = false;
};

struct PairTimes {
    std::vector<double> Ours;
    std::vector<double> Baseline;
    // Processor seconds (user and system, this process and its children) per run, averaged.
    double OursCpu = 0;
    double BaselineCpu = 0;
};

// Runs ours and the baseline interleaved, pair after pair (the side that goes first alternates),
// so that both meet the same machine; then prints the comparison with PrintPairs.
PairTimes RunPairs(std::string_view name, const Side& ours, const Side& baseline, PairOptions options = {});

// The median over the pairs of ours/baseline.
double MedianRatio(const PairTimes& times);

// Prints "ratio <name> <median of the pairs' ours/baseline> <ours median>s <baseline median>s"
// followed by the ratio's min and max over the pairs, the processor time of each side, the
// number of pairs, whether the page cache was cold, and the machine's load averages; then a line
// saying how the pairs ran.
void PrintPairs(std::string_view name, const PairTimes& times, bool cold);

// A side that runs a shell command; fails loudly on a non-zero exit.
std::function<void()> Command(std::string command);

// Drops a file's pages from the page cache (written pages are flushed first).
void DropFromPageCache(const std::filesystem::path& path);

// The machine's 1-, 5- and 15-minute load averages, as /proc/loadavg gives them.
std::string LoadAverages();

// Peak resident memory of this process so far, in MiB (the high-water mark).
double PeakResidentMebibytes();

// Bytes this process has read through read() and friends so far (/proc/self/io).
std::uint64_t BytesReadByProcess();

// Resident memory of this process now, in MiB.
double ResidentMebibytes();

// Resets the high-water mark of the resident memory (where the kernel allows it), so that
// PeakResidentMebibytes measures from here on.
void ResetPeakResident();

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
