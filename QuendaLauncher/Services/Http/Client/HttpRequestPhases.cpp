/*
 * Carries a phase sink in a request's option map, so that lower layers find it without a parameter
 * of their own.
 */
#include "QuendaLauncher/Services/Http/Client/HttpRequestPhases.h"

#include <any>

namespace QuendaLauncher {

void HttpRequestPhases::Attach(HttpRequest& request, HttpPhaseSink sink) {
    request.Options[SinkOption] = std::move(sink);
}

HttpPhaseSink HttpRequestPhases::SinkOf(const HttpRequest& request) {
    const auto found = request.Options.find(SinkOption);
    if (found == request.Options.end()) {
        return {};
    }
    // The pointer form of any_cast gives null for a value of another type instead of throwing.
    const auto* sink = std::any_cast<HttpPhaseSink>(&found->second);
    return sink != nullptr ? *sink : HttpPhaseSink{};
}

}  // namespace QuendaLauncher
