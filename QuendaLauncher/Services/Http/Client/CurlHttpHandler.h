#pragma once
// The launcher's HTTP handler on libcurl: HTTP/2 where the server offers it (HTTP/1.1
// otherwise), TLS against the system's trust store plus an optional extra CA, decoding of
// gzip, deflate and br, redirects, and cancellation. Bodies are streamed: a slow reader pauses
// the transfer. Name lookups and TLS sessions are shared process-wide.
//
// Threads and connections: the handler's transfers run on event loops that it shares with the
// other handlers made over the same CurlEventLoops (the composition root's, handed down in the
// options), but its connections are its own. It keeps lanes, each a multi handle of its own
// (and so a connection cache of its own) placed on one of the loops: requests that may speak
// HTTP/2 are taken in turn by a few lanes on different threads, so that the work of one busy
// origin is not bound to one thread and one connection; requests held to HTTP/1.x have a lane
// of their own. So whatever another handler does, a handler's requests reuse only the
// connections that its own earlier requests made, two handlers (a download's segments) never
// share a connection, and every option below is set on each of the handler's transfers, the
// idle and lifetime limits of its connections among them. A lane is made, and its loop's thread
// started, with the first request that needs it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

namespace QuendaLauncher {

class CurlEventLoops;

// The process's HTTP options are one of these, owned by the composition root; services that
// make their own handlers start from the value they are handed.
struct CurlHandlerOptions {
    // Zero leaves libcurl's own connect time-out.
    std::chrono::milliseconds ConnectTimeout{0};
    // A limit on the whole transfer, body included; zero for none. Stall guards live above.
    std::chrono::milliseconds TransferTimeout{0};
    // A CA bundle trusted in addition to the system's store (tests set their own CA).
    std::filesystem::path ExtraCaFile;
    // A CA bundle read instead of the system's bundle file, as the environment names one to
    // curl (CaBundleFromEnvironment); the system's certificate folder stays trusted. Empty keeps
    // the system's bundle. An ExtraCaFile takes its place.
    std::filesystem::path CaBundle;
    // Connection overrides "host:port:connect-host:connect-port" (as curl's --connect-to).
    std::vector<std::string> ConnectTo;
    // How long a pooled connection may stay idle, and how long it may be reused at all before
    // a new one replaces it; zero leaves libcurl's own rules.
    std::chrono::seconds ConnectionIdleTimeout{0};
    std::chrono::seconds ConnectionLifetime{0};
    int MaxRedirects = 50;
    bool AutomaticDecompression = true;
    // Event threads for requests that may speak HTTP/2, taken in turn, each with connections of
    // its own; zero: CurlEventLoops::DefaultThreads(). At most CurlEventLoops::MaxThreads, and
    // no more than the event loops have.
    int EventThreads = 0;
    // The event loops that the handler's transfers run on: the composition root's. A handler
    // made without them makes its own, with as many threads as EventThreads asks for (tests and
    // tools that stand alone).
    std::shared_ptr<CurlEventLoops> EventLoops;
};

// The CA bundle that curl's environment names: CURL_CA_BUNDLE, else SSL_CERT_FILE (a variable
// set to the empty text counts as unset); empty when neither does. lookup reads one variable
// (nullptr when it is unset): the composition root hands in the process environment.
std::filesystem::path CaBundleFromEnvironment(const std::function<const char*(const char*)>& lookup);

class CurlHttpHandler final : public IHttpHandler {
public:
    explicit CurlHttpHandler(CurlHandlerOptions options = {});
    // Lets go of its lanes; a lane that a response body still reads from stays until the body
    // goes.
    ~CurlHttpHandler() override;
    CurlHttpHandler(const CurlHttpHandler&) = delete;
    CurlHttpHandler& operator=(const CurlHttpHandler&) = delete;

    // With the event loops that the handler's transfers run on.
    const CurlHandlerOptions& Options() const { return options_; }
    // Changes the connect time-out of later requests.
    void SetConnectTimeout(std::chrono::milliseconds timeout) { options_.ConnectTimeout = timeout; }

    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token token) override;

    struct Lane;
    struct Transfer;

private:
    std::shared_ptr<Lane> LaneFor(const HttpRequest& request);

    CurlHandlerOptions options_;
    // The loop of the handler's first lane; the others follow it.
    std::size_t place_ = 0;
    // Requests that may speak HTTP/2 and requests held to HTTP/1.x never share connections:
    // libcurl (7.88) can send both kinds on one new HTTP/1.1 connection to an origin and hand
    // each the other's response.
    std::mutex lanesMutex_;
    std::vector<std::shared_ptr<Lane>> lanes_;  // HTTP/2-capable, taken in turn
    std::size_t nextLane_ = 0;
    std::shared_ptr<Lane> http1Lane_;
};

}  // namespace QuendaLauncher
