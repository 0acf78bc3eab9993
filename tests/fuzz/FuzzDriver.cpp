// Runs a fuzz target without libFuzzer: every seed, then a fixed number of deterministic
// mutations of them. A crash or a sanitizer report fails the run, so the targets double as
// regression tests in every build.
//
//   fuzz_<Name> [--runs=N] [--write-seeds=DIR] [FILE|DIR]...

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Targets without code seeds leave this undefined; the weak declaration lets the driver ask.
__attribute__((weak)) std::vector<std::string> TarneskFuzzSeeds();

namespace {

void RunOne(const std::string& input) {
    // A copy in its own allocation, so the sanitizers see reads past the end.
    std::vector<uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void AddSeeds(const std::filesystem::path& path, std::vector<std::string>& seeds) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.is_regular_file())
                seeds.push_back(ReadWhole(entry.path()));
        }
    } else if (std::filesystem::is_regular_file(path, error)) {
        seeds.push_back(ReadWhole(path));
    }
}

std::string Mutate(const std::vector<std::string>& seeds, std::mt19937_64& random) {
    auto pick = [&](size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(random() % bound); };
    std::string data = seeds.empty() ? std::string() : seeds[pick(seeds.size())];
    const size_t steps = 1 + pick(8);
    static const uint64_t interesting[] = {
        0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0xffffffffffffffffull};
    for (size_t step = 0; step < steps; ++step) {
        switch (pick(7)) {
            case 0:  // flip a bit
                if (!data.empty())
                    data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:  // set a byte
                if (!data.empty())
                    data[pick(data.size())] = static_cast<char>(random());
                break;
            case 2:  // insert random bytes
                data.insert(pick(data.size() + 1), std::string(1 + pick(16), static_cast<char>(random())));
                break;
            case 3:  // erase a run
                if (!data.empty()) {
                    const size_t at = pick(data.size());
                    data.erase(at, 1 + pick(data.size() - at));
                }
                break;
            case 4: {  // write an interesting integer
                const uint64_t value = interesting[pick(std::size(interesting))];
                const size_t width = size_t{1} << pick(4);
                if (data.size() >= width)
                    std::memcpy(&data[pick(data.size() - width + 1)], &value, width);
                break;
            }
            case 5:  // splice in part of another seed
                if (!seeds.empty()) {
                    const std::string& other = seeds[pick(seeds.size())];
                    const size_t from = pick(other.size() + 1);
                    data.insert(pick(data.size() + 1), other.substr(from, pick(other.size() - from + 1)));
                }
                break;
            case 6:  // truncate
                data.resize(pick(data.size() + 1));
                break;
        }
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 0;
    std::filesystem::path writeSeeds;
    std::vector<std::string> seeds;
    if (TarneskFuzzSeeds)
        seeds = TarneskFuzzSeeds();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--runs=", 0) == 0) {
            runs = std::stol(argument.substr(7));
        } else if (argument.rfind("--write-seeds=", 0) == 0) {
            writeSeeds = argument.substr(14);
        } else {
            AddSeeds(argument, seeds);
        }
    }
    if (!writeSeeds.empty()) {
        std::filesystem::create_directories(writeSeeds);
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream(writeSeeds / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
        }
        std::printf("wrote %zu seeds to %s\n", seeds.size(), writeSeeds.c_str());
        return 0;
    }

    for (const auto& seed : seeds)
        RunOne(seed);
    std::mt19937_64 random(0x7a11e5c0ffeeull);
    for (long run = 0; run < runs; ++run)
        RunOne(Mutate(seeds, random));
    std::printf("%zu seeds and %ld mutations ran clean\n", seeds.size(), runs);
    return 0;
}
