/*
 * Fetches chunks over HTTP and keeps running figures on how well the source performs.
 * DownloadChunk validates the hash, builds the URL and retries FetchOnce, while CheckAvailability
 * sends a single probe. Both go through one client whose handler chain puts the origin handler
 * above the connection. Each request gets its own RequestDeadline linked to the caller's token,
 * because the client's own timeout is switched off. Availability, latency and speed are atomics
 * that either path may update under the mutex.
 */
#include "QuendaLauncher/Services/Chunks/CdnChunkSource.h"

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {

namespace {

// Uses the steady clock, so changes to the system time do not distort it; fractions of a
// millisecond are cut off.
std::int64_t ElapsedMs(const IClock& clock, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - start).count();
}

// A supplied connection is used as it is, so its own decompression setting applies; only the
// handler built here has it turned off.
std::shared_ptr<IHttpHandler> ChunkConnection(const CdnChunkSourceOptions& options) {
    if (options.Connection) {
        return options.Connection;
    }
    // Chunks are hashed exactly as stored: no content decoding below the hash check.
    CurlHandlerOptions curl = options.Http;
    curl.AutomaticDecompression = false;
    return std::make_shared<CurlHttpHandler>(curl);
}

}  // namespace

CdnChunkSource::CdnChunkSource(std::string name, UrlProvider chunkBaseUrl, UrlProvider probeUrl,
                               std::int32_t timeoutSeconds, std::int32_t maxAttempts, IClock& clock,
                               TimerQueue& timers, CdnChunkSourceOptions options)
    : name_(std::move(name)),
      chunkBaseUrl_(std::move(chunkBaseUrl)),
      probeUrl_(std::move(probeUrl)),
      timeout_(timeoutSeconds),
      maxAttempts_(maxAttempts),
      options_(std::move(options)),
      clock_(clock),
      timers_(timers) {
    // Reads options_, not the parameter, which was moved from in the initialiser list.
    OriginState& origin = RequiredOrigin(options_.Origin, "A chunk source needs the origin state.");
    client_ = std::make_shared<HttpClient>(CreateOriginHandler(origin, ChunkConnection(options_)), timers_);
    // The whole request, body included, runs under its own deadline.
    client_->Timeout = HttpClient::InfiniteTimeout;
}

// Strips every trailing slash, so "data" and "data//" both lead to "data/chunks/" followed by the
// hash's relative path.
std::string CdnChunkSource::BuildChunkUrl(std::string_view base, std::string_view hash) {
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    return std::string(base) + "/chunks/" + ChunkHash::RelativePath(hash);
}

// Does not throw for a failed probe, a timeout or a cancellation: each is logged and reported as
// false. The time measured ends when Send returns; the body is not read.
bool CdnChunkSource::CheckAvailability(std::stop_token token) {
    RequestDeadline deadline(timers_, token, options_.CheckTimeout);
    const auto start = clock_.SteadyNow();
    try {
        HttpRequest request;
        request.Url = probeUrl_();
        const auto response = client_->Send(request, deadline.Token());
        const auto elapsed = static_cast<std::int32_t>(ElapsedMs(clock_, start));
        const bool available = response->IsSuccessStatus();
        {
            std::lock_guard lock(mutex_);
            available_ = available;
            latencyMs_ = elapsed;
        }
        if (available) {
            Logger::Info(fmt::format("{}: available, latency={}ms", name_, elapsed));
        } else {
            Logger::Warning(fmt::format("{}: unavailable, status={}", name_, response->Status));
        }
        return available;
    } catch (const std::exception& failure) {
        const bool expired = deadline.Expired();
        {
            std::lock_guard lock(mutex_);
            available_ = false;
            // A failed probe counts as the full timeout, even if it failed at once, so the source
            // looks slow. With the default that is 5000 ms, which RecordTransfer then averages
            // down over later downloads.
            latencyMs_ = static_cast<std::int32_t>(options_.CheckTimeout.count());
        }
        if (expired) {
            Logger::Warning(
                fmt::format("{}: availability check timeout ({}s)", name_,
                            std::chrono::duration_cast<std::chrono::seconds>(options_.CheckTimeout).count()));
        } else {
            Logger::Warning(name_ + ": availability check failed - " + failure.what());
        }
        return false;
    }
}

// One deadline covers both Send and ReadBody, so a server that answers quickly but trickles the
// body still runs out of time. Failures leave as exceptions for DownloadChunk to sort.
std::vector<std::uint8_t> CdnChunkSource::FetchOnce(const std::string& url, std::stop_token token) {
    RequestDeadline deadline(timers_, token, timeout_);
    HttpRequest request;
    request.Url = url;
    const auto response = client_->Send(request, deadline.Token());
    HttpDownloadRequest::EnsureSuccess(*response, "chunk", 1);
    const std::string body = response->ReadBody(deadline.Token(), options_.MaxChunkBytes);
    return {body.begin(), body.end()};
}

// An empty result means the chunk could not be had: invalid hash, 404 or all attempts used up.
// CancelledError leaves the retry loop only when the wait between attempts is interrupted.
std::vector<std::uint8_t> CdnChunkSource::DownloadChunk(const std::string& hash, std::stop_token token) {
    if (!ChunkHash::IsValid(hash)) {
        Logger::Warning(name_ + ": refusing chunk with invalid hash '" + BoundForMessage(hash, 80) + "'");
        return {};
    }
    const std::string url = BuildChunkUrl(chunkBaseUrl_(), hash);
    const std::string shortHash(ChunkHash::Short(hash));
    for (std::int32_t attempt = 1; attempt <= maxAttempts_; ++attempt) {
        bool wait = true;
        const auto start = clock_.SteadyNow();
        try {
            auto data = FetchOnce(url, token);
            // An empty body counts as a failed attempt, since an empty vector is how this method
            // reports failure.
            if (!data.empty()) {
                const auto elapsed = static_cast<std::int32_t>(ElapsedMs(clock_, start));
                RecordTransfer(static_cast<std::int64_t>(data.size()), elapsed);
                Logger::Debug(fmt::format("{}: downloaded chunk {}... ({} bytes, {}ms, {}KB/s)", name_,
                                          shortHash, data.size(), elapsed, AverageBytesPerSecond() / 1024));
                return data;
            }
            Logger::Warning(
                fmt::format("{}: chunk {}... returned 0 bytes (attempt {})", name_, shortHash, attempt));
        } catch (const CancelledError&) {
            // The request's own time-out and the caller's cancellation alike: no wait.
            Logger::Warning(fmt::format("{}: chunk {}... timeout", name_, shortHash));
            wait = false;
        } catch (const HttpError& failure) {
            // A missing chunk ends the download at once, as repeating the request is not expected
            // to help.
            if (failure.Status() == 404) {
                Logger::Warning(
                    fmt::format("{}: chunk {}... 404 Not Found, skipping retries", name_, shortHash));
                return {};
            }
            Logger::Warning(fmt::format("{}: chunk {}... attempt {} failed - {}", name_, shortHash, attempt,
                                        failure.what()));
        } catch (const std::exception& failure) {
            Logger::Warning(fmt::format("{}: chunk {}... attempt {} failed - {}", name_, shortHash, attempt,
                                        failure.what()));
        }
        // The pause grows with the attempt number: with three attempts it is 1000 ms, then 2000
        // ms, and none after the last.
        if (wait && attempt < maxAttempts_ &&
            !clock_.WaitFor(std::chrono::milliseconds(attempt * 1000), token)) {
            throw CancelledError();
        }
    }
    return {};
}

// The lock keeps two downloads finishing together from both averaging from the same old latency
// and losing a sample.
void CdnChunkSource::RecordTransfer(std::int64_t bytes, std::int32_t elapsedMs) {
    std::lock_guard lock(mutex_);
    const std::int32_t latency = latencyMs_.load();
    // A moving average in which the new time weighs one eighth: from 80 ms, a transfer of 160 ms
    // gives (160 + 560) / 8 = 90. Zero means no figure yet, so the first time is taken whole.
    latencyMs_ = latency == 0 ? elapsedMs : (elapsedMs + 7 * latency) / 8;
    // Guards the division; a transfer under one millisecond leaves the last speed in place.
    // Otherwise 1048576 bytes in 500 ms give 2097152 bytes per second.
    if (elapsedMs > 0) {
        bytesPerSecond_ = bytes * 1000 / elapsedMs;
    }
}

}  // namespace QuendaLauncher
