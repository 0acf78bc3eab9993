#pragma once
// The launcher's general HTTP download service: small documents as text, resources into
// memory, text documents with a local entity-tag cache, files with resume, and large files in
// parallel byte ranges. Every request goes through the origin handler (primary/mirror,
// watchdog, resuming bodies) and is sent and classified through HttpDownloadRequest.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class OriginState;
class TimerQueue;

// One progress report of a download.
struct DownloadProgress {
    std::string FileName;
    std::int64_t BytesDownloaded = 0;
    std::int64_t TotalBytes = -1;  // -1 when unknown
    double BytesPerSecond = 0;

    std::int32_t Percent() const {
        return TotalBytes > 0 ? static_cast<std::int32_t>(BytesDownloaded * 100 / TotalBytes) : 0;
    }
};

// Takes a body's bytes as they arrive: each piece with its offset in the body. A transfer that
// starts over hands its body on again from offset 0. A sink that throws fails the attempt, as a
// failure of the transfer would.
using BodyPieceSink = std::function<void(std::int64_t offset, std::span<const std::uint8_t> piece)>;

class IDownloadService {
public:
    virtual ~IDownloadService() = default;

    virtual std::string DownloadText(const std::string& url, std::stop_token token) = 0;
    virtual std::vector<std::uint8_t> DownloadBytes(const std::string& url,
                                                    IProgress<DownloadProgress>* progress,
                                                    std::stop_token token) = 0;
    // DownloadBytes that also hands the body to pieces while it arrives. A service that cannot
    // hands it over whole once it is complete.
    virtual std::vector<std::uint8_t> DownloadBytesAsTheyArrive(const std::string& url,
                                                                IProgress<DownloadProgress>* progress,
                                                                const BodyPieceSink& pieces,
                                                                std::stop_token token) {
        std::vector<std::uint8_t> bytes = DownloadBytes(url, progress, std::move(token));
        if (pieces) {
            pieces(0, bytes);
        }
        return bytes;
    }
    // Streams the URL into destination in place; with resume, continues what the file holds.
    virtual void DownloadFile(const std::string& url, const std::filesystem::path& destination,
                              IProgress<DownloadProgress>* progress, std::stop_token token, bool resume) = 0;
    // Fetches the file in byte ranges at once; false when that is not possible or failed
    // (the caller then downloads it in one stream). Only the caller's cancellation raises.
    virtual bool TryDownloadFileInParallel(const std::string& url, const std::filesystem::path& destination,
                                           std::int64_t totalSize, int segmentCount,
                                           IProgress<DownloadProgress>* progress, std::stop_token token) = 0;
    virtual std::string DownloadStringCached(const std::string& url, const std::filesystem::path& cachePath,
                                             std::stop_token token) = 0;
};

// The limits and time-outs of the service; the defaults are the launcher's.
struct DownloadServiceOptions {
    // The connection handler under the origin handler; a new libcurl handler with Http (over its
    // event loops) when empty.
    std::shared_ptr<IHttpHandler> Connection;
    CurlHandlerOptions Http;
    // The process's origin state; required.
    OriginState* Origin = nullptr;
    std::chrono::milliseconds ClientTimeout{60'000};
    std::chrono::milliseconds IdleReadTimeout{30'000};
    std::chrono::milliseconds ThroughputWindow{15'000};
    // The most a text, cached text or byte download holds in memory, whatever the server
    // announces or a compressed body expands to.
    std::size_t MaxBodyBytes = 256u * 1024 * 1024;
};

// A file download's partial part: one byte range of the file and the file that holds what
// has arrived of it.
struct DownloadSegment {
    std::int32_t Index = 0;
    std::int64_t Start = 0;
    std::int64_t End = 0;  // inclusive
    std::filesystem::path PartPath;

    std::int64_t Length() const { return End - Start + 1; }
    friend bool operator==(const DownloadSegment&, const DownloadSegment&) = default;
    std::string ToString() const;
};

class DownloadService;

// The throughput guard's state for one response body: when the current window began, on the
// service's clock, and the bytes read in it. Only the service starts one (StartTransferWindow),
// so no window measures from the clock's epoch.
class TransferWindow {
private:
    friend class DownloadService;
    explicit TransferWindow(std::chrono::steady_clock::time_point started) : started_(started) {}

    std::chrono::steady_clock::time_point started_;
    std::int64_t bytes_ = 0;
};

class DownloadService final : public IDownloadService {
public:
    static constexpr int MaxAttempts = 3;
    static constexpr std::size_t ReadBufferBytes = 262'144;
    static constexpr std::int64_t ProgressResetBytes = 1'048'576;
    static constexpr std::int64_t MinimumBytesPerSecond = 262'144;
    static constexpr const char* UserAgent = "TarneskLauncher/1.0";

    // Waits between attempts and the throughput guard's windows run on clock, every time-out on
    // timers (on the same clock), which outlive the service.
    DownloadService(IClock& clock, TimerQueue& timers, DownloadServiceOptions options);
    ~DownloadService() override;
    DownloadService(const DownloadService&) = delete;
    DownloadService& operator=(const DownloadService&) = delete;

    std::string DownloadText(const std::string& url, std::stop_token token) override {
        return DownloadText(url, false, std::move(token));
    }
    // With optionalFeed a 404 is an empty document rather than a failure.
    std::string DownloadText(const std::string& url, bool optionalFeed, std::stop_token token);
    std::vector<std::uint8_t> DownloadBytes(const std::string& url, IProgress<DownloadProgress>* progress,
                                            std::stop_token token) override {
        return DownloadBytesAsTheyArrive(url, progress, {}, std::move(token));
    }
    std::vector<std::uint8_t> DownloadBytesAsTheyArrive(const std::string& url,
                                                        IProgress<DownloadProgress>* progress,
                                                        const BodyPieceSink& pieces,
                                                        std::stop_token token) override;
    void DownloadFile(const std::string& url, const std::filesystem::path& destination,
                      IProgress<DownloadProgress>* progress, std::stop_token token, bool resume) override;
    bool TryDownloadFileInParallel(const std::string& url, const std::filesystem::path& destination,
                                   std::int64_t totalSize, int segmentCount,
                                   IProgress<DownloadProgress>* progress, std::stop_token token) override;
    std::string DownloadStringCached(const std::string& url, const std::filesystem::path& cachePath,
                                     std::stop_token token) override;

    void Dispose();

    // Whether a failure is worth another attempt: not a TLS failure, not 403 or 404, not the
    // caller's cancellation.
    static bool IsTransientFailure(const std::exception& failure);

    // Runs action(attempt) up to three times while its failures are transient, waiting 1 s
    // and 2 s between attempts.
    template <typename Action>
    auto WithRetry(Action&& action, const std::string& description, std::stop_token token) {
        for (int attempt = 1;; ++attempt) {
            try {
                return action(attempt);
            } catch (const std::exception& failure) {
                if (!ShouldRetry(failure, attempt, token)) {
                    throw;
                }
                WaitBeforeRetry(attempt, "for " + description, failure, token);
            }
        }
    }

    // One read of at most buffer.size() bytes that fails when nothing arrives within the
    // idle-read time-out.
    std::size_t ReadWithIdleTimeout(IHttpBodyStream& stream, std::span<char> buffer, std::stop_token token);
    // The same read of at most limit bytes onto the end of out.
    std::size_t ReadWithIdleTimeout(IHttpBodyStream& stream, std::vector<std::uint8_t>& out,
                                    std::size_t limit, std::stop_token token);
    // The idle-read guarded read that also fails when a window of the throughput guard's
    // length (on the service's clock) delivered less than minimum bytes per second.
    std::size_t ReadTransfer(IHttpBodyStream& stream, std::span<char> buffer, TransferWindow& window,
                             std::int64_t minimumBytesPerSecond, std::stop_token token);
    // Fails unless the 206 answer says exactly bytes first-last of total.
    static void ValidateContentRange(const HttpResponse& response, std::int64_t first, std::int64_t last,
                                     std::int64_t total);

    static std::filesystem::path GetPartPath(const std::filesystem::path& destination, int index);
    // Where the entity tag or modification time of a file's partial data is kept.
    static std::filesystem::path GetValidatorPath(const std::filesystem::path& destination);

    HttpClient& Client() { return *client_; }
    // A throughput window that begins now.
    TransferWindow StartTransferWindow() const { return TransferWindow(clock_.SteadyNow()); }

private:
    struct ParallelRun;

    // read(token) under the idle-read time-out, whose expiry becomes an I/O failure.
    template <typename Read>
    std::size_t WithIdleTimeout(std::stop_token token, Read&& read);

    bool ShouldRetry(const std::exception& failure, int attempt, const std::stop_token& token) const;
    // Logs the retry line ("Retry n/3 " + what + ...) and waits the delay of the attempt.
    void WaitBeforeRetry(int attempt, const std::string& what, const std::exception& failure,
                         const std::stop_token& token);
    HttpRequest NewRequest(const std::string& url) const;
    HttpClient& LiveClient();
    // The client of one parallel segment: over a libcurl connection handler each segment has
    // a handler of its own on the same event loops (its own connections, and segments spread
    // over the loops' threads, so that they decrypt and copy in parallel); over any other
    // handler, the service's client.
    HttpClient& SegmentClient(int index);
    std::shared_ptr<HttpClient> MakeClient(std::shared_ptr<IHttpHandler> connection) const;

    // One attempt of a file download; returns when the destination is whole. openedFile is
    // set once the destination is open for this call's data.
    void DownloadFileAttempt(const std::string& url, const std::filesystem::path& destination,
                             IProgress<DownloadProgress>* progress, std::stop_token token, bool resumeAllowed,
                             int attempt, bool& openedFile);
    // The validator that a range request may carry when the answer is valid as given.
    bool SupportsRangeDownload(const std::string& url, std::int64_t total,
                               std::optional<std::string>& validator, std::stop_token token);
    void DownloadRangePart(ParallelRun& run, const DownloadSegment& segment);
    void CombineParallelDownloadParts(const std::filesystem::path& destination,
                                      const std::vector<DownloadSegment>& segments, std::stop_token token);
    static std::int64_t GetCompletedPartBytes(const DownloadSegment& segment);
    static void DeletePartFiles(const std::vector<DownloadSegment>& segments);

    DownloadServiceOptions options_;
    IClock& clock_;
    OriginState& origin_;
    // The time-outs of every request, body read and idle read; shared with the service's clients.
    TimerQueue& timers_;
    std::shared_ptr<HttpClient> client_;
    std::optional<CurlHandlerOptions> segmentConnection_;
    std::mutex segmentMutex_;
    std::vector<std::shared_ptr<HttpClient>> segmentClients_;
    std::atomic<bool> disposed_{false};
};

// Deletes a file when it exists; a failure is logged and ignored.
void TryDeleteFile(const std::filesystem::path& path);

}  // namespace QuendaLauncher
