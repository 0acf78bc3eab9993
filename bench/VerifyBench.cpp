// Verifying every inner file of a game-like archive against its expected SHA-256, against
// `pigz -d` inflating the same entries piped into `openssl dgst -sha256`, in the same run.
//   bench_verify [MiB]       (or VERIFY_BENCH_MIB; 1024 by default)
// Content: many files of 1 KiB to 2 MiB, about 60% by count text-like and model-like data that
// compresses, the rest noise like already-compressed textures. The baseline gets each entry's
// stored deflate data from the archive itself, rewrapped as one gzip member per entry (stored
// entries as deflate stored blocks), so both sides inflate the same streams and hash the same
// bytes. A second part verifies the unchanged archive again with the hash cache and reports the
// share of the archive's bytes that it read.
#include <fmt/format.h>
#include <sys/resource.h>
#include <zlib.h>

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

// Bytes this process has read through read() and friends so far.
std::uint64_t BytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    throw std::runtime_error("/proc/self/io has no rchar");
}

void PutLe32(std::ofstream& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

// Raw deflate data of an entry's content as the archive stores it: the zlib stream without its
// header and check value, or the stored bytes as deflate stored blocks.
Bytes RawDeflateOf(const PckFileEntry& entry, const Bytes& stored) {
    if (entry.IsCompressed()) {
        return Bytes(stored.begin() + 2, stored.end() - 4);
    }
    z_stream stream{};
    if (deflateInit2(&stream, Z_NO_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    Bytes out(deflateBound(&stream, stored.size()));
    stream.next_in = const_cast<Bytef*>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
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

    // The baseline's input: one gzip member per entry, made from the archive's stored data.
    const auto members = scratch / "members.gz";
    {
        const auto info = PckArchiveReader::Open(pck);
        PckStoredDataReader reader(pck);
        std::ofstream out(members, std::ios::binary);
        for (const auto& entry : info.Entries) {
            const Bytes stored = reader.ReadStoredData(entry);
            const Bytes content = PckArchiveReader::DecodeStoredData(info, entry, stored);
            const Bytes deflated = RawDeflateOf(entry, stored);
            const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\x03'};
            out.write(header, 10);
            out.write(reinterpret_cast<const char*>(deflated.data()),
                      static_cast<std::streamsize>(deflated.size()));
            PutLe32(out,
                    static_cast<std::uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size()))));
            PutLe32(out, static_cast<std::uint32_t>(content.size()));
        }
    }
    fmt::print("archive: {} entries, {} MiB content, {} MiB stored\n", expected.size(), contentBytes >> 20,
               archiveBytes >> 20);

    PckPatchService service(std::make_shared<PckArchiveService>());
    constexpr int kRepeats = 3;
    double ours = 1e9;
    double baseline = 1e9;
    double oursCpu = 0;
    double baselineCpu = 0;
    // pipefail: a pigz that fails must fail the baseline, not make it look fast.
    const std::string command = fmt::format(
        "bash -o pipefail -c \"pigz -d -c '{}' | openssl dgst -sha256 > /dev/null\"", members.string());
    for (int run = 0; run < kRepeats; ++run) {
        const double before = Bench::CpuSeconds(RUSAGE_SELF);
        ours = std::min(ours, Bench::TimeBest(
                                  [&] {
                                      const auto problems =
                                          service.VerifyPckFiles(pck, "models.pck", expected, nullptr, {});
                                      if (!problems.empty()) {
                                          throw std::runtime_error(
                                              fmt::format("{} entries failed verification", problems.size()));
                                      }
                                  },
                                  1));
        oursCpu += Bench::CpuSeconds(RUSAGE_SELF) - before;
        const double childrenBefore = Bench::CpuSeconds(RUSAGE_CHILDREN);
        baseline = std::min(baseline, Bench::TimeCommand(command, 1));
        baselineCpu += Bench::CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    }
    fmt::print("processor time per run: ours {:.2f}s, pigz+openssl {:.2f}s\n", oursCpu / kRepeats,
               baselineCpu / kRepeats);
    Bench::PrintRatio("verify", ours, baseline);

    // With the hash cache: the first run fills it, the cache goes through its file as between two
    // launcher sessions, and the second run over the unchanged archive settles every entry from it.
    const auto cacheFile = scratch / "verify" / std::string(LocalHashCache::FileName);
    {
        LocalHashCache cache;
        service.VerifyPckFiles(pck, "models.pck", expected, &cache, {});
        cache.Save(cacheFile);
    }
    const auto cache = LocalHashCache::Load(cacheFile);
    const std::uint64_t readBefore = BytesReadByProcess();
    const double seconds = Bench::TimeBest(
        [&] {
            if (!service.VerifyPckFiles(pck, "models.pck", expected, cache.get(), {}).empty()) {
                throw std::runtime_error("cached verification found problems");
            }
        },
        1);
    const std::uint64_t cachedRead = BytesReadByProcess() - readBefore;
    const double share = static_cast<double>(cachedRead) / static_cast<double>(archiveBytes);
    fmt::print("cached verify: {:.4f}s, read {} of {} bytes ({:.4f}%)\n", seconds, cachedRead, archiveBytes,
               share * 100);
    if (share >= 0.01) {
        fmt::print("FAIL: the cached verification read 1% of the archive or more\n");
        return 1;
    }
    return 0;
}
