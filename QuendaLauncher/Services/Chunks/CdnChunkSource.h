#pragma once
// The chunk source over the service's update origins: chunks lie under
// <base>/chunks/<two lower-case hash characters>/<hash>. Every request passes the origin
// handler, so mirror switching and the transfer watchdog apply to chunks too.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Chunks/IChunkSource.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

namespace QuendaLauncher {

class OriginState;
class TimerQueue;

struct CdnChunkSourceOptions {
    // The connection handler under the origin handler; a new libcurl handler (bodies as
    // stored, no decoding) with Http (over its event loops) when empty.
    std::shared_ptr<IHttpHandler> Connection;
    CurlHandlerOptions Http;
    // The process's origin state; required.
    OriginState* Origin = nullptr;
    // How long the availability probe may take for its response headers.
    std::chrono::milliseconds CheckTimeout{5000};
    // A body longer than this is a failed attempt.
    std::size_t MaxChunkBytes = ChunkHash::MaxChunkBytes;
};

class CdnChunkSource final : public IChunkSource {
public:
    using UrlProvider = std::function<std::string()>;

    // The providers are asked anew on every download and check, so a changed setting applies
    // at the next use. timeoutSeconds covers a whole request, body included. Waits between
    // attempts and request times run on clock, the requests' deadlines on timers (on the same
    // clock), which outlive the source.
    CdnChunkSource(std::string name, UrlProvider chunkBaseUrl, UrlProvider probeUrl,
                   std::int32_t timeoutSeconds, std::int32_t maxAttempts, IClock& clock, TimerQueue& timers,
                   CdnChunkSourceOptions options);

    std::string Name() const override { return name_; }
    QuendaLauncher::SourceType SourceType() const override { return QuendaLauncher::SourceType::Cdn; }
    bool IsAvailable() const override { return available_.load(); }
    std::int32_t AverageLatencyMs() const override { return latencyMs_.load(); }
    std::int64_t AverageBytesPerSecond() const override { return bytesPerSecond_.load(); }

    bool CheckAvailability(std::stop_token token) override;
    std::vector<std::uint8_t> DownloadChunk(const std::string& hash, std::stop_token token) override;
    void RecordTransfer(std::int64_t bytes, std::int32_t elapsedMs) override;

    // base without trailing "/" + "/chunks/" + folder + "/" + hash (the hash keeps its case).
    static std::string BuildChunkUrl(std::string_view base, std::string_view hash);

private:
    // One GET of the whole body within the request time-out; empty body when it was empty.
    std::vector<std::uint8_t> FetchOnce(const std::string& url, std::stop_token token);

    std::string name_;
    UrlProvider chunkBaseUrl_;
    UrlProvider probeUrl_;
    std::chrono::seconds timeout_;
    std::int32_t maxAttempts_;
    CdnChunkSourceOptions options_;
    IClock& clock_;
    TimerQueue& timers_;
    std::shared_ptr<HttpClient> client_;

    // Written under the lock; read without it.
    std::mutex mutex_;
    std::atomic<bool> available_{false};
    std::atomic<std::int32_t> latencyMs_{0};
    std::atomic<std::int64_t> bytesPerSecond_{0};
};

}  // namespace QuendaLauncher
