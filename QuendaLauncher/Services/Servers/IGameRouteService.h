#pragma once
// The game server address of a launch, as the view models ask for it.

#include <chrono>
#include <optional>
#include <string>

namespace QuendaLauncher {

struct GameRoute {
    std::string Class;    // "trusted" or "new"
    std::string Address;  // "port:host"
    std::chrono::system_clock::time_point ReceivedAtUtc;

    // "GameRoute { Class = …, Address = …, ReceivedAtUtc = … }"
    std::string ToString() const;

    friend bool operator==(const GameRoute&, const GameRoute&) = default;
};

class IGameRouteService {
public:
    virtual ~IGameRouteService() = default;

    // The cached route's address when it is fresh now, else defaultAddress; never fails.
    virtual std::string ResolveAddress(const std::string& defaultAddress,
                                       std::chrono::milliseconds registrationWait) = 0;
    // The cached route; nothing when it is missing, damaged or incomplete.
    virtual std::optional<GameRoute> LoadCache() const = 0;
};

}  // namespace QuendaLauncher
