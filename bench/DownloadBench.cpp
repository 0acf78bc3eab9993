// A 1 GiB file fetched over HTTPS from a local nginx, in one stream and in parallel segments,
// against curl writing the same URL to a file with -o. Every run writes the whole file to disk.
#include <fmt/format.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "BenchSupport.h"
#include "QuendaLauncher/Services/Http/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/DownloadService.h"
#include "QuendaLauncher/Services/Http/TarneskOrigin.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "fixtures/NginxServer.h"
#include "fixtures/TestPki.h"

using namespace QuendaLauncher;

namespace {

constexpr std::int64_t kSize = 1024LL * 1024 * 1024;

void WriteContent(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1024 * 1024 / 8);
    std::mt19937_64 random(11);
    for (std::int64_t written = 0; written < kSize; written += 1024 * 1024) {
        for (auto& word : block) {
            word = random();
        }
        out.write(reinterpret_cast<const char*>(block.data()), 1024 * 1024);
    }
}

void CheckSize(const std::filesystem::path& path) {
    if (static_cast<std::int64_t>(std::filesystem::file_size(path)) != kSize) {
        throw std::runtime_error("incomplete download: " + path.string());
    }
}

}  // namespace

int main() {
    Logger::SetMinimumLevel(LogLevel::Warning);
    if (!Testing::NginxServer::Available()) {
        fmt::print("nginx is not installed; no download benchmark\n");
        return 1;
    }
    const auto scratch = Bench::ScratchDirectory();
    const auto pki = Testing::TestPki::Create(scratch / "pki", {"localhost"});
    WriteContent(scratch / "site" / "big.bin");
    Testing::NginxServer nginx(scratch, pki, {scratch / "site"});
    const std::string url = fmt::format("https://localhost:{}/big.bin", nginx.Port(0));

    CurlHandlerOptions curl;
    curl.ExtraCaFile = pki.CaCertificate;
    OriginState::Settings settings;
    OriginState origin(settings);
    DownloadServiceOptions options;
    options.Connection = std::make_shared<CurlHttpHandler>(curl);
    options.Origin = &origin;
    DownloadService service(options);

    const auto ours = scratch / "ours.bin";
    const auto theirs = scratch / "curl.bin";
    const double baseline = Bench::TimeCommand(fmt::format("curl -s -S --fail --cacert '{}' -o '{}' '{}'",
                                                           pki.CaCertificate.string(), theirs.string(), url));
    CheckSize(theirs);
    const double single = Bench::TimeBest([&] { service.DownloadFile(url, ours, nullptr, {}, false); });
    CheckSize(ours);
    Bench::PrintRatio("single", single, baseline);
    std::filesystem::remove(ours);
    const double segmented = Bench::TimeBest([&] {
        if (!service.TryDownloadFileInParallel(url, ours, kSize, 8, nullptr, {})) {
            throw std::runtime_error("the parallel download did not complete");
        }
    });
    CheckSize(ours);
    Bench::PrintRatio("segmented", segmented, baseline);
    return 0;
}
