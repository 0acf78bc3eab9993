#pragma once
// Carries the launcher's language into the game client's settings ([UI] Language) when the player
// changes it, unless the player chose another language in the game itself. The file keeps every
// byte the edit does not change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class GameLanguageSync {
public:
    enum class Result { Written = 0, Unchanged = 1, KeptGameChoice = 2, NoGame = 3 };

    static std::string_view ResultName(Result result);

    // Writes the new language code into the client's settings when that is the player's wish.
    // Raises file failures, and InvalidDataError for a settings file that is not text this edit
    // can write back (too large, damaged UTF-16, NUL characters): such a file is left as it was.
    static Result Sync(const std::filesystem::path& gameFolder, std::string_view previousCode,
                       std::string_view newCode);

    // Sync for the launcher's language setting: logs the result, or the failure as a warning,
    // and never raises.
    static std::optional<Result> SyncAfterLauncherChange(const std::filesystem::path& gameFolder,
                                                         std::string_view previousCode,
                                                         std::string_view newCode);

    // The value of key in any [UI] section (the first line that sets it), without surrounding
    // white space and without a comment from ";" or "#" on; nothing when no line sets it.
    static std::optional<std::u32string> ReadUiValue(std::u32string_view text, std::string_view key);
    // The text with key set to value in the first [UI] section: an existing line keeps its
    // spelling and comment; a missing line goes to the end of the section (above the blank lines
    // that close it), a missing section to the end of the text, in the text's own line ends.
    static std::u32string SetUiValue(std::u32string_view text, std::string_view key,
                                     std::u32string_view value);
};

}  // namespace QuendaLauncher
