#pragma once
// What the two account files share: their dates, reading their text, and turning a password into
// its stored protected form and back with the plain bytes wiped after each step.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"

namespace QuendaLauncher::AccountFiles {

// The most text an account file may hold; far above any real list.
inline constexpr std::uintmax_t MaxFileBytes = 16u << 20;

DateTime NowUtc(const IClock& clock);
// Any ISO 8601 date and time, moved to UTC; nothing for other text.
std::optional<DateTime> ParseUtc(std::string_view text);

// The file's JSON (a byte-order mark selects its encoding); InvalidDataError, which never quotes
// the file's text, when it is not JSON. Comments and trailing commas are refused.
nlohmann::json ParseDocument(std::string_view bytes);
// Indented by two spaces, UTF-8 without a byte-order mark.
std::string WriteDocument(const nlohmann::ordered_json& document);

// UTF-8 bytes of the password → Protect → Base64; raises what the protector raises.
std::string Protect(ISecretProtector& protector, std::string_view password);
// Base64 → Unprotect → text; nothing when the text is not Base64; raises what the protector raises.
std::optional<std::string> Unprotect(ISecretProtector& protector, std::string_view stored);

// Whether the failure is one of reading or writing a file (input/output or refused access).
bool IsFileFailure(const std::exception& failure);

}  // namespace QuendaLauncher::AccountFiles
