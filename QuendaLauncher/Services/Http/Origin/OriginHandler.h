#pragma once
// The handler in every HTTP client that talks to the service. Requests to the origin hosts
// go to the primary origin under a watchdog, or straight to the mirror while it is active (and,
// when the mirror cannot be reached then, on to the primary for that request alone);
// a connection-level failure or a silent primary moves the whole process to the mirror and
// repeats the request there; a successful primary body is wrapped so that it can continue
// from the mirror. Requests to other hosts pass through untouched.

#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"

namespace QuendaLauncher {

// Request options the handler exchanges with the layers below it.
namespace OriginRequestOptions {
// std::shared_ptr<std::atomic<bool>>: a lower layer may set it once the connection exists.
inline constexpr const char* Connected = "TarneskConnected";
// std::function<void()>: the watchdog pauses between these two around a large upload.
inline constexpr const char* UploadStarted = "TarneskUploadStarted";
inline constexpr const char* UploadCompleted = "TarneskUploadCompleted";
}  // namespace OriginRequestOptions

class OriginHandler final : public IHttpHandler {
public:
    OriginHandler(OriginState& state, std::shared_ptr<IHttpHandler> inner);

    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token token) override;

    // A request body longer than this suspends the watchdog while it is written.
    static constexpr std::size_t LargeUploadBytes = 65536;

private:
    OriginState& state_;
    std::shared_ptr<IHttpHandler> inner_;
};

// The origin state that a service's options must carry; an ArgumentError with message on
// options.Origin when they do not.
OriginState& RequiredOrigin(OriginState* origin, const char* message);

// Puts the origin handler over inner: a libcurl handler gets the origin connect time-out.
std::shared_ptr<OriginHandler> CreateOriginHandler(OriginState& state, std::shared_ptr<IHttpHandler> inner);
// An HTTP client over the origin state and inner (required), whose time-outs run on timers.
std::shared_ptr<HttpClient> CreateOriginHttpClient(OriginState& state, std::shared_ptr<IHttpHandler> inner,
                                                   TimerQueue& timers);

}  // namespace QuendaLauncher
