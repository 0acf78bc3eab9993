#pragma once
// The request phases that the HTTP stack reports while it sends: request headers going out
// (a connection exists), response headers in, a redirect followed. The sender puts a sink into
// the request's options; the stack calls it from its own thread, so the phases reach whoever
// watches that request.

#include <functional>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

namespace QuendaLauncher {

enum class HttpRequestPhase { RequestHeadersStart, ResponseHeadersStop, Redirect };

using HttpPhaseSink = std::function<void(HttpRequestPhase)>;

class HttpRequestPhases {
public:
    // The request option that holds the request's HttpPhaseSink.
    static constexpr const char* SinkOption = "HttpPhaseSink";

    // Makes sink the one that request's phases reach.
    static void Attach(HttpRequest& request, HttpPhaseSink sink);
    // The sink the request carries, or an empty one.
    static HttpPhaseSink SinkOf(const HttpRequest& request);
};

}  // namespace QuendaLauncher
