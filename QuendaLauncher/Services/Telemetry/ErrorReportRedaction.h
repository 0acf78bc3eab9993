#pragma once
// What an error report may carry off the machine: passwords of a client's command line are
// hidden, addresses, the player's folders and user names are replaced by placeholders, and every
// text is cut to its field's length.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

// The player's folders that reports name only by placeholder.
struct RedactedFolders {
    std::filesystem::path Game;          // "<game>": the game client folder of the active profile
    std::filesystem::path Launcher;      // "<launcher>": the launcher's own folder
    std::filesystem::path Temp;          // "<temp>"
    std::filesystem::path LocalAppData;  // "<localappdata>"
    std::filesystem::path Profile;       // "<profile>": the user's home folder
};

class ErrorReportRedactor {
public:
    explicit ErrorReportRedactor(const RedactedFolders& folders);

    // In this order: the value of a "pwd:" word of a game client's command line becomes "***";
    // http(s) addresses become "<http-url>"; the known folders (longest first,
    // case-insensitive, folders of 3 characters or fewer after trimming trailing separators left
    // alone) become their placeholders, also as the game client names them under a runner
    // (Z:\home\ann for /home/ann); the user name in X:\Users\name becomes "[user]"; a /home/,
    // /root/ or /Users/ path, and an X:\home\ or X:\root\ one, becomes "[path]"; then the text
    // is cut to maxLength UTF-16 units. Empty text is returned as it is.
    std::string Redact(std::string_view text, std::size_t maxLength) const;

private:
    struct Folder {
        std::string Text;
        std::string_view Placeholder;
    };
    std::vector<Folder> folders_;
};

// The first maxLength UTF-16 units of a text, never splitting a character.
std::string CutToUtf16Length(std::string_view text, std::size_t maxLength);

}  // namespace QuendaLauncher
