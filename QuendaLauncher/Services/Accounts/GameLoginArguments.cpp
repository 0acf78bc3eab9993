/*
 * Checks and quotes the values that go on the game client's command line and builds the login
 * arguments from them. CanPass decides what may travel, Quote relies on it before choosing a quote
 * character, and Build sends login and password through Quote, so an unfit value stops the build
 * with an exception. The functions keep no state.
 */
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

bool GameLoginArguments::CanPass(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    bool doubleQuote = false;
    bool singleQuote = false;
    // Steps by whole characters: the second byte of É (C3 89) would pass for a control character
    // if bytes were tested singly.
    for (std::size_t offset = 0; offset < value.size();) {
        const Utf8Char c = DecodeUtf8At(value, offset);
        if (!c.Valid || c.CodePoint <= 0x1F || (c.CodePoint >= 0x7F && c.CodePoint <= 0x9F)) {
            return false;
        }
        doubleQuote = doubleQuote || c.CodePoint == U'"';
        singleQuote = singleQuote || c.CodePoint == U'\'';
        offset += c.Length;
    }
    return !(doubleQuote && singleQuote);
}

std::string GameLoginArguments::Quote(std::string_view value) {
    if (!CanPass(value)) {
        throw ArgumentError("The value cannot be passed to the game client.", "value");
    }
    // Nothing is escaped, so the delimiter has to be the quote the value lacks: a"b becomes 'a"b'.
    const char quote = value.find('"') != std::string_view::npos ? '\'' : '"';
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += quote;
    quoted += value;
    quoted += quote;
    return quoted;
}

std::vector<std::string> GameLoginArguments::Build(std::string_view base, std::string_view login,
                                                   std::string_view password,
                                                   std::optional<std::string_view> character) {
    std::vector<std::string> arguments;
    if (const std::string_view marker = Trim(base); !marker.empty()) {
        arguments.emplace_back(marker);
    }
    arguments.push_back("user:" + Quote(login));
    arguments.push_back("pwd:" + Quote(password));
    if (character) {
        // Trim and ParseInt32 accept an optional sign and leading zeros, nothing else.
        if (const auto slot = ParseInt32(Trim(*character)); slot && *slot >= 1 && *slot <= 8) {
            // The character 03 becomes role:3; 0, 9 or other text leaves the role out without an
            // error.
            arguments.push_back("role:" + std::to_string(*slot));
        }
    }
    return arguments;
}

std::string GameLoginArguments::CommandLineText(const std::vector<std::string>& arguments) {
    std::string text;
    // No quotes are added here, so values with spaces have to arrive already quoted.
    for (const std::string& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        text += argument;
    }
    return text;
}

}  // namespace QuendaLauncher
