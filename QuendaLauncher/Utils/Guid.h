#pragma once
// 128-bit identifiers: random new ones and the standard text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

struct Guid {
    // The 32 hexadecimal digits in text order.
    std::array<std::uint8_t, 16> Bytes{};

    // A random (version 4) identifier from the secure generator.
    static Guid New();

    // Reads any standard text form: 32 digits, hyphenated, in braces or parentheses, or the
    // "{0x…,0x…,0x…,{0x…,…}}" form; hexadecimal digits in either case. Nothing for other text.
    static std::optional<Guid> Parse(std::string_view text);

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
    std::string ToString() const;
    // 32 lower-case hexadecimal digits.
    std::string ToCompactString() const;

    bool IsEmpty() const;
    friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace QuendaLauncher
