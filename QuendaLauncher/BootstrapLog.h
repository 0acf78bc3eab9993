#pragma once
// The bootstrap log: single lines about the launcher's start written without the logger, for
// what happens before the logger exists or when it cannot be trusted. Writing it never fails.

#include <filesystem>
#include <optional>
#include <string_view>

namespace QuendaLauncher {

class BootstrapLog {
public:
    static constexpr std::string_view FileName = "TarneskLauncher.bootstrap.log";

    // Appends "[yyyy-MM-dd HH:mm:ss.fff] message" and CR LF (local time, UTF-8) to the file in
    // the logs folder of the running launcher's data folder, creating the folder when needed.
    // Every failure, an unavailable data folder included, is swallowed.
    static void Write(std::string_view message);

    // The file for the running launcher, or nothing when its data folder is unavailable.
    static std::optional<std::filesystem::path> FilePath();
};

}  // namespace QuendaLauncher
