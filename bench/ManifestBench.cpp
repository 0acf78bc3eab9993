// A release manifest of 200,000 files read and written back through the record contract, against
// jq reading and compactly re-writing the same file. Both read the file and write their output.
#include <fmt/format.h>

#include <fstream>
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

}  // namespace

int main() {
    const auto scratch = Bench::ScratchDirectory();
    const auto input = scratch / "release.json";
    const std::string original = P2PJsonContext::Serialize(MakeManifest());
    WriteWhole(input, original);
    fmt::print("manifest: {} files, {:.1f} MB\n", kFiles, static_cast<double>(original.size()) / 1e6);

    const double ours = Bench::TimeBest([&] {
        const auto manifest = P2PJsonContext::Deserialize<ChunkManifest>(ReadWhole(input));
        WriteWhole(scratch / "ours.json", P2PJsonContext::Serialize(*manifest));
    });
    if (ReadWhole(scratch / "ours.json") != original) {
        throw std::runtime_error("the manifest did not round-trip");
    }
    const double baseline = Bench::TimeCommand(
        fmt::format("jq -c . '{}' > '{}'", input.string(), (scratch / "jq.json").string()));
    Bench::PrintRatio("parse", ours, baseline);
    return 0;
}
