#pragma once
// The request phases that the HTTP stack reports while it sends: request headers going out
// (a connection exists), response headers in, a redirect followed. A sink is captured on
// the sending flow when the request starts, so the phases reach whoever watches that flow
// even though the stack's own thread raises them.

#include <functional>

namespace QuendaLauncher {

enum class HttpRequestPhase { RequestHeadersStart, ResponseHeadersStop, Redirect };

using HttpPhaseSink = std::function<void(HttpRequestPhase)>;

class HttpRequestPhases {
public:
    // Installs the function that, on a sending thread, returns the sink for that flow
    // (or an empty sink). Set once per process by whoever observes the phases.
    static void SetCapture(std::function<HttpPhaseSink()> capture);
    // Called by the stack on the sending thread.
    static HttpPhaseSink Capture();
};

}  // namespace QuendaLauncher
