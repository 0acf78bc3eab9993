#pragma once
// SHA-256 of small buffers and lower-case hexadecimal text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QuendaLauncher {

std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

std::string ToHexLower(std::span<const std::uint8_t> bytes);

}  // namespace QuendaLauncher
