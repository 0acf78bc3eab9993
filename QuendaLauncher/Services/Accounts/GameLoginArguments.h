#pragma once
// The login part of the game client's command line: the launch marker, then the quoted login,
// password and character slot. The pieces are handed to the client as separate arguments of its
// argument vector, never through a shell; the text form joins them with single spaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Services/Launch/GameClientContract.h"

namespace QuendaLauncher {

// The token the game client looks for on its command line; every login form carries it once.
inline constexpr std::string_view LaunchMarker = GameClientContract::LaunchMarker;

class GameLoginArguments {
public:
    // Whether a value can travel in the command line: not empty, valid UTF-8, no control
    // character (U+0000-U+001F, U+007F-U+009F), and not both a double and a single quote.
    static bool CanPass(std::string_view value);

    // The value in single quotes when it holds a double quote, else in double quotes; raises
    // ArgumentError "The value cannot be passed to the game client." when CanPass refuses it.
    static std::string Quote(std::string_view value);

    // The marker (the trimmed base), "user:" with the quoted login, "pwd:" with the quoted
    // password, and "role:N" when the character reads as a whole number from 1 to 8.
    static std::vector<std::string> Build(std::string_view base, std::string_view login,
                                          std::string_view password,
                                          std::optional<std::string_view> character = std::nullopt);

    // The arguments as one command-line text, separated by single spaces.
    static std::string CommandLineText(const std::vector<std::string>& arguments);
};

}  // namespace QuendaLauncher
