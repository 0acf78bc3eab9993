/*
 * Fetches text, raw bytes and disk-cached text over HTTP, each as a series of attempts run by
 * WithRetry. An attempt obtains the client through LiveClient, builds a new request, checks the
 * status and reads the body under a size cap, so nothing carries over from a failed attempt except
 * what a callback or the cache files already received. IsTransientFailure sorts the failures worth
 * repeating, and WaitBeforeRetry spaces the attempts. Segment clients are created on demand under
 * a mutex, while the shared client exists from construction; both are refused once the service is
 * disposed.
 */
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"

#include <fmt/format.h>

#include <cmath>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {

namespace {

// Runs the tagging of a failure that passes through a body read and lets it go on.
template <typename Work>
auto TaggingFailures(const HttpResponse& response, std::string_view operation, int attempt, Work&& work) {
    try {
        return work();
    } catch (LauncherError& failure) {
        // The failure is caught by reference and rethrown with a bare throw, so its real type
        // survives for the type checks in IsTransientFailure.
        HttpDownloadRequest::TagException(failure, response, operation, attempt);
        throw;
    }
}

}  // namespace

std::string DownloadSegment::ToString() const {
    return fmt::format("DownloadSegment {{ Index = {}, Start = {}, End = {}, PartPath = {} }}", Index, Start,
                       End, PartPath.string());
}

// An exception from the removal is logged and goes no further, so a normal return is no proof that
// the file is gone.
void TryDeleteFile(const std::filesystem::path& path) {
    try {
        Platform::RemoveFile(path);
    } catch (const std::exception&) {
        Logger::Debug("Could not delete file: " + path.string());
    }
}

// origin_ is read from the member options_, because the parameter has been moved from by then;
// options_ must therefore stay declared ahead of origin_ in the class.
DownloadService::DownloadService(IClock& clock, TimerQueue& timers, DownloadServiceOptions options)
    : options_(std::move(options)),
      clock_(clock),
      origin_(RequiredOrigin(options_.Origin, "The download service needs the origin state.")),
      timers_(timers) {
    std::shared_ptr<IHttpHandler> connection = options_.Connection;
    if (!connection) {
        // The caller's settings are copied and then overridden: whatever Http held, idle
        // connections get five minutes and a connection's lifetime is ten.
        CurlHandlerOptions curl = options_.Http;
        curl.ConnectionIdleTimeout = std::chrono::minutes(5);
        curl.ConnectionLifetime = std::chrono::minutes(10);
        connection = std::make_shared<CurlHttpHandler>(curl);
    }
    // Segment clients need settings from which to build further curl handlers. A curl handler
    // passed in by the caller supplies them too; with any other connection segmentConnection_
    // stays empty and the segments share the one client.
    if (const auto* curl = dynamic_cast<const CurlHttpHandler*>(connection.get())) {
        segmentConnection_ = curl->Options();
    }
    client_ = MakeClient(std::move(connection));
}

// Every client made here wraps its connection in an origin handler over the same origin_ state, so
// the shared client and the segment clients work from one view of it. HTTP/2 is asked for, but a
// server that speaks only an older version is still accepted.
std::shared_ptr<HttpClient> DownloadService::MakeClient(std::shared_ptr<IHttpHandler> connection) const {
    auto client = std::make_shared<HttpClient>(CreateOriginHandler(origin_, std::move(connection)), timers_);
    client->DefaultRequestVersion = HttpVersion::Http2();
    client->DefaultVersionPolicy = HttpVersionPolicy::RequestVersionOrLower;
    client->Timeout = options_.ClientTimeout;
    return client;
}

// Gives each segment index a client with a curl handler of its own, kept for later calls with the
// same index. The index must not be negative.
HttpClient& DownloadService::SegmentClient(int index) {
    HttpClient& shared = LiveClient();
    if (!segmentConnection_) {
        return shared;
    }
    // Several threads may ask at once, and the list may grow under them. The returned reference
    // outlives that growth because the list holds pointers, not the clients themselves.
    std::lock_guard lock(segmentMutex_);
    // Gaps are filled on the way: index 3 on an empty list creates clients 0 to 3.
    while (static_cast<int>(segmentClients_.size()) <= index) {
        segmentClients_.push_back(MakeClient(std::make_shared<CurlHttpHandler>(*segmentConnection_)));
    }
    return *segmentClients_[static_cast<std::size_t>(index)];
}

DownloadService::~DownloadService() {
    Dispose();
}

void DownloadService::Dispose() {
    // The client lives as long as the service; after this no call may use it.
    disposed_ = true;
}

HttpClient& DownloadService::LiveClient() {
    if (disposed_) {
        throw InvalidOperationError("Cannot access a disposed object. Object name: 'DownloadService'.");
    }
    return *client_;
}

HttpRequest DownloadService::NewRequest(const std::string& url) const {
    HttpRequest request;
    request.Method = "GET";
    request.Url = url;
    request.Headers.Add("User-Agent", UserAgent);
    return request;
}

// Sorts failures by type, most specific verdict first. A secure connection failure anywhere in the
// chain rules out a retry, even when the outer error would otherwise count as a network failure.
bool DownloadService::IsTransientFailure(const std::exception& failure) {
    bool secure = false;
    ForEachInChain(failure, [&](const std::exception& link) {
        const auto* request = dynamic_cast<const HttpRequestError*>(&link);
        if (request != nullptr && request->Kind() == HttpRequestErrorKind::SecureConnection) {
            secure = true;
        }
    });
    if (secure) {
        return false;
    }
    // A refused or missing file is final; any other status carried by an HttpError, such as 500 or
    // 429, is worth another attempt.
    if (const auto* status = dynamic_cast<const HttpError*>(&failure)) {
        return status->Status() != 403 && status->Status() != 404;
    }
    // A cancellation counts as transient only when a time-out lies directly inside it; a plain
    // stop by the caller is final.
    if (const auto* cancelled = dynamic_cast<const CancelledError*>(&failure)) {
        return dynamic_cast<const TimeoutError*>(ExceptionObject(cancelled->Inner())) != nullptr;
    }
    // Connection, protocol and body failures of the HTTP stack, and every read, write or
    // transfer failure, this service's own among them.
    return dynamic_cast<const NetworkError*>(&failure) != nullptr ||
           dynamic_cast<const IoError*>(&failure) != nullptr;
}

bool DownloadService::ShouldRetry(const std::exception& failure, int attempt,
                                  const std::stop_token& token) const {
    // Attempts count from 1, so a failure of attempt MaxAttempts is final. The token is checked
    // here as well, because a transient error may arrive just as the caller stops.
    return attempt < MaxAttempts && !token.stop_requested() && IsTransientFailure(failure);
}

void DownloadService::WaitBeforeRetry(int attempt, const std::string& what, const std::exception& failure,
                                      const std::stop_token& token) {
    // The wait doubles with each attempt: 1 s after the first, 2 s after the second, 4 s after the
    // third. The attempt must be at least 1, or the shift count would be negative.
    const auto delay = std::chrono::seconds(1LL << (attempt - 1));
    Logger::Warning(fmt::format("Retry {}/{} {}: {} (waiting {}s)", attempt, MaxAttempts, what,
                                FailureTypeName(failure), delay.count()));
    // A wait cut short by the token ends the whole download instead of starting the next attempt
    // early.
    if (!clock_.WaitFor(delay, token)) {
        throw CancelledError();
    }
}

std::size_t DownloadService::ReadWithIdleTimeout(IHttpBodyStream& stream, std::span<char> buffer,
                                                 std::stop_token token) {
    return WithIdleTimeout(std::move(token), [&](std::stop_token idle) { return stream.Read(buffer, idle); });
}

std::size_t DownloadService::ReadWithIdleTimeout(IHttpBodyStream& stream, std::vector<std::uint8_t>& out,
                                                 std::size_t limit, std::stop_token token) {
    return WithIdleTimeout(std::move(token),
                           [&](std::stop_token idle) { return stream.ReadAppend(out, limit, idle); });
}

template <typename Read>
std::size_t DownloadService::WithIdleTimeout(std::stop_token token, Read&& read) {
    // The deadline is made anew for each read, so it limits silence between pieces and not the
    // length of the whole transfer: a slow body may take hours as long as data keeps coming.
    const RequestDeadline idle(timers_, token, options_.IdleReadTimeout);
    try {
        return read(idle.Token());
    } catch (const CancelledError&) {
        // The same exception type arrives for an idle time-out and for the caller's stop. Only the
        // time-out becomes an IoError, which IsTransientFailure accepts for a retry; the caller's
        // stop passes on unchanged.
        if (idle.Expired()) {
            throw IoError(
                fmt::format(
                    "No data received for {}s.",
                    std::chrono::duration_cast<std::chrono::seconds>(options_.IdleReadTimeout).count()),
                std::current_exception());
        }
        throw;
    }
}

std::string DownloadService::DownloadText(const std::string& url, bool optionalFeed, std::stop_token token) {
    const std::string operation = optionalFeed ? "optional_feed" : "download_text";
    return WithRetry(
        [&](int attempt) {
            HttpClient& client = LiveClient();
            HttpRequest request = NewRequest(url);
            const auto response = HttpDownloadRequest::Send(client, request, operation, attempt, token);
            // This check must precede EnsureSuccess: a missing optional feed is a normal, empty
            // answer and needs neither an error nor a retry.
            if (optionalFeed && response->Status == 404) {
                return std::string();
            }
            HttpDownloadRequest::EnsureSuccess(*response, operation, attempt);
            return HttpDownloadRequest::GetString(client, *response, operation, attempt, token,
                                                  options_.MaxBodyBytes);
        },
        HttpDownloadRequest::Describe(url, operation, 1), token);
}

// Reads the body into one growing vector, handing each piece to the sink and the running total to
// progress. Both start again from zero when an attempt is repeated, so a sink must be ready to see
// offset 0 more than once and discard what an earlier attempt gave it.
std::vector<std::uint8_t> DownloadService::DownloadBytesAsTheyArrive(const std::string& url,
                                                                     IProgress<DownloadProgress>* progress,
                                                                     const BodyPieceSink& pieces,
                                                                     std::stop_token token) {
    const std::string description = HttpDownloadRequest::Describe(url, "download", 1);
    return WithRetry(
        [&](int attempt) {
            const bool detailed = progress == nullptr;
            if (detailed) {
                Logger::Debug("Downloading bytes: " + description);
            }
            HttpClient& client = LiveClient();
            HttpRequest request = NewRequest(url);
            const auto response =
                HttpDownloadRequest::Send(client, request, "download_bytes", attempt, token);
            HttpDownloadRequest::EnsureSuccess(*response, "download_bytes", attempt);
            return TaggingFailures(*response, "download_bytes", attempt, [&] {
                const std::int64_t expected = response->ContentLength().value_or(-1);
                // An announced length over the cap is refused before any of the body is read.
                // Without a length, expected is -1 and only the check inside the loop applies.
                if (expected > static_cast<std::int64_t>(options_.MaxBodyBytes)) {
                    throw InvalidDataError(
                        fmt::format("The response body is longer than {} bytes.", options_.MaxBodyBytes));
                }
                std::vector<std::uint8_t> bytes;
                // The announced length only hints at the first allocation; the body itself
                // decides how far the buffer grows, up to the cap.
                constexpr std::int64_t ReserveLimit = 16 * 1024 * 1024;
                if (expected >= 1) {
                    bytes.reserve(static_cast<std::size_t>(std::min(expected, ReserveLimit)));
                }
                const auto started = clock_.SteadyNow();
                std::int64_t total = 0;
                for (;;) {
                    // The body lands in bytes as it is: no staging buffer, and one read past
                    // the cap is enough to refuse it.
                    const std::size_t room =
                        options_.MaxBodyBytes - std::min(bytes.size(), options_.MaxBodyBytes);
                    // The limit is one byte more than the room left, so an oversized body shows
                    // itself: with the cap reached, room is 0 and one byte is still asked for.
                    // Taking 1 off ReadBufferBytes before adding it back keeps the limit within
                    // that size and the sum from overflowing.
                    const std::size_t count =
                        response->Body ? ReadWithIdleTimeout(*response->Body, bytes,
                                                             std::min(ReadBufferBytes - 1, room) + 1, token)
                                       : 0;
                    if (count == 0) {
                        break;
                    }
                    if (bytes.size() > options_.MaxBodyBytes) {
                        throw InvalidDataError(
                            fmt::format("The response body is longer than {} bytes.", options_.MaxBodyBytes));
                    }
                    // total is still the count before this read, which makes it the piece's
                    // offset: after 4,096 bytes, a read of 1,000 is passed as offset 4,096. The
                    // span points into bytes and may dangle after the next read, so the sink must
                    // copy what it wants to keep.
                    if (pieces) {
                        pieces(total, std::span<const std::uint8_t>(bytes).subspan(
                                          static_cast<std::size_t>(total), count));
                    }
                    total += static_cast<std::int64_t>(count);
                    if (progress != nullptr) {
                        // The speed is the average since the body began, not that of the last
                        // piece; a zero elapsed time reports 0 rather than dividing by it.
                        const double seconds = SecondsSince(clock_, started);
                        progress->Report({url, total, expected, seconds > 0 ? total / seconds : 0.0});
                    }
                }
                // A body that stops short of its announced length lost its end on the way.
                if (expected >= 0 && total != expected) {
                    // As an IoError this counts as transient, so a truncated body is fetched again
                    // from the start.
                    throw IoError(fmt::format("Response ended early: {}/{} bytes.", total, expected));
                }
                const double seconds = SecondsSince(clock_, started);
                const double speed = seconds > 0 ? total / seconds : 0.0;
                // With a progress receiver, small and quick downloads stay out of the log: it
                // takes 1 MiB or a full second to earn a line.
                if (detailed || total >= 1'048'576 || seconds >= 1.0) {
                    Logger::Debug(fmt::format(
                        "Downloaded {} in {:.1f}s ({}/s): {}", ByteSizeFormatter::Format(total), seconds,
                        ByteSizeFormatter::Format(static_cast<std::int64_t>(speed)), description));
                }
                return bytes;
            });
        },
        description, token);
}

std::string DownloadService::DownloadStringCached(const std::string& url,
                                                  const std::filesystem::path& cachePath,
                                                  std::stop_token token) {
    const std::string description = HttpDownloadRequest::Describe(url, "download", 1);
    return WithRetry(
        [&](int attempt) {
            const auto started = clock_.SteadyNow();
            HttpClient& client = LiveClient();
            HttpRequest request = NewRequest(url);
            std::filesystem::path etagPath = cachePath;
            etagPath += ".etag";
            // The header is added to this attempt's own request, so each retry looks at the cached
            // copy again.
            if (auto condition = CachedCopyCondition(cachePath)) {
                request.Headers.Add(std::move(condition->first), std::move(condition->second));
            }
            const auto response =
                HttpDownloadRequest::Send(client, request, "download_cached_text", attempt, token);
            // A 304 carries no body, so it is of use only while the cached file is still there to
            // be read.
            if (response->Status == 304 && std::filesystem::exists(cachePath)) {
                std::string text = Platform::ReadFile(cachePath, options_.MaxBodyBytes);
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - started);
                Logger::Debug(fmt::format("GET {} - 304 cached ({} in {}ms)", description,
                                          ByteSizeFormatter::Format(static_cast<std::int64_t>(text.size())),
                                          elapsed.count()));
                return text;
            }
            HttpDownloadRequest::EnsureSuccess(*response, "download_cached_text", attempt);
            std::string text = HttpDownloadRequest::GetString(client, *response, "download_cached_text",
                                                              attempt, token, options_.MaxBodyBytes);
            // Taken before the cache is written, so that disk time does not lower the logged
            // speed.
            const double seconds = SecondsSince(clock_, started);
            // A bare file name has no parent directory to create.
            if (cachePath.has_parent_path()) {
                Platform::CreateDirectories(cachePath.parent_path());
            }
            // The text goes first and its tag second. In the other order, a failed text write
            // would leave the new tag beside the old text, vouching for content that was never
            // stored.
            WriteFileAtomically(cachePath, text);
            if (const auto etag = response->Headers.Get("ETag")) {
                WriteFileAtomically(etagPath, *etag);
            } else {
                // A tag left from an earlier response would describe text that has just been
                // replaced.
                Platform::RemoveFile(etagPath);
            }
            const auto size = static_cast<std::int64_t>(text.size());
            Logger::Debug(fmt::format(
                "GET {} - OK ({} in {:.1f}s, {}/s, cached)", description, ByteSizeFormatter::Format(size),
                seconds,
                ByteSizeFormatter::Format(seconds > 0 ? static_cast<std::int64_t>(size / seconds) : 0)));
            return text;
        },
        description, token);
}

// The suffix is joined to the full file name, extension included: index 3 of game.zip gives
// game.zip.part03. Two digits are a minimum, so index 100 gives .part100.
std::filesystem::path DownloadService::GetPartPath(const std::filesystem::path& destination, int index) {
    std::filesystem::path part = destination;
    part += fmt::format(".part{:02}", index);
    return part;
}

std::filesystem::path DownloadService::GetValidatorPath(const std::filesystem::path& destination) {
    std::filesystem::path path = destination;
    path += ".validator";
    return path;
}

}  // namespace QuendaLauncher
