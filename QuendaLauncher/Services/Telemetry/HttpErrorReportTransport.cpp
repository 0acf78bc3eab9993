#include "QuendaLauncher/Services/Telemetry/HttpErrorReportTransport.h"

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"

namespace QuendaLauncher {

HttpErrorReportTransport::HttpErrorReportTransport(OriginState& origin, const std::string& launcherVersion,
                                                   std::shared_ptr<IHttpHandler> inner, TimerQueue& timers)
    : client_(CreateOriginHttpClient(origin, std::move(inner), timers)),
      userAgent_("TarneskLauncher/" + launcherVersion) {
    client_->Timeout = Timeout;
}

int HttpErrorReportTransport::Post(const std::string& url, const std::string& body) {
    HttpRequest request = client_->JsonPost(url, body);
    request.Headers.Set("User-Agent", userAgent_);
    // Only the status matters; the response and its connection go as soon as it is read.
    return client_->Send(request, {})->Status;
}

}  // namespace QuendaLauncher
