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
class IClock;
class IHttpHandler;
class OriginState;

class HttpErrorReportTransport final : public IErrorReportTransport {
public:
    static constexpr std::chrono::seconds Timeout{10};

    // inner is the socket-level handler under the origin handler over origin; a new libcurl one
    // when null. The time-out runs on clock (the system clock when null).
    HttpErrorReportTransport(OriginState& origin, const std::string& launcherVersion,
                             std::shared_ptr<IHttpHandler> inner = nullptr, IClock* clock = nullptr);

    int Post(const std::string& url, const std::string& body) override;

private:
    std::shared_ptr<HttpClient> client_;
    std::string userAgent_;
};

}  // namespace QuendaLauncher
