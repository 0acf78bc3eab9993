#pragma once
// Moves an installation from the file names of earlier launcher builds to the current ones:
// removes the old executables and icons once the current executable is in place, and maps an
// executable of the old name to the current one for the updater.

#include <filesystem>

namespace QuendaLauncher {

class LauncherFileMigration {
public:
    // Fails with NotFoundError when the folder has no current executable (nothing is deleted),
    // or with the first deletion that fails.
    static void Cleanup(const std::filesystem::path& folder);
    // The current executable beside an executable of the old name; any other path unchanged.
    static std::filesystem::path ResolveTarget(const std::filesystem::path& path);
};

}  // namespace QuendaLauncher
