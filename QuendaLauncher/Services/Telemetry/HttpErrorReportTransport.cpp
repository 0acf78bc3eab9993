#include "QuendaLauncher/Services/Telemetry/HttpErrorReportTransport.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Http/HttpMessages.h"
#include "QuendaLauncher/Services/Http/OriginHandler.h"
#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

HttpErrorReportTransport::HttpErrorReportTransport(OriginState& origin, const std::string& launcherVersion,
                                                   std::shared_ptr<IHttpHandler> inner, IClock* clock)
    : client_(
          CreateOriginHttpClient(origin, std::move(inner),
                                 std::make_shared<TimerQueue>(clock != nullptr ? *clock : IClock::System()))),
      userAgent_("TarneskLauncher/" + launcherVersion) {
    client_->Timeout = Timeout;
}

int HttpErrorReportTransport::Post(const std::string& url, const std::string& body) {
    HttpRequest request;
    request.Method = "POST";
    request.Url = url;
    request.Version = client_->DefaultRequestVersion;
    request.VersionPolicy = client_->DefaultVersionPolicy;
    request.Headers.Set("User-Agent", userAgent_);
    request.Content = std::make_shared<HttpContent>(body);
    request.Content->Headers.Set("Content-Type", "application/json; charset=utf-8");
    // Only the status matters; the response and its connection go as soon as it is read.
    return client_->Send(request, {})->Status;
}

}  // namespace QuendaLauncher
