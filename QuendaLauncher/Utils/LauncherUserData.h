#pragma once
// Prepares the per-installation data folder and carries an older launcher's state over from
// the program folder once; data already in the data folder always wins.

#include <filesystem>

namespace QuendaLauncher {

class LauncherUserData {
public:
    // Once per process: Initialize(launcher folder, its data root). A failure is raised and the
    // next call tries again.
    static void EnsureInitialized();

    // The one-time copy from source (the program folder) to target (the data root). Input/output
    // and access failures are raised as IoError "Launcher data could not be prepared in '…'…".
    static void Initialize(const std::filesystem::path& source, const std::filesystem::path& target);

    // Copies a file only when the target does not exist, through a temporary sibling; nothing is
    // ever overwritten. Returns false when the source exists but could not be read: it is left
    // where it is and nothing is copied.
    static bool CopyFileIfAbsent(const std::filesystem::path& source, const std::filesystem::path& target);
    // Copies a folder entry by entry with CopyFileIfAbsent; false when a source file was unreadable.
    static bool CopyDirectoryIfAbsent(const std::filesystem::path& source,
                                      const std::filesystem::path& target);
};

}  // namespace QuendaLauncher
