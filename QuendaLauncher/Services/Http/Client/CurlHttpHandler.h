#pragma once
// The launcher's HTTP handler on libcurl: HTTP/2 where the server offers it (HTTP/1.1
// otherwise), TLS against the system's trust store plus an optional extra CA, decoding of
// gzip, deflate and br, redirects, and cancellation. Event threads drive the handler's
// transfers, so connections are reused across requests; requests that may speak HTTP/2 are
// spread over a few of them, each with its own connections, so that the work of one busy
// origin is not bound to one thread and one connection. Name lookups and TLS sessions are
// shared process-wide. Bodies are streamed: a slow reader pauses the transfer.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

namespace QuendaLauncher {

// The process's HTTP options are one of these, owned by the composition root; services that
// make their own handlers start from the value they are handed.
struct CurlHandlerOptions {
    // Zero leaves libcurl's own connect time-out.
    std::chrono::milliseconds ConnectTimeout{0};
    // A limit on the whole transfer, body included; zero for none. Stall guards live above.
    std::chrono::milliseconds TransferTimeout{0};
    // A CA bundle trusted in addition to the system's store (tests set their own CA).
    std::filesystem::path ExtraCaFile;
    // Connection overrides "host:port:connect-host:connect-port" (as curl's --connect-to).
    std::vector<std::string> ConnectTo;
    // How long a pooled connection may stay idle, and how long it may be reused at all before
    // a new one replaces it; zero leaves libcurl's own rules.
    std::chrono::seconds ConnectionIdleTimeout{0};
    std::chrono::seconds ConnectionLifetime{0};
    int MaxRedirects = 50;
    bool AutomaticDecompression = true;
    // Event threads for requests that may speak HTTP/2, taken in turn; zero: one for every two
    // processors, at least 1 and at most MaxEventThreads.
    int EventThreads = 0;
    static constexpr int MaxEventThreads = 4;
};

class CurlHttpHandler final : public IHttpHandler {
public:
    explicit CurlHttpHandler(CurlHandlerOptions options = {});
    ~CurlHttpHandler() override;
    CurlHttpHandler(const CurlHttpHandler&) = delete;
    CurlHttpHandler& operator=(const CurlHttpHandler&) = delete;

    const CurlHandlerOptions& Options() const { return options_; }
    // Changes the connect time-out of later requests.
    void SetConnectTimeout(std::chrono::milliseconds timeout) { options_.ConnectTimeout = timeout; }

    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token token) override;

    struct Loop;
    struct Transfer;

private:
    std::shared_ptr<Loop> LoopFor(const HttpRequest& request);

    CurlHandlerOptions options_;
    // Requests that may speak HTTP/2 and requests held to HTTP/1.x never share connections:
    // libcurl (7.88) can send both kinds on one new HTTP/1.1 connection to an origin and hand
    // each the other's response. Each thread starts with the first request it is given.
    std::mutex loopsMutex_;
    std::vector<std::shared_ptr<Loop>> loops_;  // HTTP/2-capable, taken in turn
    std::size_t nextLoop_ = 0;
    std::shared_ptr<Loop> http1Loop_;
};

}  // namespace QuendaLauncher
