// Verifying every inner file of a game-like archive against its expected SHA-256, against
// bench_verify_baseline, a plain program that inflates and hashes the same entries on every core.
//   bench_verify [MiB]       (or VERIFY_BENCH_MIB; 1024 by default)
// Content: many files of 1 KiB to 2 MiB, about 60% by count text-like and model-like data that
// compresses, the rest noise like already-compressed textures. The baseline gets each entry's
// stored bytes from the archive itself, copied once (untimed) into a file of streams with an
// index, so that both sides inflate the same streams and hash the same bytes. Ours and the
// baseline run in interleaved pairs (BENCH_COLD=1 drops each side's input from the page cache
// first). A second part verifies the unchanged archive again with the hash cache and reports the
// share of the archive's bytes that it read; a third times that cached verification per entry
// on an archive of many tiny entries (VERIFY_BENCH_ENTRIES; 170000 by default).
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

using namespace Quenda::Data::Pck;
using QuendaLauncher::FileHashInfo;
using QuendaLauncher::LocalHashCache;
using QuendaLauncher::PckPatchService;

namespace {

template <typename T>
void PutLe(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

// The baseline's input: an index of every entry (offset, stored length, content size, whether
// the stored bytes are a zlib stream, expected digest), then the stored bytes as the archive
// holds them.
void WriteStreams(const std::filesystem::path& pck, const std::filesystem::path& streams) {
    const auto info = PckArchiveReader::Open(pck);
    PckStoredDataReader reader(pck);
    constexpr std::uint64_t kRecordLength = 8 + 4 + 4 + 1 + 32;
    std::uint64_t offset = 4 + kRecordLength * info.Entries.size();
    std::string index;
    PutLe(index, static_cast<std::uint32_t>(info.Entries.size()));
    std::ofstream out(streams, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    for (const auto& entry : info.Entries) {
        const Bytes stored = reader.ReadStoredData(entry);
        const Bytes content = PckArchiveReader::DecodeStoredData(info, entry, stored);
        PutLe(index, offset);
        PutLe(index, static_cast<std::uint32_t>(stored.size()));
        PutLe(index, entry.Size);
        PutLe(index, static_cast<std::uint8_t>(entry.IsCompressed() ? 1 : 0));
        const auto digest = QuendaLauncher::Sha256(
            std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
        index.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
        offset += stored.size();
    }
    out.seekp(0);
    out.write(index.data(), static_cast<std::streamsize>(index.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("could not write " + streams.string());
    }
}

// The warm cached verification's cost per entry on an archive of many tiny entries, every one
// settled by the hash cache.
int VerifyManyTinyEntries(const std::filesystem::path& scratch, PckPatchService& service) {
    const char* variable = std::getenv("VERIFY_BENCH_ENTRIES");
    const int count = variable != nullptr ? std::atoi(variable) : 170000;
    const auto pck = scratch / "configs.pck";
    std::vector<FileHashInfo> expected;
    {
        Bench::Random random{0x2545F4914F6CDD1Dull};
        std::vector<PckWriter::RewriteEntryPlan> plans;
        std::vector<PckWriter::ValidationExpectation> presence;
        for (int i = 0; i < count; ++i) {
            auto content =
                std::make_shared<const Bytes>(Bench::Compressible(16 + random.Next() % 240, random));
            const std::string path =
                fmt::format("configs\\interface\\layout{:03}\\element_{:06}.xml", i % 500, i);
            expected.push_back(
                FileHashInfo{QuendaLauncher::Sha256Hex(std::string_view(
                                 reinterpret_cast<const char*>(content->data()), content->size())),
                             path, "configs.pck", static_cast<std::int64_t>(content->size())});
            plans.push_back({path, std::nullopt, content});
            presence.push_back({path, nullptr, true});
        }
        PckWriter::WriteArchive(pck, nullptr, plans, PckWriter::GetKeys(0), Version, DefaultDescription,
                                false, std::nullopt, presence);
    }
    const auto cacheFile = scratch / "verify-many" / std::string(LocalHashCache::FileName);
    {
        LocalHashCache cache;
        service.VerifyPckFiles(pck, "configs.pck", expected, &cache, {});
        cache.Save(cacheFile);
    }
    const auto cache = LocalHashCache::Load(cacheFile);
    const double seconds = Bench::TimeBest([&] {
        if (!service.VerifyPckFiles(pck, "configs.pck", expected, cache.get(), {}).empty()) {
            throw std::runtime_error("cached verification of many entries found problems");
        }
    });
    fmt::print("cached verify per entry: {:.3f} us over {} entries ({:.4f}s)\n", seconds * 1e6 / count, count,
               seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t total = Bench::MebibytesToUse(argc, argv, "VERIFY_BENCH_MIB") << 20;
    const auto scratch = Bench::ScratchDirectory();
    const auto pck = scratch / "models.pck";
    QuendaLauncher::Logger::SetMinimumLevel(QuendaLauncher::LogLevel::Warning);

    // The archive, written once, and the expected list of its inner files.
    std::vector<FileHashInfo> expected;
    std::uint64_t contentBytes = 0;
    {
        Bench::Random random{0x9E3779B97F4A7C15ull};
        std::vector<PckWriter::RewriteEntryPlan> plans;
        std::vector<PckWriter::ValidationExpectation> presence;
        for (int i = 0; contentBytes < total; ++i) {
            // Sizes spread over 1 KiB .. 2 MiB, smaller ones more often.
            const std::size_t size = std::min<std::uint64_t>(
                total - contentBytes, std::size_t{1024} << (random.Next() % 12) | (random.Next() % 1024));
            const bool compressible = random.Next() % 10 < 6;
            auto content = std::make_shared<const Bytes>(compressible ? Bench::Compressible(size, random)
                                                                      : Bench::Incompressible(size, random));
            const std::string path = fmt::format("{}\\{:05}.{}", compressible ? "models" : "textures", i,
                                                 compressible ? "ecm" : "dds");
            expected.push_back(FileHashInfo{QuendaLauncher::Sha256Hex(std::string_view(
                                                reinterpret_cast<const char*>(content->data()), size)),
                                            path, "models.pck", static_cast<std::int64_t>(size)});
            plans.push_back({path, std::nullopt, content});
            presence.push_back({path, nullptr, true});
            contentBytes += size;
        }
        PckWriter::WriteArchive(pck, nullptr, plans, PckWriter::GetKeys(0), Version, DefaultDescription,
                                false, std::nullopt, presence);
    }
    const std::uint64_t archiveBytes = std::filesystem::file_size(pck);

    const auto streams = scratch / "streams.bin";
    WriteStreams(pck, streams);
    fmt::print("archive: {} entries, {} MiB content, {} MiB stored\n", expected.size(), contentBytes >> 20,
               archiveBytes >> 20);

    PckPatchService service(std::make_shared<PckArchiveService>(), QuendaLauncher::IClock::System());
    Bench::Side ours{
        [&] {
            const auto problems = service.VerifyPckFiles(pck, "models.pck", expected, nullptr, {});
            if (!problems.empty()) {
                throw std::runtime_error(fmt::format("{} entries failed verification", problems.size()));
            }
        },
        {},
        {pck}};
    Bench::Side baseline{
        Bench::Command(fmt::format("'{}' '{}'", TARNESK_VERIFY_BASELINE, streams.string())), {}, {streams}};
    Bench::RunPairs("verify", ours, baseline);

    // With the hash cache: the first run fills it, the cache goes through its file as between two
    // launcher sessions, and the second run over the unchanged archive settles every entry from it.
    const auto cacheFile = scratch / "verify" / std::string(LocalHashCache::FileName);
    {
        LocalHashCache cache;
        service.VerifyPckFiles(pck, "models.pck", expected, &cache, {});
        cache.Save(cacheFile);
    }
    const auto cache = LocalHashCache::Load(cacheFile);
    const std::uint64_t readBefore = Bench::BytesReadByProcess();
    const double seconds = Bench::TimeBest(
        [&] {
            if (!service.VerifyPckFiles(pck, "models.pck", expected, cache.get(), {}).empty()) {
                throw std::runtime_error("cached verification found problems");
            }
        },
        1);
    const std::uint64_t cachedRead = Bench::BytesReadByProcess() - readBefore;
    const double share = static_cast<double>(cachedRead) / static_cast<double>(archiveBytes);
    fmt::print("cached verify: {:.4f}s, read {} of {} bytes ({:.4f}%)\n", seconds, cachedRead, archiveBytes,
               share * 100);
    if (share >= 0.01) {
        fmt::print("FAIL: the cached verification read 1% of the archive or more\n");
        return 1;
    }
    return VerifyManyTinyEntries(scratch, service);
}
