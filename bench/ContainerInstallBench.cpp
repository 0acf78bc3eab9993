// Installing a published archive into an empty folder, against fetching its payloads with curl.
//   bench_container_install [MiB] [inner files]   (2048 MiB and 20,000 files by default; or
//                                                 CONTAINER_BENCH_MIB and CONTAINER_BENCH_FILES)
// The test release publisher publishes one archive of that many inner files (half text-like,
// half noise) without a prebuilt copy; nginx serves it over HTTPS on loopback with a worker per
// core, each connection serving every request of a run. Ours: the container install of a
// full-rebuild plan, which fetches, decodes and checks every payload and writes the archive.
// Baseline: `curl --parallel --parallel-max 64` fetching the same payload URLs (a `--config`
// list) into files. Before them, the peak memory of one install in a process of its own.
// The log runs at the launcher's level. An install returns once its archive is live; the digests
// of its closing log line are taken after that, so before each run of either side the last
// install's closing line is awaited and written pages go to the disk, so that no run pays for
// the one before it.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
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
constexpr const char* ArchivePath = "data/bench.pck";

// Writes the content folder's one archive: `files` inner files of about bytes/files each.
void MakeContent(const fs::path& content, std::uint64_t bytes, std::uint64_t files) {
    Bench::Random random{0x2545F4914F6CDD1Dull};
    const std::uint64_t average = std::max<std::uint64_t>(1, bytes / files);
    std::vector<Pck::PckWriter::RewriteEntryPlan> plans;
    std::vector<Pck::PckWriter::ValidationExpectation> presence;
    for (std::uint64_t i = 0; i < files; ++i) {
        const std::size_t size = average / 2 + random.Next() % average;
        auto data = std::make_shared<const Pck::Bytes>(i % 2 == 0 ? Bench::Incompressible(size, random)
                                                                  : Bench::Compressible(size, random));
        const std::string path = fmt::format("group{:03}\\entry{:06}.dat", i % 100, i);
        plans.push_back({path, std::nullopt, data});
        presence.push_back({path, nullptr, true});
    }
    const fs::path pck = content / ArchivePath;
    fs::create_directories(pck.parent_path());
    Pck::PckWriter::WriteArchive(pck, nullptr, plans, Pck::PckWriter::GetKeys(0), Pck::Version,
                                 Pck::DefaultDescription, false, std::nullopt, presence);
}

}  // namespace

int main(int argc, char** argv) {
    // Set up as the launcher's process is.
    Platform::LimitAllocatorHeaps();
    Logger::SetMinimumLevel(LogLevel::Info);
    if (!Testing::NginxServer::Available()) {
        fmt::print("nginx is not installed; no container install benchmark\n");
        return 1;
    }
    const std::uint64_t mebibytes = Bench::MebibytesToUse(argc, argv, "CONTAINER_BENCH_MIB", 2048);
    const char* filesVariable = std::getenv("CONTAINER_BENCH_FILES");
    const std::uint64_t files = argc > 2        ? std::stoull(argv[2])
                                : filesVariable ? std::stoull(filesVariable)
                                                : 20'000;
    const fs::path scratch = Bench::ScratchDirectory();
    const fs::path content = scratch / "content";
    const fs::path client = scratch / "client";
    const fs::path fetched = scratch / "curl";

    // The content is made in a child process, so that its inner files never count in the
    // memory of ours.
    std::fflush(stdout);
    const pid_t maker = ::fork();
    if (maker == 0) {
        MakeContent(content, mebibytes * MiB, files);
        std::_Exit(0);
    }
    int status = 0;
    if (maker < 0 || ::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the content could not be made");
    }
    const std::uint64_t archiveBytes = fs::file_size(content / ArchivePath);
    Testing::ReleaseOptions options;
    options.Version = 1;
    options.BuildId = "bench";
    options.FullArchives = false;
    const Testing::PublishedRelease release =
        Testing::ReleasePublisher(scratch / "site" / "_game").Publish(content, options);
    fs::remove_all(content);
    const PckContainerEntry container = Json::Items(release.Manifest.pckContainers)[0];
    fmt::print("archive: {} inner files, {:.0f} MiB; payloads {:.0f} MiB\n", container.Files().size(),
               double(archiveBytes) / MiB, double(release.StoredBytes) / MiB);

    const auto pki = Testing::TestPki::Create(scratch / "pki", {"localhost"});
    // Connections serve every request of a run: curl's HTTP/2 client fails a run now and then
    // ("Error in the HTTP2 framing layer") when nginx closes its connection after its default of
    // 1,000 requests in the middle of a parallel transfer.
    Testing::NginxServer nginx(scratch / "nginx", pki, {scratch / "site"},
                               static_cast<int>(std::thread::hardware_concurrency()), 1'000'000);
    const std::string game = fmt::format("https://localhost:{}/_game", nginx.Port(0));

    // Everything an install needs, made afresh where it runs.
    struct Installer {
        TimerQueue Timers{IClock::System()};
        OriginState::Settings Settings;
        OriginState Origin{IClock::System(), Timers, Settings};
        ThreadPool PayloadFetchPool{GameUpdateService::PayloadFetchParallelism};
        std::unique_ptr<GameUpdateService> Engine;
        PckRepairPlan Plan;

        Installer(const fs::path& client, const fs::path& scratch, const fs::path& ca,
                  const std::string& game, const PckContainerEntry& container) {
            CurlHandlerOptions curl;
            curl.ExtraCaFile = ca;
            DownloadServiceOptions downloadOptions;
            downloadOptions.Connection = std::make_shared<CurlHttpHandler>(curl);
            downloadOptions.Origin = &Origin;
            GameUpdateServiceOptions engineOptions;
            engineOptions.GameDirectory = client;
            engineOptions.VerifyDirectory = scratch / "verify";
            // The archive service as the launcher makes it: full saves digest what they write.
            Pck::PckStreamSaveOptions writer;
            writer.DigestWrittenFiles = true;
            Engine = std::make_unique<GameUpdateService>(
                std::make_shared<DownloadService>(IClock::System(), Timers, downloadOptions),
                std::make_shared<HashService>(),
                std::make_shared<PckPatchService>(
                    std::make_shared<Pck::PckArchiveService>(Pck::PckContentKeyProvider{}, writer),
                    IClock::System()),
                Pck::PckContentKeyProvider{}, nullptr, IClock::System(), PayloadFetchPool, engineOptions);
            Engine->InitializeUpdateSources({game});
            Plan.Container = container;
            Plan.Upserts.assign(container.Files().begin(), container.Files().end());
            Plan.RequiresFullRebuild = true;
        }
        void Install() {
            PckContainerInstall(Engine->ContainerInstallContext()).InstallPckContainer(Plan, {}, nullptr);
        }
    };
    const auto emptyClient = [&] { fs::remove_all(client); };

    // The peak memory of one install, measured first, in a child process of its own: nothing
    // that the timed runs leave with the allocator counts in it. Then, untimed, the installed
    // archive must hold every inner file of the release exactly.
    std::fflush(stdout);
    const pid_t measured = ::fork();
    if (measured == 0) {
        int code = 0;
        try {
            Installer installer(client, scratch, pki.CaCertificate, game, container);
            ::malloc_trim(0);
            Bench::ResetPeakResident();
            const double before = Bench::ResidentMebibytes();
            installer.Install();
            fmt::print("container_install peak memory {:.0f} MiB (resident before the install {:.0f} MiB)\n",
                       Bench::PeakResidentMebibytes(), before);
            if (!installer.Engine->VerifyAgainstManifest(release.Manifest, nullptr, {}).empty()) {
                throw std::runtime_error("the installed archive differs from the release");
            }
            fmt::print("installed archive: {:.0f} MiB, verified against the release\n",
                       double(fs::file_size(client / ArchivePath)) / MiB);
        } catch (const std::exception& error) {
            fmt::print("the measured install failed: {}\n", error.what());
            code = 1;
        }
        std::fflush(stdout);
        std::_Exit(code);
    }
    if (measured < 0 || ::waitpid(measured, &status, 0) != measured || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measured install failed");
    }
    emptyClient();

    // Closing lines of the timed installs, which come after each install returns.
    std::mutex linesMutex;
    std::condition_variable linesChanged;
    int installs = 0;
    int closingLines = 0;
    Logger::EntryWritten().Connect([&](const std::string& line, LogLevel) {
        if (line.starts_with("PCK write complete: ")) {
            std::lock_guard lock(linesMutex);
            ++closingLines;
            linesChanged.notify_all();
        }
    });
    const auto settle = [&] {
        std::unique_lock lock(linesMutex);
        if (!linesChanged.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return closingLines >= installs; })) {
            throw std::runtime_error("an install's closing line did not come");
        }
        lock.unlock();
        ::sync();
    };

    Installer installer(client, scratch, pki.CaCertificate, game, container);
    const auto install = [&] {
        installer.Install();
        std::lock_guard lock(linesMutex);
        ++installs;
    };

    // One URL and output per payload, each distinct payload once, as the install fetches them.
    const fs::path list = scratch / "payloads.curl";
    {
        std::ofstream out(list);
        std::set<std::string> seen;
        for (const PckInnerFileEntry& file : container.Files()) {
            const std::string source = CreatePckPayloadRequest(container, file, 0).SourcePath;
            if (seen.insert(source).second) {
                out << fmt::format("url = \"{}/{}\"\noutput = \"{}/{}\"\n", game, source, fetched.string(),
                                   seen.size());
            }
        }
    }
    Bench::Side ours{install,
                     [&] {
                         emptyClient();
                         settle();
                     },
                     {}};
    Bench::Side baseline{Bench::Command(fmt::format(
                             "curl --no-progress-meter --fail --parallel --parallel-max 64 --cacert '{}' "
                             "--config '{}'",
                             pki.CaCertificate.string(), list.string())),
                         [&] {
                             fs::remove_all(fetched);
                             fs::create_directories(fetched);
                             settle();
                         },
                         {}};
    Bench::RunPairs("container_install", ours, baseline);
    return 0;
}
