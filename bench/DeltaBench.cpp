// Updating an installed release to the next one by its delta release, against fetching just the
// changed objects with curl.
//   bench_delta [MiB]   (2048 MiB by default; or DELTA_BENCH_MIB)
// Release N: 100 regular files (40% of the bytes) and 4 archives of many inner files (60%), half
// text-like and half noise. Release N+1 changes every 20th regular file and every 20th inner file
// of every archive (about 5% of the bytes) and is published as a delta from N by the test release
// publisher; nginx serves both over HTTPS on loopback with a worker per core. Ours: the engine's
// update entry with the delta, from release N installed with the hash cache its last check left
// (a fresh engine each run). Baseline: `curl --parallel --parallel-max 64` fetching the changed
// objects' URLs (a `--config` list) into files. Prints the bytes the engine downloaded against
// the changed bytes, and the times.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Quenda.Data.Pck/PckArchiveService.h"
#include "Quenda.Data.Pck/PckFormat.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Platform/ProcessMemory.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadFetch.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TestPki.h"

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace QuendaLauncher;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr int RegularFiles = 100;
constexpr int Archives = 4;
// Every ChangeEvery-th regular file and inner file differs in release N+1.
constexpr std::uint64_t ChangeEvery = 20;

// The content of one file: the same for both releases unless it changed, half text-like.
Pck::Bytes ContentOf(std::uint64_t id, std::size_t size, bool changed) {
    Bench::Random random{0x9E3779B97F4A7C15ull * (id + 1) + (changed ? 0x5851F42D4C957F2Dull : 0)};
    return id % 2 == 0 ? Bench::Incompressible(size, random) : Bench::Compressible(size, random);
}

// Writes release 1 or 2 of the content into the folder.
void MakeContent(const fs::path& content, std::uint64_t bytes, int release) {
    Bench::Random sizes{0x2545F4914F6CDD1Dull};
    const std::uint64_t regularAverage = bytes * 4 / 10 / RegularFiles;
    for (int i = 0; i < RegularFiles; ++i) {
        const std::size_t size = regularAverage / 2 + sizes.Next() % regularAverage;
        const bool changed = release == 2 && i % ChangeEvery == 7;
        const Pck::Bytes data = ContentOf(static_cast<std::uint64_t>(i), size, changed);
        const fs::path path = content / fmt::format("bin/part{:02}/file{:03}.dat", i % 10, i);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::uint64_t archiveBytes = bytes * 6 / 10 / Archives;
    const std::uint64_t innerAverage = std::max<std::uint64_t>(16 << 10, bytes / 8192);
    const std::uint64_t innerFiles = std::max<std::uint64_t>(ChangeEvery, archiveBytes / innerAverage);
    for (int archive = 0; archive < Archives; ++archive) {
        std::vector<Pck::PckWriter::RewriteEntryPlan> plans;
        std::vector<Pck::PckWriter::ValidationExpectation> presence;
        for (std::uint64_t i = 0; i < innerFiles; ++i) {
            const std::size_t size = innerAverage / 2 + sizes.Next() % innerAverage;
            const bool changed = release == 2 && i % ChangeEvery == 3;
            const std::uint64_t id = 1'000'000ull * (archive + 1) + i;
            auto data = std::make_shared<const Pck::Bytes>(ContentOf(id, size, changed));
            const std::string path = fmt::format("group{:02}\\entry{:06}.dat", i % 50, i);
            plans.push_back({path, std::nullopt, data});
            presence.push_back({path, nullptr, true});
        }
        const fs::path pck = content / fmt::format("data/archive{}.pck", archive);
        fs::create_directories(pck.parent_path());
        Pck::PckWriter::WriteArchive(pck, nullptr, plans, Pck::PckWriter::GetKeys(0), Pck::Version,
                                     Pck::DefaultDescription, false, std::nullopt, presence);
    }
}

// Makes a content folder in a child process, so that its files never count in ours' memory.
void MakeContentApart(const fs::path& content, std::uint64_t bytes, int release) {
    std::fflush(stdout);
    const pid_t maker = ::fork();
    if (maker == 0) {
        MakeContent(content, bytes, release);
        std::_Exit(0);
    }
    int status = 0;
    if (maker < 0 || ::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the content could not be made");
    }
}

// Counts the bytes of every answer body the engine receives.
class CountingDownloads final : public IDownloadService {
public:
    explicit CountingDownloads(std::shared_ptr<IDownloadService> inner) : inner_(std::move(inner)) {}

    std::string DownloadText(const std::string& url, std::stop_token token) override {
        std::string text = inner_->DownloadText(url, std::move(token));
        bytes_ += static_cast<std::int64_t>(text.size());
        return text;
    }
    std::vector<std::uint8_t> DownloadBytes(const std::string& url, IProgress<DownloadProgress>* progress,
                                            std::stop_token token) override {
        return DownloadBytesAsTheyArrive(url, progress, {}, std::move(token));
    }
    std::vector<std::uint8_t> DownloadBytesAsTheyArrive(const std::string& url,
                                                        IProgress<DownloadProgress>* progress,
                                                        const BodyPieceSink& pieces,
                                                        std::stop_token token) override {
        std::vector<std::uint8_t> body =
            inner_->DownloadBytesAsTheyArrive(url, progress, pieces, std::move(token));
        bytes_ += static_cast<std::int64_t>(body.size());
        return body;
    }
    void DownloadFile(const std::string& url, const fs::path& destination,
                      IProgress<DownloadProgress>* progress, std::stop_token token, bool resume) override {
        const std::int64_t before = resume && fs::exists(destination) ? fs::file_size(destination) : 0;
        inner_->DownloadFile(url, destination, progress, std::move(token), resume);
        bytes_ += static_cast<std::int64_t>(fs::file_size(destination)) - before;
    }
    bool TryDownloadFileInParallel(const std::string& url, const fs::path& destination,
                                   std::int64_t totalSize, int segmentCount,
                                   IProgress<DownloadProgress>* progress, std::stop_token token) override {
        const bool done = inner_->TryDownloadFileInParallel(url, destination, totalSize, segmentCount,
                                                            progress, std::move(token));
        bytes_ += done ? totalSize : 0;
        return done;
    }
    std::string DownloadStringCached(const std::string& url, const fs::path& cachePath,
                                     std::stop_token token) override {
        std::string text = inner_->DownloadStringCached(url, cachePath, std::move(token));
        bytes_ += static_cast<std::int64_t>(text.size());
        return text;
    }

    std::int64_t Bytes() const { return bytes_; }
    void Reset() { bytes_ = 0; }

private:
    std::shared_ptr<IDownloadService> inner_;
    std::atomic<std::int64_t> bytes_ = 0;
};

bool SameFile(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) {
        return false;
    }
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
            return false;
        }
    }
    return true;
}

// Every regular file of the expected content byte for byte, every archive by its inner files.
void CheckInstalled(const fs::path& client, const fs::path& expected) {
    Pck::PckArchiveService archives;
    for (const auto& entry : fs::recursive_directory_iterator(expected)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const fs::path installed = client / entry.path().lexically_relative(expected);
        if (entry.path().extension() != ".pck") {
            if (!SameFile(installed, entry.path())) {
                throw std::runtime_error("the update left a wrong file: " + installed.string());
            }
            continue;
        }
        Pck::PckMutableArchive want = archives.OpenArchive(entry.path(), {});
        Pck::PckMutableArchive have = archives.OpenArchive(installed, {});
        const auto rows = archives.GetFileList(want);
        if (rows.size() != archives.GetFileList(have).size()) {
            throw std::runtime_error("the update left a wrong archive: " + installed.string());
        }
        for (const auto& row : rows) {
            if (archives.ReadFile(want, row.Path, {}) != archives.ReadFile(have, row.Path, {})) {
                throw std::runtime_error("the update left a wrong inner file: " + row.Path);
            }
        }
        want.Dispose();
        have.Dispose();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Set up as the launcher's process is.
    Platform::LimitAllocatorHeaps();
    Logger::SetMinimumLevel(LogLevel::Warning);
    if (!Testing::NginxServer::Available()) {
        fmt::print("nginx is not installed; no delta benchmark\n");
        return 1;
    }
    const std::uint64_t mebibytes = Bench::MebibytesToUse(argc, argv, "DELTA_BENCH_MIB", 2048);
    const fs::path scratch = Bench::ScratchDirectory();
    const fs::path v1 = scratch / "v1";
    const fs::path v2 = scratch / "v2";
    const fs::path client = scratch / "client";
    const fs::path fetched = scratch / "curl";
    MakeContentApart(v1, mebibytes * MiB, 1);
    MakeContentApart(v2, mebibytes * MiB, 2);

    Testing::ReleasePublisher publisher(scratch / "site" / "_game");
    Testing::ReleaseOptions options;
    options.Version = 1;
    options.BuildId = "n";
    options.FullArchives = false;
    const Testing::PublishedRelease release = publisher.Publish(v1, options);
    options.Version = 2;
    options.BuildId = "n1";
    options.DeltaFrom = 1;
    const ChunkManifest delta = publisher.Publish(v2, options).Manifest;

    // The changed bytes, and one URL per changed object as the update fetches them.
    const auto pki = Testing::TestPki::Create(scratch / "pki", {"localhost"});
    Testing::NginxServer nginx(scratch / "nginx", pki, {scratch / "site"},
                               static_cast<int>(std::thread::hardware_concurrency()));
    const std::string game = fmt::format("https://localhost:{}/_game", nginx.Port(0));
    std::int64_t changedBytes = 0;
    std::set<std::string> objects;
    for (const FileEntry& file : Json::Items(delta.files)) {
        changedBytes += file.size;
        objects.insert(file.ObjectPath());
    }
    std::size_t changedInner = 0;
    for (const PckContainerEntry& container : Json::Items(delta.pckContainers)) {
        for (const PckInnerFileEntry& file : container.Files()) {
            changedBytes += file.size;
            ++changedInner;
            objects.insert(CreatePckPayloadRequest(container, file, 0).SourcePath);
        }
    }
    const fs::path list = scratch / "changed.curl";
    {
        std::ofstream out(list);
        std::size_t index = 0;
        for (const std::string& object : objects) {
            out << fmt::format("url = \"{}/{}\"\noutput = \"{}/{}\"\n", game, object, fetched.string(),
                               ++index);
        }
    }
    fmt::print(
        "release N: {:.0f} MiB, {} regular files, {} archives; delta: {} regular files, {} inner files, "
        "{:.1f} MiB changed ({:.1f}%)\n",
        double(release.ContentBytes) / MiB, Json::Items(release.Manifest.files).size(),
        Json::Items(release.Manifest.pckContainers).size(), Json::Items(delta.files).size(), changedInner,
        double(changedBytes) / MiB, 100.0 * double(changedBytes) / double(release.ContentBytes));

    TimerQueue timers(IClock::System());
    OriginState::Settings settings;
    OriginState origin(IClock::System(), timers, settings);
    CurlHandlerOptions curl;
    curl.ExtraCaFile = pki.CaCertificate;
    DownloadServiceOptions downloadOptions;
    downloadOptions.Connection = std::make_shared<CurlHttpHandler>(curl);
    downloadOptions.Origin = &origin;
    const auto downloads = std::make_shared<CountingDownloads>(
        std::make_shared<DownloadService>(IClock::System(), timers, downloadOptions));
    GameUpdateServiceOptions engineOptions;
    engineOptions.GameDirectory = client;
    engineOptions.VerifyDirectory = scratch / "verify";
    // The launcher's one engine keeps its payload fetch pool for the process; the fresh engine of
    // each run shares one likewise, so that only the first run makes its threads.
    ThreadPool payloadFetchPool(GameUpdateService::PayloadFetchParallelism);

    // Release N installed as a player has it, with the hash cache that the check ending its
    // install left, and a new engine that has seen nothing of it.
    std::unique_ptr<GameUpdateService> engine;
    const auto newEngine = [&] {
        engine.reset();
        engine = std::make_unique<GameUpdateService>(
            downloads, std::make_shared<HashService>(),
            std::make_shared<PckPatchService>(std::make_shared<Pck::PckArchiveService>(), IClock::System()),
            Pck::PckContentKeyProvider{}, nullptr, IClock::System(), payloadFetchPool, engineOptions);
        engine->InitializeUpdateSources({game});
    };
    const auto installReleaseN = [&] {
        engine.reset();
        // The copy is made beside the last run's folder, and that folder is deleted only then, as
        // the baseline's last files are just before its run: on a virtual machine, memory that
        // lay free for a while costs more to touch again than memory just freed, and the two
        // sides should start alike.
        const fs::path copy = scratch / "client.next";
        fs::remove_all(copy);
        fs::copy(v1, copy, fs::copy_options::recursive);
        fs::remove_all(client);
        fs::rename(copy, client);
        fs::remove_all(scratch / "verify");
        std::ofstream(client / "game.manifest") << R"({"version":1,"buildId":"n"})";
        newEngine();
        if (!engine->VerifyAgainstManifest(release.Manifest, nullptr, {}).empty()) {
            throw std::runtime_error("the copy of release N does not match it");
        }
        newEngine();
        downloads->Reset();
        // A player's release N was written out long ago: the update's own syncs do not pay for
        // writing out the copy just made.
        ::sync();
    };
    const auto update = [&] {
        if (!engine->SyncToManifest(delta, {.RemoveObsoleteEntries = true}, nullptr, {})) {
            throw std::runtime_error("the update failed: " + engine->LastError().value_or("?"));
        }
    };
    Bench::Side ours{update, installReleaseN, {}};
    const std::string_view parallelCurl = "curl --parallel --parallel-max 64";
    fmt::print(
        "ours: the update from release N, its hash cache left by a check; baseline: {} fetching the {} "
        "changed objects from the same nginx over HTTPS into files\n",
        parallelCurl, objects.size());
    Bench::Side baseline{
        Bench::Command(fmt::format("{} --no-progress-meter --fail --cacert '{}' --config '{}'", parallelCurl,
                                   pki.CaCertificate.string(), list.string())),
        [&] {
            fs::remove_all(fetched);
            fs::create_directories(fetched);
        },
        {}};
    const Bench::PairTimes times = Bench::RunPairs("delta_time", ours, baseline);
    (void)times;

    // The last run's transfers, and (untimed) the client folder is release N+1 exactly.
    const std::int64_t downloaded = downloads->Bytes();
    std::int64_t curlBytes = 0;
    for (const auto& entry : fs::directory_iterator(fetched)) {
        curlBytes += static_cast<std::int64_t>(entry.file_size());
    }
    fmt::print(
        "ratio delta_bytes {:.3f} {:.1f}MiB {:.1f}MiB (downloaded by the update / changed bytes; the "
        "changed objects as stored: {:.1f} MiB)\n",
        double(downloaded) / double(changedBytes), double(downloaded) / MiB, double(changedBytes) / MiB,
        double(curlBytes) / MiB);
    CheckInstalled(client, v2);
    fmt::print("updated client folder checked against release N+1\n");
    return 0;
}
