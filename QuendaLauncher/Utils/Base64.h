#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) for data the launcher carries as text.

#include <string>
#include <string_view>

namespace QuendaLauncher {

// Decodes Base64 text; white space between characters is skipped. Raises InvalidDataError for
// characters outside the alphabet, misplaced padding or a length that is not a whole number of
// groups.
std::string DecodeBase64(std::string_view text);

}  // namespace QuendaLauncher
