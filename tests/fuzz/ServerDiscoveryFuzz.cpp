// Outside text of server discovery and the status probe: discovery documents (endpoints, server
// list, time-to-live) and link server addresses.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerDiscoveryService.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "tests/fuzz/FuzzSeeds.h"

// Each input goes through three independent parsers: the discovery document, its time-to-live and
// a server endpoint. A refusal by one does not keep the next from running, and a result that
// breaks its rule aborts the process. The service is built once, on the first input, and reused
// for later ones, with a connection that throws instead of reaching a network.
std::vector<std::string> TarneskFuzzSeeds() {
    return {
        R"({"min_version":"1.0","web_url":"https://a.test","news_url":null,"register_url":"javascript:x",)"
        R"("dht_nodes":["n:1",null,""],"servers":["https://a.test/_game/",null],"ttl":60})",
        R"({"ttl":1e3,"servers":[]})", R"([[[[[[]]]]]])", "game.test:29000", " [::1] : +443 "};
}

namespace {

class NoConnection final : public QuendaLauncher::IHttpHandler {
public:
    // Throwing the network failure keeps a run independent of outside servers.
    std::unique_ptr<QuendaLauncher::HttpResponse> Send(QuendaLauncher::HttpRequest&,
                                                       std::stop_token) override {
        throw QuendaLauncher::NetworkError("no network in this program");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    // These statics depend on each other in this order: origin takes timers, and service takes
    // timers and a pointer to origin. Being destroyed in reverse, service goes before what it
    // points to.
    static TimerQueue timers(IClock::System());
    static OriginState origin(IClock::System(), timers, {});
    static ServerDiscoveryService service(
        nullptr, [](const ServerProfile&, const std::string& address) { return !address.empty(); },
        IClock::System(), timers,
        [] {
            ServerDiscoveryOptions options;
            options.Connection = std::make_shared<NoConnection>();
            options.Origin = &origin;
            options.ActiveProfile = [] { return ServerProfile{}; };
            options.CachePath = "/nonexistent/servers-fuzz.json";
            // Checks the links at the point where the service hands them over: an absent link
            // passes, a present one must satisfy IsWebLink. The javascript: register_url in the
            // first seed is there to try this.
            options.ApplyEndpoints = [](auto, auto website, auto news, auto, auto registration) {
                for (const auto& link : {website, news, registration}) {
                    if (link && !ServerDiscoveryService::IsWebLink(*link)) {
                        std::abort();
                    }
                }
            };
            return options;
        }());
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& server : service.ParseConfig(text)) {
            if (server.empty()) {
                std::abort();
            }
        }
    } catch (const InvalidDataError&) {
    }
    try {
        // Zero counts as a failure as well; a time-to-live that is returned must be positive.
        if (ServerDiscoveryService::ParseTtl(text) <= 0) {
            std::abort();
        }
    } catch (const InvalidDataError&) {
    }
    std::string host;
    int port = 0;
    // Returning false is an acceptable answer, so host and port are looked at only after success.
    // Port 65535 passes, while 0 or 65536 aborts.
    if (ServerStatusService::TryParseEndpoint(text, host, port) &&
        (host.empty() || port <= 0 || port > 65535)) {
        std::abort();
    }
    return 0;
}
