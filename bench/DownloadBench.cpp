// A large file fetched over HTTPS from a local nginx (a worker per core), every run writing the
// whole file to disk:
//   single              one stream of ours against `curl -o`;
//   segmented           ours in 8 ranges against `curl --parallel` fetching the same 8 ranges,
//                       each on its own connection as ours does, into 8 files joined into one
//                       with `cat` (ours joins its parts too);
//   segmented-latency   the same two inside a network namespace whose loopback delays every
//                       packet by 10 ms (20 ms round trip); there the 8 segments must beat one
//                       stream of ours, which "segmented-vs-single-latency" shows. Without
//                       network namespaces or netem the case is skipped with a printed line.
//   bench_download [MiB]   (or DOWNLOAD_BENCH_MIB; 1024 by default)
// On a loopback link without latency one stream is not limited by its window, so segmenting
// shows its cost there and its purpose only with latency.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "BenchSupport.h"
#include "DelayedLink.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/NginxServer.h"
#include "fixtures/TestPki.h"

using namespace QuendaLauncher;

namespace {

constexpr int kSegments = 8;
// Each way; a round trip takes twice this.
constexpr std::chrono::milliseconds kDelay{10};
constexpr std::string_view kLatencyCase = "--latency-case";

void WriteContent(const std::filesystem::path& path, std::int64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1024 * 1024 / 8);
    std::mt19937_64 random(11);
    for (std::int64_t written = 0; written < size; written += 1024 * 1024) {
        for (auto& word : block) {
            word = random();
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  std::min<std::int64_t>(size - written, 1 << 20));
    }
}

void CheckSize(const std::filesystem::path& path, std::int64_t size) {
    if (static_cast<std::int64_t>(std::filesystem::file_size(path)) != size) {
        throw std::runtime_error("incomplete download: " + path.string());
    }
}

// An output folder emptied before every run.
std::function<void()> Fresh(const std::filesystem::path& folder) {
    return [folder] {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    };
}

// nginx serving the content (through a delayed link when one is given), our download service and
// the sides that fetch from it.
class Served {
public:
    Served(const std::filesystem::path& content, int workers, std::optional<std::size_t> linkWindow = {})
        : scratch_(Bench::ScratchDirectory()),
          content_(content),
          size_(static_cast<std::int64_t>(std::filesystem::file_size(content))),
          pki_(Testing::TestPki::Create(scratch_ / "pki", {"localhost"})),
          nginx_(scratch_, pki_, {content.parent_path()}, workers),
          origin_(IClock::System(), timers_, settings_) {
        if (linkWindow) {
            link_ = std::make_unique<Bench::DelayedLink>(nginx_.Port(0), kDelay, *linkWindow);
        }
        url_ = fmt::format("https://localhost:{}/{}", link_ ? link_->Port() : nginx_.Port(0),
                           content.filename().string());
        CurlHandlerOptions curl;
        curl.ExtraCaFile = pki_.CaCertificate;
        DownloadServiceOptions options;
        options.Connection = std::make_shared<CurlHttpHandler>(curl);
        options.Origin = &origin_;
        service_ = std::make_unique<DownloadService>(IClock::System(), timers_, options);
    }

    Bench::Side OursSingle() {
        const auto folder = scratch_ / "ours";
        return {[this, folder] {
                    service_->DownloadFile(url_, folder / "file.bin", nullptr, {}, false);
                    CheckSize(folder / "file.bin", size_);
                },
                Fresh(folder),
                {content_}};
    }

    Bench::Side OursSegmented() {
        const auto folder = scratch_ / "ours";
        return {[this, folder] {
                    if (!service_->TryDownloadFileInParallel(url_, folder / "file.bin", size_, kSegments,
                                                             nullptr, {})) {
                        throw std::runtime_error("the parallel download did not complete");
                    }
                    CheckSize(folder / "file.bin", size_);
                },
                Fresh(folder),
                {content_}};
    }

    Bench::Side CurlSingle() {
        const auto folder = scratch_ / "curl";
        return {Bench::Command(fmt::format("curl -s -S --fail --cacert '{}' -o '{}/file.bin' '{}'",
                                           pki_.CaCertificate.string(), folder.string(), url_)),
                Fresh(folder),
                {content_}};
    }

    // The ranges ours makes of the file, each on a connection of its own (without
    // --parallel-immediate curl would multiplex them on one HTTP/2 connection).
    Bench::Side CurlSegmented() {
        const auto folder = scratch_ / "curl";
        const std::int64_t segments = Segments();
        const std::int64_t length = (size_ + segments - 1) / segments;
        std::string command = fmt::format(
            "curl --no-progress-meter --parallel --parallel-immediate --parallel-max {}", segments);
        std::string parts;
        for (std::int64_t i = 0; i < segments; ++i) {
            command += fmt::format("{} --fail --cacert '{}' -r {}-{} -o '{}/part{}' '{}'",
                                   i == 0 ? "" : " --next", pki_.CaCertificate.string(), i * length,
                                   std::min(size_, (i + 1) * length) - 1, folder.string(), i, url_);
            parts += fmt::format(" '{}/part{}'", folder.string(), i);
        }
        command += fmt::format(" && cat{} > '{}/file.bin' && rm{}", parts, folder.string(), parts);
        return {Bench::Command(command), Fresh(folder), {content_}};
    }

    // The ranges ours splits the file into: 8, or fewer of 16 MiB at least for a small file.
    std::int64_t Segments() const {
        return std::min<std::int64_t>(kSegments,
                                      std::max<std::int64_t>(2, (size_ + (16 << 20) - 1) / (16 << 20)));
    }

private:
    std::filesystem::path scratch_;
    std::filesystem::path content_;
    std::int64_t size_;
    Testing::TestPki pki_;
    Testing::NginxServer nginx_;
    std::unique_ptr<Bench::DelayedLink> link_;
    std::string url_;
    TimerQueue timers_{IClock::System()};
    OriginState::Settings settings_;
    OriginState origin_;
    std::unique_ptr<DownloadService> service_;
};

// The largest receive window the kernel lets a TCP connection grow to (net.ipv4.tcp_rmem).
std::size_t LargestReceiveWindow() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
    std::size_t smallest = 0;
    std::size_t initial = 0;
    std::size_t largest = 0;
    return in >> smallest >> initial >> largest ? largest : std::size_t{6} << 20;
}

// The kernel's default socket buffers, so that a stream's window is what a client gets without
// tuning, not what this machine was tuned to (the setting belongs to the namespace alone).
void UseDefaultWindows() {
    std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 131072 6291456";
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 4194304";
}

// Inside the namespace: delays the loopback, then runs the segmented cases over it. Without
// netem in the kernel a user-space delay line stands in for the delayed link.
int RunLatencyCase(const std::filesystem::path& content, int workers) {
    if (std::system("ip link set lo up") != 0) {
        fmt::print("skip segmented-latency: the loopback of the namespace could not be brought up\n");
        return 0;
    }
    UseDefaultWindows();
    const std::size_t window = LargestReceiveWindow();
    std::optional<std::size_t> linkWindow;
    if (std::system(
            fmt::format("tc qdisc add dev lo root netem delay {}ms limit 100000 2>/dev/null", kDelay.count())
                .c_str()) == 0) {
        fmt::print("link: loopback with netem, {} ms each way; receive windows up to {:.1f} MiB\n",
                   kDelay.count(), static_cast<double>(window) / (1 << 20));
    } else {
        linkWindow = window;
        fmt::print(
            "link: no netem in this kernel; a user-space delay line stands in ({} ms each way, at most "
            "{:.1f} MiB unacknowledged per connection, the largest receive window, reached by slow "
            "start)\n",
            kDelay.count(), static_cast<double>(window) / (1 << 20));
    }
    Served bench(content, workers, linkWindow);
    const auto oursSegmented = bench.OursSegmented();
    Bench::RunPairs("segmented-latency", oursSegmented, bench.CurlSegmented());
    const double versusSingle =
        Bench::MedianRatio(Bench::RunPairs("segmented-vs-single-latency", oursSegmented, bench.OursSingle()));
    fmt::print("segmented-latency: {} segments {} one stream of ours\n", bench.Segments(),
               versusSingle < 1 ? "beat" : "did NOT beat");
    return versusSingle < 1 ? 0 : 1;
}

// Runs this program again inside a new network namespace (a user namespace too when not root).
int RunInNamespace(const std::filesystem::path& content) {
    const bool root = ::geteuid() == 0;
    const std::string unshare = root ? "unshare -n" : "unshare -rn";
    if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) {
        fmt::print("skip segmented-latency: no network namespace could be made ({} needs {})\n", unshare,
                   root ? "network namespaces in the kernel" : "unprivileged user namespaces");
        return 0;
    }
    // A root nginx inside a user namespace cannot switch its workers' groups: one process then.
    const int workers = root ? static_cast<int>(std::thread::hardware_concurrency()) : 1;
    std::fflush(stdout);
    const int status = std::system(fmt::format("{} '{}' {} '{}' {}", unshare,
                                               std::filesystem::read_symlink("/proc/self/exe").string(),
                                               kLatencyCase, content.string(), workers)
                                       .c_str());
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Logger::SetMinimumLevel(LogLevel::Warning);
    if (!Testing::NginxServer::Available()) {
        fmt::print("nginx is not installed; no download benchmark\n");
        return 1;
    }
    if (argc == 4 && argv[1] == kLatencyCase) {
        return RunLatencyCase(argv[2], std::stoi(argv[3]));
    }
    const std::int64_t size =
        static_cast<std::int64_t>(Bench::MebibytesToUse(argc, argv, "DOWNLOAD_BENCH_MIB")) << 20;
    const auto content = Bench::ScratchDirectory() / "site" / "big.bin";
    WriteContent(content, size);
    fmt::print("file: {} MiB\n", size >> 20);
    {
        Served bench(content, static_cast<int>(std::thread::hardware_concurrency()));
        Bench::RunPairs("single", bench.OursSingle(), bench.CurlSingle());
        Bench::RunPairs("segmented", bench.OursSegmented(), bench.CurlSegmented());
    }
    return RunInNamespace(content);
}
