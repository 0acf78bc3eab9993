#pragma once
// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding, no line breaks).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

std::string ToBase64(std::span<const std::uint8_t> bytes);

// The bytes of a padded Base64 text; nothing for any other text (white space, a missing or
// misplaced '=', a character outside the alphabet, a length that is not a multiple of four).
std::optional<std::vector<std::uint8_t>> FromBase64(std::string_view text);

// Decodes padded Base64 text that may be broken into lines: white space between characters is
// skipped. Raises InvalidDataError for anything else FromBase64 refuses.
std::string DecodeBase64(std::string_view text);

}  // namespace QuendaLauncher
