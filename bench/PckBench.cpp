// Saving a game-like archive the way updates do, against pigz on the same content in the same
// run.
//   bench_pck [MiB]       (or PCK_BENCH_MIB; 2048 by default, about 40,000 entries)
// Content: files on disk of 4 KiB to 128 KiB with a few of 256 KiB to 2 MiB, about 60% of them
// text-like and model-like data that compresses, 40% noise like already-compressed textures and
// sounds. "write" is the streamed save of an update that replaces every entry of an archive
// holding this content: the archive opened, every entry's file read by the content provider,
// compressed, written into a new archive beside it and checked, durably (on the disk before it
// replaces the live files); against `pigz -1 -p<processors>` compressing the concatenated content
// followed by `sync` of its output. It prints the peak memory of the save, and the memory a save
// takes per entry of an archive of 170,000 tiny entries.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckArchiveService.h"

using namespace Quenda::Data::Pck;

namespace {

// The whole content of a file, read as an update's content provider reads an inner file.
Bytes ReadWhole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        throw std::runtime_error("cannot read " + path.string());
    }
    Bytes content(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("short read of " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return content;
}

// What the process holds now: the high-water mark, reset to it.
double ResidentNow() {
    Bench::ResetPeakResident();
    return Bench::PeakResidentMebibytes();
}

void RemoveArchive(const std::filesystem::path& pck) {
    std::filesystem::remove(pck);
    std::filesystem::remove(PckPathUtils::GetPkxPath(pck));
}

// Bytes of memory per entry that a full save of an archive of `count` tiny entries takes beyond
// the opened archive, every entry modified.
double SaveMemoryPerEntry(const std::filesystem::path& folder, std::size_t count) {
    PckArchiveService service;
    const auto pck = folder / "many.pck";
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(fmt::format("data\\objects\\group{:03}\\object{:06}.dat", i % 997, i));
    }
    const PckContentProvider tiny = [](const std::string& path, std::stop_token) -> std::optional<Bytes> {
        return Bytes(path.begin(), path.end());
    };
    {
        PckMutableArchive archive = service.CreateArchive(pck, std::nullopt, {});
        service.StreamSaveArchive(archive, paths, tiny, std::nullopt, {}, {});
    }
    PckMutableArchive archive = service.OpenArchive(pck, {});
    ::malloc_trim(0);
    const double before = ResidentNow();
    service.StreamSaveArchive(archive, paths, tiny, folder / "many-out.pck", {}, {});
    const double rise = Bench::PeakResidentMebibytes() - before;
    RemoveArchive(pck);
    RemoveArchive(folder / "many-out.pck");
    return rise * 1024 * 1024 / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mebibytes = Bench::MebibytesToUse(argc, argv, "PCK_BENCH_MIB", 2048);
    const std::uint64_t total = mebibytes << 20;
    const auto scratch = Bench::ScratchDirectory();

    // The content: one file per entry, and all of it concatenated for pigz.
    const auto files = scratch / "content";
    std::filesystem::create_directories(files / "models");
    std::filesystem::create_directories(files / "textures");
    Bench::Random random{0x9E3779B97F4A7C15ull};
    std::vector<std::string> paths;
    const auto concatenated = scratch / "content.bin";
    {
        std::ofstream out(concatenated, std::ios::binary);
        std::uint64_t made = 0;
        for (int i = 0; made < total; ++i) {
            // Mostly 4 KiB .. 128 KiB, smaller ones as often as larger; one in seventy 256 KiB .. 2 MiB.
            const std::uint64_t drawn = random.Next() % 70 == 0
                                            ? std::size_t{256 << 10} << (random.Next() % 4)
                                            : std::size_t{4096} << (random.Next() % 6);
            const std::size_t size = std::min<std::uint64_t>(total - made, drawn | (random.Next() % 4096));
            const bool compressible = random.Next() % 10 < 6;
            const Bytes content =
                compressible ? Bench::Compressible(size, random) : Bench::Incompressible(size, random);
            const std::string folder = compressible ? "models" : "textures";
            const std::string name = fmt::format("{:05}.{}", i, compressible ? "ecm" : "dds");
            std::ofstream(files / folder / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
            out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
            paths.push_back(folder + "\\" + name);
            made += size;
        }
    }
    fmt::print("content: {} entries, {} MiB, in one file each\n", paths.size(), mebibytes);

    // The provider of an update: each inner path's file, read when the save asks for it.
    const PckContentProvider provider = [&](const std::string& path,
                                            std::stop_token) -> std::optional<Bytes> {
        std::string relative = path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        return ReadWhole(files / relative);
    };
    // The archive the update rewrites holds the same paths.
    PckArchiveService service;
    const auto source = scratch / "game.pck";
    {
        PckMutableArchive archive = service.CreateArchive(source, std::nullopt, {});
        service.StreamSaveArchive(archive, paths, provider, std::nullopt, {}, {});
    }

    const auto pck = scratch / "bench.pck";
    const auto gz = scratch / "content.gz";
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // The memory a save adds to the process at its peak; freed memory goes back to the system
    // before each save so that the starting point is what the process really holds.
    double startResident = 0;
    double peakRise = 0;
    Bench::Side ours{[&] {
                         PckMutableArchive archive = service.OpenArchive(source, {});
                         service.StreamSaveArchive(archive, paths, provider, pck, {}, {});
                         peakRise = std::max(peakRise, Bench::PeakResidentMebibytes() - startResident);
                     },
                     [&] {
                         RemoveArchive(pck);
                         ::malloc_trim(0);
                         startResident = ResidentNow();
                     },
                     {source}};
    std::vector<std::filesystem::path> contentFiles;
    for (const auto& path : paths) {
        std::string relative = path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        contentFiles.push_back(files / relative);
    }
    ours.Files.insert(ours.Files.end(), contentFiles.begin(), contentFiles.end());
    const Bench::Side pigz{Bench::Command(fmt::format("pigz -1 -p{} -c '{}' > '{}' && sync '{}'", processors,
                                                      concatenated.string(), gz.string(), gz.string())),
                           [&] { std::filesystem::remove(gz); },
                           {concatenated}};
    Bench::RunPairs("write", ours, pigz);
    fmt::print("archive: {} bytes, gzip: {} bytes\n", std::filesystem::file_size(pck),
               std::filesystem::file_size(gz));
    fmt::print(
        "write peak memory: {:.0f} MiB above the process before the save, for {} MiB of content in {} "
        "entries\n",
        peakRise, mebibytes, paths.size());
    constexpr std::size_t kManyEntries = 170000;
    fmt::print(
        "write memory per entry: {:.0f} bytes (a save of {} tiny entries, beyond the opened archive)\n",
        SaveMemoryPerEntry(scratch, kManyEntries), kManyEntries);
    return 0;
}
