/*
 * Converts IP addresses and endpoints between text and bytes, leaving the address grammar to
 * inet_pton and inet_ntop. IpEndPoint::Parse splits its text at the last colon and gives the
 * halves to ParsePort and IpAddress::Parse. Malformed text yields nothing, whereas Make throws for
 * a port out of range.
 */
#include "QuendaLauncher/Utils/IpEndPoint.h"

#include <arpa/inet.h>

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

IpAddress IpAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.Bytes[0] = a;
    address.Bytes[1] = b;
    address.Bytes[2] = c;
    address.Bytes[3] = d;
    return address;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    // The longest IPv6 text with an embedded IPv4 part has 45 characters.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a view does not promise. Embedded nulls were
    // refused above, so it judges the whole text and not just a prefix.
    const std::string terminated(text);
    IpAddress address;
    if (::inet_pton(AF_INET, terminated.c_str(), address.Bytes.data()) == 1) {
        return address;
    }
    address.IsV6 = true;
    if (::inet_pton(AF_INET6, terminated.c_str(), address.Bytes.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

std::string IpAddress::ToString() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(IsV6 ? AF_INET6 : AF_INET, Bytes.data(), buffer, sizeof buffer);
    return buffer;
}

IpEndPoint IpEndPoint::Make(const IpAddress& address, std::int64_t port) {
    // Checked before narrowing, since 65536 would otherwise wrap to port 0.
    if (port < 0 || port > 65535) {
        throw ArgumentError("Specified argument was out of the range of valid values. (Parameter 'port')",
                            "port");
    }
    return IpEndPoint{address, static_cast<std::uint16_t>(port)};
}

std::string IpEndPoint::ToString() const {
    const std::string address = Address.ToString();
    return (Address.IsV6 ? "[" + address + "]" : address) + ":" + std::to_string(Port);
}

std::optional<IpEndPoint> IpEndPoint::Parse(std::string_view text) {
    // The last colon, because IPv6 text has its own: "[::1]:443" splits into "[::1]" and "443".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = ParsePort(text.substr(colon + 1));
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    const auto address = IpAddress::Parse(host);
    if (!port || !address || address->IsV6 != bracketed) {
        return std::nullopt;
    }
    return IpEndPoint{*address, *port};
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count as
    // digits: "00080" is port 80, "000080" is refused.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace QuendaLauncher
