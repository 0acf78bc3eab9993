/*
 * Measures code against a baseline and supplies what such benchmarks need. RunPairs runs two sides
 * in turn, collects wall and processor time through RunOnce and prints the median ratio, where a
 * value below 1 means ours took less time; TimeBest and PrintRatio are the simpler route. Around
 * them are a scratch folder removed at exit, generators for compressible and random input, and
 * readers of Linux process counters under /proc.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

namespace Bench {

// Keeps the shortest run, the one least disturbed by other load. With repeats at zero or less
// nothing runs and the largest double comes back.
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
            // The time includes starting the shell. A nonzero status throws, so a failed baseline
            // yields no figure.
            if (std::system(command.c_str()) != 0) {
                throw std::runtime_error("baseline failed: " + command);
            }
        },
        repeats);
}

void PrintRatio(std::string_view name, double ours, double baseline) {
    fmt::print("ratio {} {:.3f} {:.4f}s {:.4f}s\n", name, ours / baseline, ours, baseline);
    // Flushed at once, so the line is out before a later step starts a child process or fails.
    std::fflush(stdout);
}

// The first argument wins, then the environment variable, then the fallback. Text that does not
// start with a number makes stoull throw.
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
        // mkdtemp replaces the X's inside pattern, so afterwards pattern holds the name of the
        // created folder.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // The handler runs once the initializer is done, so its call to ScratchDirectory only
        // returns the stored path.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchDirectory(), ignored);
        });
        // A failure that escapes main ends the program without exit handlers; the scratch data
        // (often a gigabyte or more) must not stay behind then either.
        static const std::terminate_handler previous = std::set_terminate([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchDirectory(), ignored);
            // Hands over to the handler that was installed before, so its reporting still happens
            // after the cleanup.
            previous != nullptr ? previous() : std::abort();
        });
        return new std::filesystem::path(pattern);
    }();
    return *path;
}

namespace {

// Drawing again and again from so short a list is what makes the output of Compressible repeat
// itself.
const std::vector<std::string> kWords = {
    "texture", "model",  "skeleton", "anim", "bone",  "vertex", "normal", "mesh",   "sound", "effect", "npc",
    "monster", "weapon", "armor",    "1.0",  "0.5",   "=",      "{",      "}",      "\r\n",  "\t",     "gfx",
    "map",     "region", "quest",    "item", "skill", "level",  "32",     "-0.125", "path",  "dds",    "ecm"};

}  // namespace

std::vector<std::uint8_t> Compressible(std::size_t size, Random& random) {
    std::vector<std::uint8_t> out;
    // The last record can overshoot size by at most 15 bytes, so 16 spare bytes avoid a
    // reallocation.
    out.reserve(size + 16);
    while (out.size() < size) {
        // About one draw in four adds a 16-byte record with values 0 to 7; the others add a word
        // and a space.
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
    // Cuts the overshoot, possibly in the middle of a word or record.
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> Incompressible(std::size_t size, Random& random) {
    std::vector<std::uint8_t> out(size);
    std::size_t i = 0;
    // Whole 8-byte words first: for size 20 two draws fill 16 bytes and the loop below fills the
    // last 4, one draw each.
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = random.Next();
        std::memcpy(&out[i], &v, 8);
    }
    for (; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(random.Next());
    }
    return out;
}

// User plus system time; who selects the process itself or its children, as for getrusage.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

namespace {

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 4, 10 gives 3. The
// list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ProcessorSecondsSoFar() {
    // Children count only once they have been waited for, which std::system does before it
    // returns.
    return CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
}

// Seconds and processor seconds of one run of a side.
std::pair<double, double> RunOnce(const Side& side, bool cold) {
    // Preparation comes before the cache drop, so files it writes start cold as well, and both
    // stay outside the measured time.
    if (side.Prepare) {
        side.Prepare();
    }
    if (cold) {
        for (const auto& file : side.Files) {
            DropFromPageCache(file);
        }
    }
    const double cpuBefore = ProcessorSecondsSoFar();
    const auto start = std::chrono::steady_clock::now();
    side.Run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, ProcessorSecondsSoFar() - cpuBefore};
}

}  // namespace

PairTimes RunPairs(std::string_view name, const Side& ours, const Side& baseline, PairOptions options) {
    const char* coldVariable = std::getenv("BENCH_COLD");
    const bool cold = options.Cold || (coldVariable != nullptr && std::string_view(coldVariable) == "1");
    // More pairs give a steadier median on a busy machine; never fewer than the benchmark's own.
    if (const char* pairsVariable = std::getenv("BENCH_PAIRS")) {
        // atoi gives 0 for text that is not a number, and the maximum then keeps the benchmark's
        // own count.
        options.Pairs = std::max(options.Pairs, std::atoi(pairsVariable));
    }
    PairTimes times;
    for (int pair = 0; pair < options.Pairs; ++pair) {
        const bool oursFirst = pair % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            // Even pairs run ours first, odd pairs the baseline: in pair 1, turn 0 compares true
            // with false and picks the baseline. Neither side always gets the position after the
            // other.
            const bool isOurs = (turn == 0) == oursFirst;
            // Wall times are kept one by one for the medians. Processor time is added in shares,
            // so it ends as a mean: 6, 3 and 3 s over three pairs give 4 s.
            const auto [seconds, cpu] = RunOnce(isOurs ? ours : baseline, cold);
            (isOurs ? times.Ours : times.Baseline).push_back(seconds);
            (isOurs ? times.OursCpu : times.BaselineCpu) += cpu / options.Pairs;
        }
    }
    PrintPairs(name, times, cold);
    return times;
}

namespace {

std::vector<double> Ratios(const PairTimes& times) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times.Ours.size(); ++i) {
        // Divides runs of the same pair, which were close in time, so load that drifts slowly
        // affects both sides alike. The two lists must have equal length.
        ratios.push_back(times.Ours[i] / times.Baseline[i]);
    }
    return ratios;
}

}  // namespace

double MedianRatio(const PairTimes& times) {
    // The median of the ratios, not the ratio of the medians: 1, 4, 6 against 2, 2, 8 gives 0.5,
    // 2, 0.75 and so 0.75, while the medians alone would give 2.
    return Median(Ratios(times));
}

void PrintPairs(std::string_view name, const PairTimes& times, bool cold) {
    const std::vector<double> ratios = Ratios(times);
    // Both iterators are dereferenced below, so at least one pair is needed.
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    fmt::print(
        "ratio {} {:.3f} {:.4f}s {:.4f}s min {:.3f} max {:.3f} cpu {:.3f}s {:.3f}s pairs {} {} load {}\n",
        name, Median(ratios), Median(times.Ours), Median(times.Baseline), *low, *high, times.OursCpu,
        times.BaselineCpu, ratios.size(), cold ? "cold" : "warm", LoadAverages());
    fmt::print(
        "  {}: the median of {} interleaved pairs (the side that runs first alternates), both sides on "
        "the same {} processors\n",
        name, ratios.size(), std::thread::hardware_concurrency());
    std::fflush(stdout);
}

std::function<void()> Command(std::string command) {
    // The closure owns the command text, so the returned function can outlive the caller's string.
    return [command = std::move(command)] {
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("baseline failed: " + command);
        }
    };
}

void DropFromPageCache(const std::filesystem::path& path) {
    // The data is synced first because the advice does not discard dirty pages; a length of 0
    // covers the file to its end. A file that cannot be opened throws, so a run is not labelled
    // cold while that file was skipped.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open to drop from the page cache: " + path.string());
    }
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The 1, 5 and 15 minute averages, printed beside a result to show how busy the machine was; zeros
// if the file cannot be read.
std::string LoadAverages() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    double five = 0;
    double fifteen = 0;
    in >> one >> five >> fifteen;
    return fmt::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

namespace {

// A "Vm…:" line of /proc/self/status (given in KiB), in MiB.
double StatusMebibytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            // stod skips the blanks and stops at the unit, so "VmHWM:  2048 kB" gives 2.
            return std::stod(line.substr(field.size())) / 1024;
        }
    }
    return 0;
}

}  // namespace

// The highest value since the process started or since the last ResetPeakResident.
double PeakResidentMebibytes() {
    return StatusMebibytes("VmHWM:");
}

std::uint64_t BytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // The file is a list of name and number pairs. The counter only grows, so the cost of one step
    // is the difference between two readings.
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    throw std::runtime_error("/proc/self/io has no rchar");
}

double ResidentMebibytes() {
    return StatusMebibytes("VmRSS:");
}

void ResetPeakResident() {
    // Writing 5 to clear_refs resets VmHWM (Linux 4.0 and later).
    std::ofstream clear("/proc/self/clear_refs");
    // The text is buffered and reaches the kernel when the stream closes at the end of the
    // function.
    clear << "5";
}

}  // namespace Bench
