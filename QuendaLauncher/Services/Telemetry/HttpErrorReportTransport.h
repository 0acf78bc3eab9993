#pragma once
// Error-report delivery over the launcher's HTTP stack: one POST per report through the origin
// handler (so it follows the primary/mirror switch), with a 10-second time-out and the
// launcher's User-Agent.

#include <chrono>
#include <memory>
#include <string>

#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"

namespace QuendaLauncher {

class HttpClient;
class IHttpHandler;
class OriginState;
class TimerQueue;

class HttpErrorReportTransport final : public IErrorReportTransport {
public:
    static constexpr std::chrono::seconds Timeout{10};

    // inner (required) is the socket-level handler under the origin handler over origin. The
    // time-out runs on timers, which outlive the transport.
    HttpErrorReportTransport(OriginState& origin, const std::string& launcherVersion,
                             std::shared_ptr<IHttpHandler> inner, TimerQueue& timers);

    int Post(const std::string& url, const std::string& body) override;

private:
    std::shared_ptr<HttpClient> client_;
    std::string userAgent_;
};

}  // namespace QuendaLauncher
