#pragma once
// The per-installation data folder: <local application data>/Tarnesk/installations/<key>,
// where the key is derived from the launcher's folder, so two launcher copies never share
// data and one copy always finds its own again. Shared with the updater.

#include <filesystem>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class LauncherUserDataPaths {
public:
    // Fails with IoError when the user's local application data folder is unknown.
    static std::filesystem::path GetRoot(const std::filesystem::path& launcherDirectory);
    static std::filesystem::path GetLogsDirectory(const std::filesystem::path& launcherDirectory);
    // <local application data>/Tarnesk: the folder above "installations".
    static std::filesystem::path GetProductRoot();
    // 64 lower-case hexadecimal digits: SHA-256 of the folder's full path, upper-cased, in UTF-8.
    // Fails with ArgumentError for a blank folder.
    static std::string GetDirectoryKey(std::string_view directory);
    // The folder of the running launcher program.
    static std::filesystem::path LauncherDirectory();
};

}  // namespace QuendaLauncher
