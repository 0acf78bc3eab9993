#pragma once
// The in-game network probe: pings the game's link server (and optionally tries TCP connections
// to it) and logs one line with loss and round-trip figures. Blocking; run on the thread pool.
// The launcher has no implementation yet, so callers look it up as optional and skip the probe
// without one.

#include <stop_token>
#include <string_view>

namespace QuendaLauncher {

class INetworkProbe {
public:
    virtual ~INetworkProbe() = default;

    // address is "port:host"; any other form ends the call at once without probing.
    virtual void Run(std::string_view address, std::string_view label, int pingCount, bool withTcpCheck,
                     std::stop_token token) = 0;
};

}  // namespace QuendaLauncher
