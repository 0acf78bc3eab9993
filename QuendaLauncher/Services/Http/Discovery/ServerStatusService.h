#pragma once
// Tells whether the link server of a server profile accepts TCP connections and reports each
// change of that answer. The probe only opens and closes a connection; nothing is sent.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ServerProfile.h"

struct addrinfo;

namespace QuendaLauncher {

class ThreadPool;

// Name resolution with the signature and results of getaddrinfo.
using AddressResolver =
    std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;

class IServerStatusService {
public:
    virtual ~IServerStatusService() = default;
    // Probes the profile's link server until the token stops, calling onChange (true: online)
    // with the first answer and with every change, on this thread. Returns at once for a
    // profile without a usable address; CancelledError when stopped during a connect.
    virtual void Start(const ServerProfile& profile, std::function<void(bool online)> onChange,
                       std::stop_token token) = 0;
};

struct ServerStatusOptions {
    std::chrono::milliseconds ConnectTimeout{4000};
    std::chrono::milliseconds Pause{30'000};
    // getaddrinfo when empty.
    AddressResolver Resolve;
};

class ServerStatusService final : public IServerStatusService {
public:
    // The pause between probes and the connect deadline run on clock; name lookups run on pool,
    // which outlives the service.
    ServerStatusService(IClock& clock, ThreadPool& pool, ServerStatusOptions options = {});

    void Start(const ServerProfile& profile, std::function<void(bool online)> onChange,
               std::stop_token token) override;

    // Whether a TCP connection to host and port is made within the connect time-out;
    // CancelledError when the token stops first.
    bool Probe(const std::string& host, int port, std::stop_token token) const;

    // "host:port", split at the last colon, blanks around either part ignored, port 1 to 65535.
    static bool TryParseEndpoint(std::string_view address, std::string& host, int& port);

private:
    ServerStatusOptions options_;
    IClock& clock_;
    ThreadPool& pool_;
};

}  // namespace QuendaLauncher
