/*
 * Recognises and builds addresses made of the website address, "/invite/" and a code, and keeps no
 * state. Reading and building put the same prefix together, so both accept a website address with
 * or without slashes at its end. Links are compared as plain text; Uri parsing serves only to find
 * the host name.
 */
#include "QuendaLauncher/Services/Telemetry/InvitationLink.h"

#include <algorithm>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"

namespace QuendaLauncher::InvitationLink {

namespace {

constexpr std::string_view InvitePath = "/invite/";

std::string_view WithoutTrailingSlashes(std::string_view url) {
    while (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    return url;
}

bool IsAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsNamedCode(std::string_view code) {
    if (code.size() < 4 || code.size() > 24 || code.front() == '-' || code.back() == '-' ||
        code.find("--") != std::string_view::npos) {
        return false;
    }
    return std::all_of(code.begin(), code.end(), [](char c) { return IsAsciiAlphanumeric(c) || c == '-'; });
}

// Codes of this form are too long for IsNamedCode, so ReferralCode needs both checks; 25 to 31
// characters fit neither.
bool IsHexCode(std::string_view code) {
    return code.size() == 32 && std::all_of(code.begin(), code.end(), IsHexDigit);
}

}  // namespace

std::optional<std::string> ReferralCode(std::string_view link, std::string_view websiteUrl) {
    const std::string_view text = Trim(link);
    const std::string prefix = std::string(WithoutTrailingSlashes(websiteUrl)) + std::string(InvitePath);
    if (!StartsWithIgnoringAsciiCase(text, prefix)) {
        return std::nullopt;
    }
    // The prefix matched, so the text is at least that long and substr cannot throw. Whatever
    // follows the code, even a final slash, counts as part of it and fails both checks.
    const std::string_view code = text.substr(prefix.size());
    if (!IsNamedCode(code) && !IsHexCode(code)) {
        return std::nullopt;
    }
    return ToLowerAscii(code);
}

std::string ForCode(std::string_view websiteUrl, std::string_view code) {
    return std::string(WithoutTrailingSlashes(websiteUrl)) + std::string(InvitePath) + std::string(code);
}

std::string WebsiteHost(std::string_view websiteUrl) {
    const auto uri = Uri::Parse(websiteUrl);
    return uri ? uri->Host : std::string(websiteUrl);
}

}  // namespace QuendaLauncher::InvitationLink
