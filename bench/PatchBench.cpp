// Applying a zstd patch to a large file with the installed copy as its dictionary, the new
// content's SHA-256 checked, against the zstd tool decoding the same patch into sha256sum.
// Usage: bench_patch [MiB] (or BENCH_PATCH_MIB); the new file differs from the old in 5%.

#include <fmt/format.h>
#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatches.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The stream is checked once, after the write: a failed open leaves it in a failed state in which
// write does nothing, so the one check covers both.
void WriteWhole(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The buffer takes its size from the file system before the read. A file that ends earlier than
// that sets the stream's fail state and throws, so a caller gets the whole content or an
// exception; an empty file gives an empty vector.
Bytes ReadWhole(const fs::path& path) {
    Bytes bytes(static_cast<std::size_t>(fs::file_size(path)));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

// The old content with 5% of it replaced, in changes spread over the whole file as an update of
// many assets packed together would make them.
Bytes Changed(const Bytes& old, Bench::Random& random) {
    Bytes next = old;
    // A stride is 1,048,576 bytes and a change 52,428, which gives the 5%. Each change starts a
    // third of the way into its stride, at byte 349,525, and ends at 401,953, so it fits whenever
    // the size is a whole number of MiB, as main makes it.
    constexpr std::size_t Stride = 1 << 20;
    constexpr std::size_t Change = Stride / 20;
    for (std::size_t at = 0; at + Change <= next.size(); at += Stride) {
        const auto fresh = Bench::Compressible(Change, random);
        std::copy(fresh.begin(), fresh.end(), next.begin() + static_cast<std::ptrdiff_t>(at + Stride / 3));
    }
    return next;
}

std::string Quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

}  // namespace

int main(int argc, char** argv) {
    const auto mebibytes = Bench::MebibytesToUse(argc, argv, "BENCH_PATCH_MIB");
    const auto scratch = Bench::ScratchDirectory();
    const auto oldPath = scratch / "old.bin";
    const auto newPath = scratch / "new.bin";
    const auto patchPath = scratch / "new.bin.zst";

    std::string expectedHash;
    std::int64_t newSize = 0;
    {
        // The seed is fixed, and the same generator goes on from the old content into the changes.
        // The block ends the life of both buffers before malloc_trim, so they do not count in the
        // memory measured later.
        Bench::Random random{0x9E3779B97F4A7C15ull};
        const auto old = Bench::Compressible(static_cast<std::size_t>(mebibytes << 20), random);
        const auto next = Changed(old, random);
        WriteWhole(oldPath, old);
        WriteWhole(newPath, next);
        expectedHash = QuendaLauncher::Sha256Hex(
            std::string_view(reinterpret_cast<const char*>(next.data()), next.size()));
        newSize = static_cast<std::int64_t>(next.size());
    }
    ::malloc_trim(0);
    // A window of 2^31 bytes lets matches reach far back into the old file. The decoding command
    // below repeats --long=31, because zstd refuses by default a frame whose window is over 128
    // MiB.
    Bench::TimeCommand(fmt::format("zstd -q -f --long=31 --patch-from={} {} -o {}", Quote(oldPath),
                                   Quote(newPath), Quote(patchPath)),
                       1);
    fmt::print("patch: {} MiB old, {} MiB new, patch {:.1f} MiB\n", fs::file_size(oldPath) >> 20,
               newSize >> 20, static_cast<double>(fs::file_size(patchPath)) / (1 << 20));

    Bench::Side ours;
    // Both inputs are read inside the run, since the zstd command also has to read them within its
    // own time.
    ours.Run = [&] {
        const auto old = ReadWhole(oldPath);
        const auto patch = ReadWhole(patchPath);
        const auto result = QuendaLauncher::ZstdPatchApplier::Apply(old, patch, newSize);
        if (QuendaLauncher::Sha256Hex(std::string_view(reinterpret_cast<const char*>(result.data()),
                                                       result.size())) != expectedHash) {
            throw std::runtime_error("the patched content differs from the new file");
        }
    };
    ours.Files = {oldPath, patchPath};

    Bench::Side baseline;
    // The shell's test turns a wrong hash into a failing exit status. cut keeps the 64 hex digits
    // and drops the file name that sha256sum adds; the comparison is of text, so the expected hash
    // has to be in lower case too.
    baseline.Run = Bench::Command(
        fmt::format("test \"$(zstd -q -d --long=31 --patch-from={} {} -c | sha256sum | cut -c1-64)\" = {}",
                    Quote(oldPath), Quote(patchPath), expectedHash));
    baseline.Files = {oldPath, patchPath};

    // Memory first, while the heap holds nothing from the timed runs.
    Bench::ResetPeakResident();
    const double before = Bench::ResidentMebibytes();
    ours.Run();
    const double peak = Bench::PeakResidentMebibytes() - before;
    ::malloc_trim(0);

    Bench::RunPairs("patch", ours, baseline);
    // The limit leaves out the patch, which our run also holds in memory. With 100 MiB old, 100
    // MiB new and a 5 MiB patch, the three buffers alone would give 205 / 200 = 1.025.
    const double limit =
        static_cast<double>(fs::file_size(oldPath) + static_cast<std::uint64_t>(newSize)) / (1 << 20);
    fmt::print(
        "ratio patch_rss {:.3f} {:.1f}MiB {:.1f}MiB (peak above the start against the old file + the new "
        "file)\n",
        peak / limit, peak, limit);
    return 0;
}
