/*
 * Routes each request for an origin host to the primary or the mirror and decides what a failure
 * there leads to. Send copies the request into an OriginRequest, because the same request may go
 * out more than once, and SendOnce builds a new clone for every attempt. Primary attempts run
 * under a WatchedPrimarySend, whose stop token joins the caller's with the watchdog's; mirror
 * attempts get the caller's token alone. The generation and start time taken before the first
 * attempt accompany later switch and revert calls, including those made while the body is being
 * read.
 */
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"

#include <atomic>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Origin/ResumingStream.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

using Transfer = TarneskOrigin::Transfer;

// A request body held in memory that tells the watchdog when a large one is written.
class UploadContent final : public HttpContent {
public:
    // The size is read through Body() because the parameter has already been moved into the base
    // by then. The limit is exclusive: 65536 bytes do not count as large, 65537 do.
    UploadContent(std::string body, std::shared_ptr<Transfer> transfer)
        : HttpContent(std::move(body)),
          transfer_(std::move(transfer)),
          large_(Body().size() > OriginHandler::LargeUploadBytes) {}

    void OnWriteStarted() override {
        if (large_ && transfer_) {
            transfer_->UploadStarted();
        }
    }
    void OnWriteCompleted() override {
        if (large_ && transfer_) {
            transfer_->UploadCompleted();
        }
    }

private:
    std::shared_ptr<Transfer> transfer_;
    bool large_;
};

// What every send of one origin request replays: the request without its target, and its body.
struct OriginRequest {
    // Url and Content stay unset here; SendOnce fills them in on the clone for each target.
    HttpRequest Request;
    std::optional<std::string> Body;
    HttpHeaders ContentHeaders;
};

// Sends a fresh clone of the request to target and logs the start and the outcome. A null transfer
// means that no watchdog is attached. HTTP error statuses come back as ordinary responses, while a
// failed send leaves as the exception that inner throws.
std::unique_ptr<HttpResponse> SendOnce(OriginState& state, IHttpHandler& inner, const OriginRequest& origin,
                                       const Uri& target, const std::shared_ptr<Transfer>& transfer,
                                       std::stop_token token, std::optional<std::int64_t> rangeStart = {},
                                       std::optional<std::int64_t> rangeEnd = {}) {
    auto clone = std::make_shared<HttpRequest>();
    clone->Method = origin.Request.Method;
    clone->Url = target.ToString();
    clone->Version = origin.Request.Version;
    clone->VersionPolicy = origin.Request.VersionPolicy;
    clone->Headers = origin.Request.Headers;
    clone->Options = origin.Request.Options;
    // With 500 and 999 this gives "bytes=500-999"; without an end it gives "bytes=500-". When no
    // start is passed, the headers copied from the caller stand, its own Range included.
    if (rangeStart) {
        clone->Headers.Set("Range", "bytes=" + std::to_string(*rangeStart) + "-" +
                                        (rangeEnd ? std::to_string(*rangeEnd) : std::string()));
    }
    // The flag is shared so that the clone's options and the watchdog's probe can both hold it,
    // whichever lives longer, and atomic so that a lower layer can set it from another thread.
    auto connected = std::make_shared<std::atomic<bool>>(false);
    clone->Options[OriginRequestOptions::Connected] = connected;
    if (transfer) {
        transfer->SetConnectedProbe([connected] { return connected->load(); });
        // The callbacks hold the transfer weakly, so the options do not prolong its life, and a
        // callback that comes after it is gone does nothing.
        std::weak_ptr<Transfer> weak = transfer;
        clone->Options[OriginRequestOptions::UploadStarted] = std::function<void()>([weak] {
            if (auto alive = weak.lock()) {
                alive->UploadStarted();
            }
        });
        clone->Options[OriginRequestOptions::UploadCompleted] = std::function<void()>([weak] {
            if (auto alive = weak.lock()) {
                alive->UploadCompleted();
            }
        });
        HttpRequestPhases::Attach(*clone, transfer->PhaseSink());
    } else {
        // A request to the mirror runs under no watchdog, whatever the caller's request carried.
        clone->Options.erase(HttpRequestPhases::SinkOption);
    }
    if (origin.Body) {
        // The body is copied, not moved, since a later attempt may have to send it again.
        auto content = std::make_shared<UploadContent>(*origin.Body, transfer);
        content->Headers = origin.ContentHeaders;
        clone->Content = std::move(content);
    }
    state.WriteRequestLog("origin_request_start host=" + target.Host + " path=" + target.Path);
    auto response = inner.Send(*clone, token);
    if (transfer && connected->load()) {
        transfer->SetConnected(true);
    }
    if (state.RequestLog()) {
        // The final host comes from the URL that the response reports, so it can differ from the
        // target after a redirect. If that URL does not parse, the target host is logged.
        const auto final = Uri::Parse(response->RequestUrl);
        state.WriteRequestLog("origin_request host=" + target.Host + " path=" + target.Path +
                              " status=" + std::to_string(response->Status) +
                              " finalHost=" + (final ? final->Host : target.Host) +
                              " protocol=" + response->Version.ToString());
    }
    return response;
}

// One send to the primary under a watchdog of its own, which is registered with the state
// while this lives and disposed with it.
class WatchedPrimarySend {
public:
    // transfer_ is declared before linked_, and that order matters: the linked source needs the
    // transfer's token when it is built. The watchdog is armed only once both exist.
    WatchedPrimarySend(OriginState& state, const std::stop_token& caller)
        : transfer_(Transfer::Create(state)), linked_(caller, transfer_->Token()) {
        transfer_->Arm();
    }
    // Disposing here covers the exits by exception as well as the normal return.
    ~WatchedPrimarySend() { transfer_->Dispose(); }
    WatchedPrimarySend(const WatchedPrimarySend&) = delete;
    WatchedPrimarySend& operator=(const WatchedPrimarySend&) = delete;

    const std::shared_ptr<Transfer>& Watchdog() const { return transfer_; }
    std::stop_token Token() const { return linked_.Token(); }

    // The stage of a failure that points at the network path (a connection-level failure, or
    // the watchdog's abort), or none for a failure to hand on as it is, the caller's
    // cancellation included.
    std::optional<std::string> NetworkFailureStage(const std::exception_ptr& failure,
                                                   const std::stop_token& caller) const {
        // The watchdog's abort and the caller's cancellation both surface as a cancellation, so
        // the transfer is asked whether it was the one that stopped. A stop requested by the
        // caller wins over both kinds of network failure.
        const bool watchdog = TarneskOrigin::IsCancellation(failure) && transfer_->IsCancelled();
        if (caller.stop_requested() || !(TarneskOrigin::IsConnectFailure(failure) || watchdog)) {
            return std::nullopt;
        }
        return watchdog ? transfer_->GetTransferFailureStage()
                        : TarneskOrigin::GetConnectFailureStage(failure);
    }

private:
    std::shared_ptr<Transfer> transfer_;
    LinkedStopSource linked_;
};

// The primary's answer to a request that the mirror could not take at the network level while
// the process is switched to it. The switch stands: the next request still goes to the mirror
// first. The primary is watched as on any primary send; when it cannot answer either, the
// request fails with the mirror's failure, as it did before the primary was tried.
std::unique_ptr<HttpResponse> SendToPrimaryDuringSwitch(OriginState& state, IHttpHandler& inner,
                                                        const OriginRequest& origin, const Uri& primary,
                                                        const std::exception_ptr& mirrorFailure,
                                                        std::stop_token token) {
    // The stage and the reason serve the log lines only; the exception itself is kept so that it
    // can be rethrown unchanged below.
    const std::string stage = TarneskOrigin::GetConnectFailureStage(mirrorFailure);
    std::string reason;
    try {
        std::rethrow_exception(mirrorFailure);
    } catch (const std::exception& failure) {
        reason = BoundForMessage(failure.what());
    } catch (...) {
    }
    Logger::Warning("Mirror origin failed (" + stage + ") for " + primary.Path + ": " + reason +
                    "; trying the primary origin");
    state.WriteRequestLog("origin_fallback to=primary reason=" + stage + " path=" + primary.Path);

    WatchedPrimarySend send(state, token);
    try {
        auto response = SendOnce(state, inner, origin, primary, send.Watchdog(), send.Token());
        // The headers are in, so the watchdog stops here. The response is returned without a
        // ResumingStream, and RevertToPrimary is not called, which is why the switch stands.
        send.Watchdog()->Disarm();
        return response;
    } catch (...) {
        // A failure that does not point at the network path, or one that follows the caller's
        // stop, leaves as the primary raised it. Otherwise the mirror's failure is what the caller
        // sees.
        const auto primaryStage = send.NetworkFailureStage(std::current_exception(), token);
        if (!primaryStage) {
            throw;
        }
        Logger::Warning("Primary origin failed as well (" + *primaryStage + ") for " + primary.Path);
        std::rethrow_exception(mirrorFailure);
    }
}

// Whether the request asks for at most one byte range.
bool AtMostOneRange(const HttpHeaders& headers) {
    // A missing header and "bytes=0-99" pass; "bytes=0-99,200-299" does not. The result becomes
    // the singleRange condition for resuming a body.
    const auto range = headers.Get("Range");
    return !range || range->find(',') == std::string::npos;
}

}  // namespace

OriginHandler::OriginHandler(OriginState& state, std::shared_ptr<IHttpHandler> inner)
    : state_(state), inner_(std::move(inner)) {}

std::unique_ptr<HttpResponse> OriginHandler::Send(HttpRequest& request, std::stop_token token) {
    state_.PublishRestoredSwitch();
    const auto uri = Uri::Parse(request.Url);
    const auto primary = uri ? state_.MapToPrimary(*uri) : std::nullopt;
    // A URL that does not parse takes this path too, and the caller's own request object is sent,
    // not a clone.
    if (!primary) {
        return inner_->Send(request, token);
    }
    // Shared ownership is needed because the mirror request built below keeps using this copy
    // after Send has returned.
    auto origin = std::make_shared<OriginRequest>();
    origin->Request.Method = request.Method;
    origin->Request.Version = request.Version;
    origin->Request.VersionPolicy = request.VersionPolicy;
    origin->Request.Headers = request.Headers;
    origin->Request.Options = request.Options;
    if (request.Content) {
        origin->Body = request.Content->Body();
        origin->ContentHeaders = request.Content->Headers;
    }
    // Both values are taken before anything is sent, so that later switches and reverts refer to
    // the state this request started from and not to one that another request has brought about
    // since.
    const auto snapshot = state_.GetState();
    const auto start = state_.Clock().SteadyNow();
    if (snapshot.MirrorActive) {
        try {
            return SendOnce(state_, *inner_, *origin, state_.MapToMirror(*primary), nullptr, token);
        } catch (...) {
            const auto failure = std::current_exception();
            // Only a connection-level failure earns a try at the primary. The caller's
            // cancellation and other exceptions pass through.
            if (token.stop_requested() || !TarneskOrigin::IsConnectFailure(failure)) {
                throw;
            }
            return SendToPrimaryDuringSwitch(state_, *inner_, *origin, *primary, failure, token);
        }
    }

    WatchedPrimarySend send(state_, token);
    const std::shared_ptr<Transfer>& transfer = send.Watchdog();
    std::unique_ptr<HttpResponse> response;
    try {
        response = SendOnce(state_, *inner_, *origin, *primary, transfer, send.Token());
    } catch (...) {
        const auto stage = send.NetworkFailureStage(std::current_exception(), token);
        if (!stage) {
            throw;
        }
        // The process is switched before the caller's stop is checked, so the finding about the
        // primary is recorded even if this request goes no further.
        state_.SwitchToMirror(*stage, transfer->LastActivity(), snapshot.Generation);
        ThrowIfStopRequested(token);
        // The caller's token is used here because the linked one may already have been stopped by
        // the watchdog. A failure of this send goes straight to the caller, with no way back to
        // the primary.
        return SendOnce(state_, *inner_, *origin, state_.MapToMirror(*primary), nullptr, token);
    }

    // This watchdog covers the wait for the response only; ResumingStream creates a new one for
    // each read from the primary body.
    transfer->Disarm();
    // An unknown length counts as a body, because an empty optional differs from 0. A 200 without
    // Content-Length is therefore wrapped, while a 200 with length 0, a 204, a HEAD answer or a
    // 404 is not.
    const bool hasBody =
        response->IsSuccessStatus() && !EqualsIgnoringAsciiCase(origin->Request.Method, "HEAD") &&
        response->Status != 204 && response->ContentLength() != std::optional<std::int64_t>(0);
    if (!hasBody) {
        // With no body left to watch, the answer itself is enough to report the primary as
        // working, an error status included. For a wrapped response the stream makes this call
        // when the body ends.
        state_.RevertToPrimary(snapshot.Generation, start);
        return response;
    }
    std::optional<std::int64_t> rangeEnd;
    if (const auto header = response->Headers.Get("Content-Range")) {
        if (const auto range = ContentRange::Parse(*header); range.End >= 0) {
            rangeEnd = range.End;
        }
    }
    // The local alias lets the lambda capture the state by reference without capturing this. The
    // state must outlive the body, whereas the inner handler and the request copy are kept alive
    // by their shared pointers.
    OriginState& state = state_;
    auto inner = inner_;
    const Uri mirror = state_.MapToMirror(*primary);
    auto mirrorRequest = [&state, inner, origin, mirror, rangeEnd](std::optional<std::int64_t> rangeStart,
                                                                   std::stop_token mirrorToken) {
        // The end is passed only along with a start. Without a start the caller's request is
        // repeated as it was, and its own Range header already bounds it.
        return SendOnce(state, *inner, *origin, mirror, nullptr, mirrorToken, rangeStart,
                        rangeStart ? rangeEnd : std::nullopt);
    };
    // The constructor copies what it needs from the response and keeps no reference to it, so the
    // wrapper can become that same response's body.
    response->Body = std::make_unique<ResumingStream>(
        state_, std::move(response->Body), *response, origin->Request.Method,
        AtMostOneRange(origin->Request.Headers), snapshot.Generation, start, std::move(mirrorRequest));
    return response;
}

OriginState& RequiredOrigin(OriginState* origin, const char* message) {
    // A null pointer is turned into an ArgumentError here, before a reference is formed from it.
    if (origin == nullptr) {
        throw ArgumentError(message, "options.Origin");
    }
    return *origin;
}

std::shared_ptr<OriginHandler> CreateOriginHandler(OriginState& state, std::shared_ptr<IHttpHandler> inner) {
    // Handlers of other types keep whatever connect time-out they have.
    if (auto* curl = dynamic_cast<CurlHttpHandler*>(inner.get())) {
        curl->SetConnectTimeout(state.Timeouts().Connect);
    }
    return std::make_shared<OriginHandler>(state, std::move(inner));
}

std::shared_ptr<HttpClient> CreateOriginHttpClient(OriginState& state, std::shared_ptr<IHttpHandler> inner,
                                                   TimerQueue& timers) {
    // Checked before the move, since a null handler would otherwise go unnoticed until the first
    // send.
    if (!inner) {
        throw ArgumentError("An origin client needs the handler under its origin handler.", "inner");
    }
    return std::make_shared<HttpClient>(CreateOriginHandler(state, std::move(inner)), timers);
}

}  // namespace QuendaLauncher
