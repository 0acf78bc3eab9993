// Installing a published archive into an empty folder, against fetching its payloads with curl.
//   bench_container_install [MiB] [inner files]   (2048 MiB and 20,000 files by default; or
//                                                 CONTAINER_BENCH_MIB and CONTAINER_BENCH_FILES)
// The test release publisher publishes one archive of that many inner files (half text-like,
// half noise) without a prebuilt copy; nginx serves it over HTTPS on loopback with a worker per
// core. Ours: the container install of a full-rebuild plan, which fetches, decodes and checks
// every payload and writes the archive. Baseline: `curl --parallel --parallel-max 64` fetching
// the same payload URLs (a `--config` list) into files. Then the peak memory of one more install.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "QuendaLauncher/Services/Http/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/DownloadService.h"
#include "QuendaLauncher/Services/Http/TarneskOrigin.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Services/Update/HashService.h"
#include "QuendaLauncher/Services/Update/PckContainerInstall.h"
#include "QuendaLauncher/Utils/Logger.h"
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
    Logger::SetMinimumLevel(LogLevel::Warning);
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
    Testing::NginxServer nginx(scratch / "nginx", pki, {scratch / "site"},
                               static_cast<int>(std::thread::hardware_concurrency()));
    const std::string game = fmt::format("https://localhost:{}/_game", nginx.Port(0));

    OriginState::Settings settings;
    OriginState origin(settings);
    CurlHandlerOptions curl;
    curl.ExtraCaFile = pki.CaCertificate;
    DownloadServiceOptions downloadOptions;
    downloadOptions.Connection = std::make_shared<CurlHttpHandler>(curl);
    downloadOptions.Origin = &origin;
    GameUpdateServiceOptions engineOptions;
    engineOptions.GameDirectory = client;
    engineOptions.VerifyDirectory = scratch / "verify";
    GameUpdateService engine(std::make_shared<DownloadService>(downloadOptions),
                             std::make_shared<HashService>(),
                             std::make_shared<PckPatchService>(std::make_shared<Pck::PckArchiveService>()),
                             {}, nullptr, engineOptions);
    engine.InitializeUpdateSources({game});

    PckRepairPlan plan;
    plan.Container = container;
    plan.Upserts.assign(container.Files().begin(), container.Files().end());
    plan.RequiresFullRebuild = true;
    const auto install = [&] { PckContainerInstall(engine).InstallPckContainer(plan, {}, nullptr); };
    const auto emptyClient = [&] { fs::remove_all(client); };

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
    Bench::Side ours{install, emptyClient, {}};
    Bench::Side baseline{Bench::Command(fmt::format(
                             "curl --no-progress-meter --fail --parallel --parallel-max 64 --cacert '{}' "
                             "--config '{}'",
                             pki.CaCertificate.string(), list.string())),
                         [&] {
                             fs::remove_all(fetched);
                             fs::create_directories(fetched);
                         },
                         {}};
    Bench::RunPairs("container_install", ours, baseline);

    emptyClient();
    // The timed installs left freed memory with the allocator: hand it back, so that the peak
    // below is the install's own.
    ::malloc_trim(0);
    Bench::ResetPeakResident();
    const double before = Bench::ResidentMebibytes();
    install();
    fmt::print("container_install peak memory {:.0f} MiB (resident before the install {:.0f} MiB)\n",
               Bench::PeakResidentMebibytes(), before);
    // Untimed: the installed archive holds every inner file of the release exactly.
    if (!engine.VerifyAgainstManifest(release.Manifest, nullptr, {}).empty()) {
        throw std::runtime_error("the installed archive differs from the release");
    }
    fmt::print("installed archive: {:.0f} MiB, verified against the release\n",
               double(fs::file_size(client / ArchivePath)) / MiB);
    return 0;
}
