// Verifying a game-like installed client against its release, against hashing the same files with
// `find … -print0 | xargs -0 -P$(nproc) -n <files/(4·processors)> openssl dgst -sha256` (without
// -n every file goes to one process; four batches per processor keep every core busy).
//   bench_verify_install [MiB]   (or VERIFY_INSTALL_BENCH_MIB; 4096 by default)
// The install is published by the test release publisher and installed by moving its content
// folder: tens of thousands of small files (a fifth of the size), two large files (over half of
// it: over 1 GB each at the default size) and four archives of thousands of inner files (a
// quarter). Cold: our verification of the install with no hash cache (every file hashed, every
// archive's index compared and every inner file read and hashed) and the baseline run in
// interleaved pairs, each side's files dropped from the page cache first. Warm: a second
// verification over the unchanged install; prints the share of the install's bytes it read
// (from /proc/self/io).
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Quenda.Data.Pck/PckFormat.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "tests/fixtures/ReleasePublisher.h"

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace QuendaLauncher;

namespace {

constexpr int ArchiveCount = 4;
constexpr std::uint64_t MiB = 1 << 20;

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the content folder and returns its size in bytes.
std::uint64_t MakeContent(const fs::path& content, std::uint64_t bytes) {
    Bench::Random random{0x9E3779B97F4A7C15ull};
    std::uint64_t written = 0;

    // Small files: 1 to 31 KiB, text-like or noise.
    const std::uint64_t smallBudget = bytes / 5;
    for (std::uint64_t used = 0, i = 0; used < smallBudget; ++i) {
        const std::size_t size = 1024 + random.Next() % (30 * 1024);
        const fs::path path = content / fmt::format("data{:02}", i % 40) /
                              fmt::format("set{:03}", (i / 40) % 200) / fmt::format("item{:06}.bin", i);
        WriteBytes(path,
                   i % 3 == 0 ? Bench::Incompressible(size, random) : Bench::Compressible(size, random));
        used += size;
    }
    written += smallBudget;

    // Two large files, streamed.
    const std::uint64_t largeEach = bytes * 55 / 100 / 2;
    for (int f = 0; f < 2; ++f) {
        const fs::path path = content / "video" / fmt::format("movie{}.bik", f);
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        const auto block = Bench::Incompressible(MiB, random);
        for (std::uint64_t done = 0; done < largeEach; done += MiB) {
            const auto size = static_cast<std::streamsize>(std::min<std::uint64_t>(MiB, largeEach - done));
            out.write(reinterpret_cast<const char*>(block.data()), size);
            const_cast<std::uint8_t&>(block[done / MiB % MiB]) ^= 0x5A;  // no two blocks alike
        }
        written += largeEach;
    }

    // Archives of inner files of 4 to 124 KiB.
    const std::uint64_t archiveBudget = bytes / 4 / ArchiveCount;
    for (int a = 0; a < ArchiveCount; ++a) {
        std::vector<Pck::PckWriter::RewriteEntryPlan> plans;
        std::vector<Pck::PckWriter::ValidationExpectation> presence;
        for (std::uint64_t used = 0, i = 0; used < archiveBudget; ++i) {
            const std::size_t size = 4096 + random.Next() % (120 * 1024);
            auto data = std::make_shared<const Pck::Bytes>(i % 2 == 0 ? Bench::Incompressible(size, random)
                                                                      : Bench::Compressible(size, random));
            const std::string path = fmt::format("pack{}\\group{:02}\\entry{:05}.dat", a, i % 50, i);
            plans.push_back({path, std::nullopt, data});
            presence.push_back({path, nullptr, true});
            used += size;
        }
        const fs::path pck = content / "packs" / fmt::format("pack{}.pck", a);
        fs::create_directories(pck.parent_path());
        Pck::PckWriter::WriteArchive(pck, nullptr, plans, Pck::PckWriter::GetKeys(0), Pck::Version,
                                     Pck::DefaultDescription, false, std::nullopt, presence);
        written += fs::file_size(pck);
    }
    return written;
}

std::vector<fs::path> FilesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    Logger::SetMinimumLevel(LogLevel::Warning);
    const std::uint64_t mebibytes = Bench::MebibytesToUse(argc, argv, "VERIFY_INSTALL_BENCH_MIB", 4096);
    const fs::path scratch = Bench::ScratchDirectory();
    const fs::path content = scratch / "content";
    const fs::path client = scratch / "client";
    const fs::path verify = scratch / "verify";

    MakeContent(content, mebibytes * MiB);
    Testing::ReleaseOptions options;
    options.Version = 3;
    options.BuildId = "bench";
    options.FullArchives = false;
    const ChunkManifest manifest =
        Testing::ReleasePublisher(scratch / "site" / "_game").Publish(content, options).Manifest;
    fs::rename(content, client);
    const std::vector<fs::path> files = FilesUnder(client);
    std::uint64_t installBytes = 0;
    for (const fs::path& file : files) {
        installBytes += fs::file_size(file);
    }
    fmt::print("install: {} files, {:.0f} MiB ({} regular, {} archives)\n", files.size(),
               double(installBytes) / MiB, Json::Items(manifest.files).size(),
               Json::Items(manifest.pckContainers).size());

    GameUpdateServiceOptions engineOptions;
    engineOptions.GameDirectory = client;
    engineOptions.VerifyDirectory = verify;
    ThreadPool payloadFetchPool(GameUpdateService::PayloadFetchParallelism);
    GameUpdateService engine(
        nullptr, std::make_shared<HashService>(),
        std::make_shared<PckPatchService>(std::make_shared<Pck::PckArchiveService>(), IClock::System()), {},
        nullptr, IClock::System(), payloadFetchPool, engineOptions);
    const auto verifyAll = [&] {
        if (!engine.VerifyAgainstManifest(manifest, nullptr, {}).empty()) {
            throw std::runtime_error("the unchanged install did not verify clean");
        }
    };

    Bench::Side ours{verifyAll, [&] { fs::remove_all(verify); }, files};
    // Four batches per processor: every core gets work, a core that drew the large files does not
    // hold up the rest, and few enough processes start that their start-up costs little.
    const std::size_t batch =
        std::max<std::size_t>(1, files.size() / (4 * std::max(1u, std::thread::hardware_concurrency())));
    Bench::Side baseline{
        Bench::Command(fmt::format("find '{}' -type f -print0 | xargs -0 -P$(nproc) -n {} openssl dgst "
                                   "-sha256 > /dev/null",
                                   client.string(), batch)),
        {},
        files};
    Bench::PairOptions pairs;
    pairs.Cold = true;
    Bench::RunPairs("verify_cold", ours, baseline, pairs);

    // The last cold run left the cache and the archive marks: the next run reads almost nothing.
    const std::uint64_t before = Bench::BytesReadByProcess();
    verifyAll();
    const std::uint64_t read = Bench::BytesReadByProcess() - before;
    fmt::print("ratio verify_warm_bytes {:.6f} {} bytes read of {} bytes installed\n",
               double(read) / double(installBytes), read, installBytes);
    return 0;
}
