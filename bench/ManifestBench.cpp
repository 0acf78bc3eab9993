// A release manifest of 200,000 files read from its file and parsed into the records, against a
// DOM parse of the same file with nlohmann-json (the library under the record contract). Both
// read the file; neither writes. The peak memory of each is measured in a child process of its
// own, so that neither inherits the other's heap.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "BenchSupport.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Utils/Hashing.h"

using namespace QuendaLauncher;

namespace {

constexpr int kFiles = 200'000;
constexpr int kChunks = 100'000;
constexpr int kContainers = 4;
constexpr int kInnerFiles = 5'000;

ChunkManifest MakeManifest() {
    ChunkManifest manifest;
    manifest.version = 105;
    manifest.buildId = "2026-03-02-105";
    manifest.createdAt = *DateTime::ParseIso8601("2026-03-02T10:20:30.1234567Z");
    auto hash = [](int kind, int i) { return Sha256Hex(fmt::format("{}:{}", kind, i)); };
    for (int i = 0; i < kChunks; ++i) {
        manifest.chunks->push_back(ChunkEntry{hash(0, i), 1048576, 400000 + i, i});
    }
    for (int i = 0; i < kFiles; ++i) {
        FileEntry file;
        file.path = fmt::format("data/folder{}/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B{}.bin", i % 97, i);
        file.size = 5'000'000'000LL + i;
        file.hash = hash(1, i);
        file.chunkParts->push_back(ChunkPart{hash(0, i % kChunks), i % 1000, 4096});
        if (i % 10 == 0) {
            file.patches.emplace().push_back(
                FilePatchEntry{hash(2, i), i, fmt::format("patches/{}", i), 77, hash(3, i)});
        }
        manifest.files->push_back(std::move(file));
    }
    for (int c = 0; c < kContainers; ++c) {
        PckContainerEntry container;
        container.path = fmt::format("ridazar/container{}.pck", c);
        container.archiveHash = hash(4, c);
        for (int i = 0; i < kInnerFiles; ++i) {
            PckInnerFileEntry inner;
            inner.innerPath = fmt::format("configs\\inner{}.data", i);
            inner.hash = hash(5, c * kInnerFiles + i);
            inner.size = i;
            container.files->push_back(std::move(inner));
        }
        manifest.pckContainers->push_back(std::move(container));
    }
    manifest.totalFiles = kFiles;
    manifest.totalChunks = kChunks;
    return manifest;
}

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

void WriteWhole(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The memory one run of the work takes at its peak, in MiB above what the process held before
// it: measured in a forked child, whose heap holds nothing from earlier runs.
double PeakGrowthInChild(const std::function<void()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        ::close(channel[0]);
        double growth = -1;
        try {
            ::malloc_trim(0);
            Bench::ResetPeakResident();
            const double before = Bench::ResidentMebibytes();
            work();
            growth = Bench::PeakResidentMebibytes() - before;
        } catch (...) {
        }
        const bool sent = ::write(channel[1], &growth, sizeof(growth)) == sizeof(growth);
        ::_exit(sent && growth >= 0 ? 0 : 1);
    }
    ::close(channel[1]);
    double growth = -1;
    const bool received = ::read(channel[0], &growth, sizeof(growth)) == sizeof(growth);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the memory measurement failed");
    }
    return growth;
}

}  // namespace

int main() {
    const auto scratch = Bench::ScratchDirectory();
    const auto input = scratch / "release.json";
    const std::string original = P2PJsonContext::Serialize(MakeManifest());
    WriteWhole(input, original);
    fmt::print("manifest: {} files, {:.1f} MB\n", kFiles, static_cast<double>(original.size()) / 1e6);
    if (P2PJsonContext::Serialize(*P2PJsonContext::Deserialize<ChunkManifest>(ReadWhole(input))) !=
        original) {
        throw std::runtime_error("the manifest did not round-trip");
    }

    Bench::Side ours;
    ours.Run = [&] {
        if (!P2PJsonContext::Deserialize<ChunkManifest>(ReadWhole(input))) {
            throw std::runtime_error("no manifest");
        }
    };
    ours.Files = {input};
    Bench::Side baseline;
    baseline.Run = [&] {
        if (nlohmann::json::parse(ReadWhole(input)).is_discarded()) {
            throw std::runtime_error("no document");
        }
    };
    baseline.Files = {input};

    // Memory first, while the heap holds nothing from the timed runs.
    const double oursPeak = PeakGrowthInChild(ours.Run);
    const double baselinePeak = PeakGrowthInChild(baseline.Run);
    Bench::RunPairs("parse", ours, baseline);
    fmt::print(
        "peak memory parse: ours {:.1f} MiB, nlohmann-json DOM {:.1f} MiB (above the resident set "
        "before the parse; the file's text counts on both sides)\n",
        oursPeak, baselinePeak);
    return 0;
}
