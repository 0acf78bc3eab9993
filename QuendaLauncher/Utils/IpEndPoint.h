#pragma once
// IP addresses and endpoints in the text forms that peer records carry.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

struct IpAddress {
    bool IsV6 = false;
    std::array<std::uint8_t, 16> Bytes{};  // network order; an IPv4 address uses the first four

    static IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

    // Dotted-quad IPv4 text or standard IPv6 text (no zone suffix); nothing for other text.
    static std::optional<IpAddress> Parse(std::string_view text);

    // The canonical text: dotted quad, or compressed lower-case IPv6 text.
    std::string ToString() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpEndPoint {
    IpAddress Address;
    std::uint16_t Port = 0;

    // Fails with ArgumentError (parameter "port") for a port outside 0 to 65535.
    static IpEndPoint Make(const IpAddress& address, std::int64_t port);

    // "a.b.c.d:port" for IPv4, "[v6 text]:port" for IPv6, so that the text parses back.
    std::string ToString() const;

    // The forms ToString writes, the port in decimal digits from 0 to 65535; nothing otherwise.
    static std::optional<IpEndPoint> Parse(std::string_view text);

    friend bool operator==(const IpEndPoint&, const IpEndPoint&) = default;
};

// A decimal port of 1 to 5 digits from 0 to 65535; nothing for any other text.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace QuendaLauncher
