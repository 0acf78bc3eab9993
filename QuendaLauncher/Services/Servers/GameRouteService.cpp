/*
 * Chooses the server address for a launch: the cached one if it is well formed and recent enough,
 * otherwise the caller's default. ResolveAddress first gives the device registration time to
 * finish, then LoadCache decrypts, decodes and parses the cache file, and IsFresh judges the
 * result. A cache that is absent or cannot be read yields no route, so a launch falls back to the
 * default instead of failing.
 */
#include "QuendaLauncher/Services/Servers/GameRouteService.h"

#include <exception>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/GameRouteCache.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Servers/ServerListCipher.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Colons, spaces and underscores are refused, which also rules out IPv6 hosts and a second colon.
bool IsHostCharacter(char c) {
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// Expects digits and dots only, as IsValidAddress ensures; std::stoi would throw on a part made of
// other characters.
bool IsDottedQuad(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // The length is tested before the conversion, so the number stays small. "256" fails,
        // "010" counts as 10, and a leading, trailing or doubled dot fails as an empty part.
        if (part.empty() || part.size() > 3 || std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts == 4;
}

// Each label needs 1 to 63 characters and no hyphen at either end. A single label such as
// "localhost" passes; a trailing dot leaves an empty label and fails.
bool IsDnsName(std::string_view host) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

std::string FormatUtc(std::chrono::system_clock::time_point moment) {
    return DateTime::FromUtc(moment).ToIso8601();
}

}  // namespace

std::string GameRoute::ToString() const {
    return "GameRoute { Class = " + Class + ", Address = " + Address +
           ", ReceivedAtUtc = " + FormatUtc(ReceivedAtUtc) + " }";
}

fs::path GameRouteService::CachePath(const fs::path& dataRoot) {
    return dataRoot / ".cache" / "game-route.json";
}

// The clock is held by reference and must outlive the service. The device service may be null, in
// which case no registration is waited for.
GameRouteService::GameRouteService(fs::path cacheFile, std::shared_ptr<DeviceFingerprintService> device,
                                   const IClock& clock)
    : cacheFile_(std::move(cacheFile)), device_(std::move(device)), clock_(clock) {}

bool GameRouteService::IsValidAddress(std::optional<std::string_view> address) {
    if (!address) {
        return false;
    }
    const std::string_view text = Trim(*address);
    // The port comes before the host: "8080:localhost" has its colon at 4, giving port 8080 and
    // host "localhost". A colon beyond index 5 would mean a port of more than five digits.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 5) {
        return false;
    }
    const std::string_view port = text.substr(0, colon);
    const std::string_view host = text.substr(colon + 1);
    for (char c : port) {
        if (!IsDigit(c)) {
            return false;
        }
    }
    // At most five digits remain here, so the value cannot exceed 99999 and the conversion cannot
    // overflow; 0 and 65536 upwards are refused next.
    const int portNumber = std::stoi(std::string(port));
    if (portNumber < 1 || portNumber > 65535) {
        return false;
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    bool digitsAndDots = true;
    for (char c : host) {
        if (!IsHostCharacter(c)) {
            return false;
        }
        digitsAndDots = digitsAndDots && (IsDigit(c) || c == '.');
    }
    // A host of digits and dots alone must be a full IPv4 address; otherwise "1.2.3" would pass as
    // a DNS name.
    return digitsAndDots ? IsDottedQuad(host) : IsDnsName(host);
}

std::string GameRouteService::NormalizeClass(std::optional<std::string_view> routeClass) {
    // A missing or unknown class becomes "new"; only "trusted", in any letter case, is kept.
    return routeClass && EqualsIgnoringAsciiCase(*routeClass, "trusted") ? "trusted" : "new";
}

bool GameRouteService::IsFresh(const std::optional<GameRoute>& route,
                               std::chrono::system_clock::time_point now) {
    // Compared with "now - MaxAge" rather than by subtracting the received time: the latter comes
    // from a file and may lie at either end of the clock's range.
    return route && IsValidAddress(route->Address) && now >= route->ReceivedAtUtc &&
           route->ReceivedAtUtc >= now - MaxAge;
}

std::optional<GameRoute> GameRouteService::LoadCache() const {
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is treated like an
    // absent cache.
    if (!fs::exists(cacheFile_, error)) {
        return std::nullopt;
    }
    try {
        const std::string bytes = Platform::ReadFile(cacheFile_, MaxCacheBytes);
        std::string plain;
        if (!ServerListCipher::TryDecrypt(bytes, plain)) {
            return std::nullopt;
        }
        // The decrypted text must start with FF FE, the UTF-16 little-endian byte order mark,
        // which is cut off before decoding. The size test comes first so that both bytes exist.
        if (plain.size() < 2 || static_cast<unsigned char>(plain[0]) != 0xFF ||
            static_cast<unsigned char>(plain[1]) != 0xFE) {
            return std::nullopt;
        }
        const std::string text = ToUtf8(DecodeText(std::string_view(plain).substr(2), TextEncoding::Utf16Le));
        const std::optional<GameRouteCache> cache = P2PJsonContext::Deserialize<GameRouteCache>(text);
        // The class may be missing, since NormalizeClass has a default for it; the address and the
        // time have none.
        if (!cache || !cache->address || !cache->receivedAt) {
            return std::nullopt;
        }
        const std::optional<DateTimeOffset> received = DateTimeOffset::ParseIso8601(*cache->receivedAt);
        if (!received) {
            return std::nullopt;
        }
        // The offset is folded into UTC: 12:00+03:00 becomes 09:00 UTC, comparable with the
        // clock's UTC time.
        const DateTime utc{received->UtcTicks(), DateTimeKind::Utc, 0};
        return GameRoute{NormalizeClass(cache->class_), *cache->address, utc.ToUtcTimePoint()};
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Game route: cache not read: ") + failure.what());
        return std::nullopt;
    }
}

std::string GameRouteService::ResolveAddress(const std::string& defaultAddress,
                                             std::chrono::milliseconds registrationWait) {
    if (device_ != nullptr) {
        try {
            // Done before the cache is read, so a route stored during the wait is still picked up.
            // A failed wait is only logged, and the cache is tried all the same.
            device_->WaitForRegistration(registrationWait);
        } catch (const std::exception& failure) {
            Logger::Debug(std::string("Game route: registration wait failed: ") + failure.what());
        }
    }
    const std::optional<GameRoute> route = LoadCache();
    const bool cached = IsFresh(route, clock_.UtcNow());
    Logger::Info(std::string("Game route for launch: ") + (cached ? "cached" : "default"));
    // IsFresh is false for an empty route, so the dereference happens only when there is one.
    return cached ? route->Address : defaultAddress;
}

}  // namespace QuendaLauncher
