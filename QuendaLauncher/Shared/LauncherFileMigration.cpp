/*
 * Deletes launcher executables and icons left under superseded names, and maps an executable path
 * with the old name to the current one. Cleanup first checks that the current executable exists as
 * a regular file and throws before its first deletion otherwise. Names are compared without regard
 * to ASCII case, and directories that bear a matching name are left alone.
 */
#include "QuendaLauncher/Shared/LauncherFileMigration.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CurrentExecutable = "tarnesk.exe";
constexpr std::string_view OldExecutable = "launcher.exe";
constexpr std::string_view CurrentIcon = "Tarnesk.ico";

// The entry of the folder whose name equals the given one without regard to case.
std::vector<fs::path> EntriesNamed(const fs::path& folder, std::string_view name) {
    // Paths are collected before the caller deletes, so the listing is finished by then; a
    // case-sensitive file system can yield several matches.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (EqualsIgnoringAsciiCase(entry.path().filename().string(), name)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

bool IsFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace

void LauncherFileMigration::Cleanup(const fs::path& folder) {
    std::error_code error;
    // A missing folder gives an empty list, for which none_of is true, so it ends in the same
    // error as a folder without the executable.
    const auto executables =
        fs::is_directory(folder, error) ? EntriesNamed(folder, CurrentExecutable) : std::vector<fs::path>{};
    if (std::none_of(executables.begin(), executables.end(), IsFile)) {
        throw NotFoundError("The Tarnesk launcher is missing.");
    }
    for (const std::string_view name :
         {OldExecutable, std::string_view("launcher.exe.backup"), std::string_view("TarneskLauncher.exe")}) {
        for (const fs::path& path : EntriesNamed(folder, name)) {
            if (IsFile(path)) {
                Platform::RemoveFile(path);
            }
        }
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const bool icon = EndsWithIgnoringAsciiCase(name, ".ico");
        if (icon && entry.is_regular_file() && !EqualsIgnoringAsciiCase(name, CurrentIcon)) {
            Platform::RemoveFile(entry.path());
        }
    }
}

fs::path LauncherFileMigration::ResolveTarget(const fs::path& path) {
    if (EqualsIgnoringAsciiCase(path.filename().string(), OldExecutable)) {
        // Made absolute first because a bare "launcher.exe" has no parent path; it resolves beside
        // the working directory's files.
        return fs::absolute(path).parent_path() / CurrentExecutable;
    }
    return path;
}

}  // namespace QuendaLauncher
