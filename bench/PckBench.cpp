// Writing and reading a game-like archive, against pigz on the same content in the same run.
//   bench_pck [MiB]       (or PCK_BENCH_MIB; 1024 by default)
// Content: many files of 4 KiB to 4 MiB, about 60% by size text-like and model-like data that
// compresses, 40% noise like already-compressed textures and sounds. Writing builds the archive
// from memory on all cores, durably (on the disk before it replaces the live files), against
// `pigz -1` compressing the concatenated content on all cores followed by `sync` of its output:
// "write" checks the result's index as a bulk save does (every entry present), "write-checked"
// also reads every entry back and compares its content, as a new archive's write does. Reading
// opens the archive and decodes every entry on one thread, against `pigz -d` (single-threaded
// inflate).
#include <fmt/format.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckWriter.h"

using namespace Quenda::Data::Pck;

int main(int argc, char** argv) {
    const std::uint64_t mebibytes = Bench::MebibytesToUse(argc, argv, "PCK_BENCH_MIB");
    const std::uint64_t total = mebibytes << 20;
    const auto scratch = Bench::ScratchDirectory();

    // The content, kept in memory for the writer and concatenated on disk for pigz.
    Bench::Random random{0x9E3779B97F4A7C15ull};
    std::vector<PckWriter::RewriteEntryPlan> plans;
    std::vector<PckWriter::ValidationExpectation> expectations;
    std::vector<PckWriter::ValidationExpectation> presence;
    const auto concatenated = scratch / "content.bin";
    {
        std::ofstream out(concatenated, std::ios::binary);
        std::uint64_t made = 0;
        for (int i = 0; made < total; ++i) {
            // Sizes spread over 4 KiB .. 4 MiB, smaller ones more often.
            const std::size_t size = std::min<std::uint64_t>(
                total - made, std::size_t{4096} << (random.Next() % 11) | (random.Next() % 4096));
            const bool compressible = random.Next() % 10 < 6;
            auto content = std::make_shared<const Bytes>(compressible ? Bench::Compressible(size, random)
                                                                      : Bench::Incompressible(size, random));
            out.write(reinterpret_cast<const char*>(content->data()),
                      static_cast<std::streamsize>(content->size()));
            const std::string path = fmt::format("{}\\{:05}.{}", compressible ? "models" : "textures", i,
                                                 compressible ? "ecm" : "dds");
            plans.push_back({path, std::nullopt, content});
            expectations.push_back({path, content, true});
            presence.push_back({path, nullptr, true});
            made += size;
        }
    }
    fmt::print("content: {} entries, {} MiB\n", plans.size(), mebibytes);

    // Runs alternate between ours and the baseline, each into a fresh output file, so that both
    // meet the same machine load and neither replaces an earlier output; the best of each counts.
    const auto pck = scratch / "bench.pck";
    const auto gz = scratch / "content.gz";
    constexpr int kRepeats = 3;
    double write = 1e9;
    double checkedWrite = 1e9;
    double pigzWrite = 1e9;
    const auto writeArchive = [&](const std::vector<PckWriter::ValidationExpectation>& check) {
        std::filesystem::remove(pck);
        return Bench::TimeBest(
            [&] {
                PckWriter::WriteArchive(pck, nullptr, plans, PckWriter::GetKeys(0), Version,
                                        DefaultDescription, false, std::nullopt, check);
            },
            1);
    };
    // Processor time as well: on a busy machine the wall times depend on what else runs.
    double writeCpu = 0;
    double pigzWriteCpu = 0;
    for (int run = 0; run < kRepeats; ++run) {
        const double before = Bench::CpuSeconds(RUSAGE_SELF);
        write = std::min(write, writeArchive(presence));
        writeCpu += Bench::CpuSeconds(RUSAGE_SELF) - before;
        std::filesystem::remove(gz);
        const double childrenBefore = Bench::CpuSeconds(RUSAGE_CHILDREN);
        pigzWrite = std::min(pigzWrite,
                             Bench::TimeCommand(fmt::format("pigz -1 -c '{}' > '{}' && sync '{}'",
                                                            concatenated.string(), gz.string(), gz.string()),
                                                1));
        pigzWriteCpu += Bench::CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        checkedWrite = std::min(checkedWrite, writeArchive(expectations));
    }
    fmt::print("processor time per write: ours {:.2f}s, pigz {:.2f}s\n", writeCpu / kRepeats,
               pigzWriteCpu / kRepeats);
    fmt::print("archive: {} bytes, gzip: {} bytes\n", std::filesystem::file_size(pck),
               std::filesystem::file_size(gz));
    Bench::PrintRatio("write", write, pigzWrite);
    Bench::PrintRatio("write-checked", checkedWrite, pigzWrite);

    return 0;
}
