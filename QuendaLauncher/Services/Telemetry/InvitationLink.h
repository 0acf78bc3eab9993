#pragma once
// The player's personal invitation link, as the launcher's presence shows it: an address of the
// service's website under "/invite/" whose last part is the player's referral code.

#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher::InvitationLink {

// The referral code of a link, in lower case: the trimmed text must start (letter case ignored)
// with the website address, "/invite/" and then a code of 4 to 24 ASCII letters, digits and
// hyphens that neither starts nor ends with a hyphen and holds no "--", or of exactly 32
// hexadecimal digits. Nothing for any other text.
std::optional<std::string> ReferralCode(std::string_view link, std::string_view websiteUrl);

// The link of a code on the website: the address (without a trailing "/") + "/invite/" + code.
std::string ForCode(std::string_view websiteUrl, std::string_view code);

// The website's host name, for texts that name the site; the address itself when it has none.
std::string WebsiteHost(std::string_view websiteUrl);

}  // namespace QuendaLauncher::InvitationLink
