#pragma once
// The download id the service's installer hands to setup: taken from the setup command line,
// checked, stored once in the launcher's analytics folder and read back. The first id stored wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

class DownloadIdStore {
public:
    static constexpr std::string_view FileName = "download-id";
    static constexpr std::string_view FolderName = "analytics";

    // The lower-case form of exactly 32 hexadecimal digits; none for anything else.
    static std::optional<std::string> Normalize(std::optional<std::string_view> text);
    // The normalised value after "--download-id" when the arguments also hold "--setup-source";
    // a value that is not an id is ignored with a log line.
    static std::optional<std::string> FromArguments(const std::vector<std::string>& arguments);
    // The id stored in the folder, or none when there is none or it is not exactly an id.
    static std::optional<std::string> TryRead(const std::filesystem::path& folder);
    // Stores the id in the folder unless one is stored already; never fails.
    static void Write(const std::filesystem::path& folder, std::string_view id);
};

}  // namespace QuendaLauncher
