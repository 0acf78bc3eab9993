#pragma once
// The launcher's version texts ("1.0.25", "1.0.25+b7", "2.1-beta"): which texts look like a
// version, how they compare and how they are shown. A launcher build is never replaced by an
// older one, so every update decision goes through IsNewerVersion.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

// Two to four components; an absent component is -1 and sorts below every present one.
struct LauncherVersion {
    std::array<int, 4> Components{-1, -1, -1, -1};

    friend auto operator<=>(const LauncherVersion&, const LauncherVersion&) = default;
};

class LauncherVersionText {
public:
    // 1 to 50 characters, the first a digit, all of them ASCII letters, digits, "+", "-", "." or "_".
    static bool IsVersionLike(std::string_view text);
    // The text cut at its first "+" and then at its first "-", ".0" appended when it has no ".";
    // fails with InvalidDataError unless that is two to four dot-separated non-negative integers.
    static LauncherVersion ParseVersion(std::string_view text);
    static std::optional<LauncherVersion> TryParseVersion(std::string_view text);
    // Whether a is a later version than b; texts that do not parse compare as byte strings.
    static bool IsNewerVersion(std::string_view a, std::string_view b);
    // "major.minor.build" (build 0 when absent, revision dropped); a text that does not parse
    // comes back unchanged.
    static std::string FormatVersion(std::string_view text);
};

}  // namespace QuendaLauncher
