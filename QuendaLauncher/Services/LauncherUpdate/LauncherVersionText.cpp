/*
 * Cuts version texts into numbers, compares them and formats them for display. Parsing rests on
 * TryParseVersion: ParseVersion turns its empty answer into an exception, while IsNewerVersion and
 * FormatVersion fall back to the raw text. IsVersionLike checks only length and characters, so
 * "1..2" passes it and still does not parse.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionText.h"

#include <charconv>
#include <limits>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

bool LauncherVersionText::IsVersionLike(std::string_view text) {
    if (text.empty() || text.size() > 50 || text.front() < '0' || text.front() > '9') {
        return false;
    }
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '+' && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

std::optional<LauncherVersion> LauncherVersionText::TryParseVersion(std::string_view text) {
    // A missing separator leaves the text whole, since find then gives npos. "1-rc+2" becomes
    // "1-rc", then "1", and gets ".0" below.
    text = text.substr(0, text.find('+'));
    text = text.substr(0, text.find('-'));
    std::string core(text);
    if (core.find('.') == std::string::npos) {
        core += ".0";
    }
    LauncherVersion version;
    std::size_t count = 0;
    std::string_view rest = core;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        int value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Rejects an empty part, a number too large for int, trailing characters as in "2a", and a
        // fifth component before it could be written past the array.
        if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 0 ||
            count == version.Components.size()) {
            return std::nullopt;
        }
        version.Components[count++] = value;
        if (dot == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    if (count < 2) {
        return std::nullopt;
    }
    return version;
}

LauncherVersion LauncherVersionText::ParseVersion(std::string_view text) {
    if (auto version = TryParseVersion(text)) {
        return *version;
    }
    throw InvalidDataError("Version string portion was too short or too long.");
}

bool LauncherVersionText::IsNewerVersion(std::string_view a, std::string_view b) {
    const auto first = TryParseVersion(a);
    const auto second = TryParseVersion(b);
    if (first && second) {
        // Numbers decide, so "1.0.10" beats "1.0.9"; build ids were cut off, so "1.0.25+b8" is not
        // newer than "1.0.25+b7".
        return *first > *second;
    }
    return a > b;
}

std::string LauncherVersionText::FormatVersion(std::string_view text) {
    const auto version = TryParseVersion(text);
    if (!version) {
        return std::string(text);
    }
    const auto& c = version->Components;
    // "2.1-beta" gives "2.1.0".
    return std::to_string(c[0]) + "." + std::to_string(c[1]) + "." + std::to_string(c[2] < 0 ? 0 : c[2]);
}

}  // namespace QuendaLauncher
