#pragma once
// The game server address of a launch: a route cached in the launcher's data folder when it is
// well-formed and at most 12 hours old, otherwise the profile's default. Also the one check of
// the "port:host" address form that the client's server selection relies on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Servers/IGameRouteService.h"

namespace QuendaLauncher {

class DeviceFingerprintService;

class GameRouteService final : public IGameRouteService {
public:
    static constexpr std::chrono::seconds MaxAge{12 * 60 * 60};
    static constexpr std::chrono::milliseconds LaunchWait{5000};
    static constexpr std::uintmax_t MaxCacheBytes = 64 * 1024;

    // The cache file: <data folder>/.cache/game-route.json.
    static std::filesystem::path CachePath(const std::filesystem::path& dataRoot);

    // device may be null: there is then no registration to wait for.
    GameRouteService(std::filesystem::path cacheFile, std::shared_ptr<DeviceFingerprintService> device,
                     const IClock& clock);

    // The cached route's address when it is fresh now, else defaultAddress; never fails.
    std::string ResolveAddress(const std::string& defaultAddress,
                               std::chrono::milliseconds registrationWait = LaunchWait) override;

    // The cached route; nothing when the file is missing, damaged or incomplete.
    std::optional<GameRoute> LoadCache() const override;

    // Whether the text, trimmed, is "port:host" with a port of 1 to 65535 and a host that is a
    // dotted IPv4 address or a DNS name of labels of 1 to 63 letters, digits and inner hyphens.
    static bool IsValidAddress(std::optional<std::string_view> address);
    static std::string NormalizeClass(std::optional<std::string_view> routeClass);
    // Valid, received no later than now and at most MaxAge before it.
    static bool IsFresh(const std::optional<GameRoute>& route, std::chrono::system_clock::time_point now);

private:
    std::filesystem::path cacheFile_;
    std::shared_ptr<DeviceFingerprintService> device_;
    const IClock& clock_;
};

}  // namespace QuendaLauncher
