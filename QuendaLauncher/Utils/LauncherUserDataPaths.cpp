/*
 * Works out where one launcher copy keeps its data by hashing the launcher's folder path into a
 * directory name. GetDirectoryKey normalises the spelling first, since any difference left in the
 * text would lead to another data folder.
 */
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

fs::path LauncherUserDataPaths::GetProductRoot() {
    const fs::path local = Platform::LocalApplicationData();
    if (local.empty()) {
        throw IoError("The current user's local application data directory is unavailable.");
    }
    return local / "Tarnesk";
}

fs::path LauncherUserDataPaths::GetRoot(const fs::path& launcherDirectory) {
    return GetProductRoot() / "installations" / GetDirectoryKey(launcherDirectory.string());
}

fs::path LauncherUserDataPaths::GetLogsDirectory(const fs::path& launcherDirectory) {
    return GetRoot(launcherDirectory) / "logs";
}

std::string LauncherUserDataPaths::GetDirectoryKey(std::string_view directory) {
    if (IsBlank(directory)) {
        throw ArgumentError("The folder is empty.", "directory");
    }
    std::string text(directory);
    // Long-path prefixes name the same folder as the plain path.
    if (text.size() >= 8 && StartsWithIgnoringAsciiCase(text, "\\\\?\\UNC\\")) {
        text = "\\\\" + text.substr(8);
    } else if (text.size() >= 4 && text.starts_with("\\\\?\\")) {
        text = text.substr(4);
    }
    fs::path full = fs::absolute(fs::path(text)).lexically_normal();
    std::string normal = full.string();
    // "/opt/q/" and "/opt/q" must give one key. The size test keeps a lone "/" from becoming
    // empty.
    while (normal.size() > 1 && (normal.back() == '/' || normal.back() == '\\')) {
        normal.pop_back();
    }
    return Sha256Hex(ToUpperInvariant(normal));
}

fs::path LauncherUserDataPaths::LauncherDirectory() {
    return Platform::CurrentExecutablePath().parent_path();
}

}  // namespace QuendaLauncher
