/*
 * Converts account text, dates and passwords between their stored and in-memory forms, and keeps
 * no state. Reading decodes the bytes and then parses the JSON; writing produces text in one fixed
 * layout. Passwords go through the caller's protector, and the temporary plain byte buffers are
 * wiped on the way.
 */
#include "QuendaLauncher/Services/Accounts/AccountFileSupport.h"

#include <span>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher::AccountFiles {

DateTime NowUtc(const IClock& clock) {
    return DateTime::FromUtc(clock.UtcNow());
}

std::optional<DateTime> ParseUtc(std::string_view text) {
    const auto parsed = DateTime::ParseIso8601(text);
    if (!parsed) {
        return std::nullopt;
    }
    DateTime utc;
    // An offset is folded into the ticks: 12:00 at +02:00 becomes 10:00 marked Utc.
    utc.Ticks = parsed->UtcTicks();
    utc.Kind = DateTimeKind::Utc;
    return utc;
}

nlohmann::json ParseDocument(std::string_view bytes) {
    const std::string text = JsonDocumentText(bytes);
    try {
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::parse_error& failure) {
        // The parser's own message quotes the text around the fault, which may be a password.
        throw InvalidDataError("The file is not valid JSON (fault at byte " + std::to_string(failure.byte) +
                               ").");
    }
}

std::string WriteDocument(const nlohmann::ordered_json& document) {
    // Invalid UTF-8 is written as U+FFFD; with the library's default handler dump would throw, and
    // one bad name would stop the whole save.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Protect(ISecretProtector& protector, std::string_view password) {
    // A separate copy, because the caller's view is read-only and cannot be wiped here.
    std::vector<std::uint8_t> plain(password.begin(), password.end());
    try {
        const std::vector<std::uint8_t> sealed = protector.Protect(plain);
        Platform::WipeBytes(plain);
        return ToBase64(sealed);
    } catch (...) {
        Platform::WipeBytes(plain);
        throw;
    }
}

std::optional<std::string> Unprotect(ISecretProtector& protector, std::string_view stored) {
    const auto sealed = FromBase64(stored);
    if (!sealed) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain = protector.Unprotect(*sealed);
    std::string text(plain.begin(), plain.end());
    // Only the byte buffer is cleared; the returned text is still plain, and wiping it is up to
    // the caller.
    Platform::WipeBytes(plain);
    return text;
}

bool IsFileFailure(const std::exception& failure) {
    return dynamic_cast<const IoError*>(&failure) != nullptr ||
           dynamic_cast<const AccessDeniedError*>(&failure) != nullptr;
}

}  // namespace QuendaLauncher::AccountFiles
