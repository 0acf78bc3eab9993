/*
 * Appends one stamped line at a time to a file in the private logs folder, resolving the path anew
 * on each write and turning every exception into silence.
 */
#include "QuendaLauncher/BootstrapLog.h"

#include <string>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

std::optional<std::filesystem::path> BootstrapLog::FilePath() {
    try {
        return LauncherUserDataPaths::GetLogsDirectory(LauncherUserDataPaths::LauncherDirectory()) / FileName;
    } catch (...) {
        // An unavailable data folder throws above; the empty result lets Write stop before it
        // touches the disk.
        return std::nullopt;
    }
}

void BootstrapLog::Write(std::string_view message) {
    try {
        const auto path = FilePath();
        if (!path) {
            return;
        }
        Platform::CreateDirectories(path->parent_path(), Platform::FileAccess::Private);
        std::string line = "[" + LocalTimestamp() + "] ";
        line += message;
        line += "\r\n";
        Platform::AppendToFile(*path, line, Platform::FileAccess::Private);
    } catch (...) {
        // The bootstrap log is the last resort: nothing is left to report its own failure to.
    }
}

}  // namespace QuendaLauncher
