#pragma once
// The user's known folders. On this platform the local application data folder is the XDG
// data home, the temporary folder is $TMPDIR and the runtime folder is the XDG runtime folder;
// tests move all three under one root.

#include <filesystem>
#include <optional>
#include <vector>

namespace QuendaLauncher::Platform {

// $XDG_DATA_HOME, else ~/.local/share; empty when neither can be found. Not created here.
std::filesystem::path LocalApplicationData();

// $XDG_CONFIG_HOME, else ~/.config; empty when neither can be found. Not created here.
std::filesystem::path UserConfigDirectory();

// $TMPDIR, else /tmp.
std::filesystem::path TempDirectory();

// The user's runtime folder, where objects of the login session live: $XDG_RUNTIME_DIR when
// absolute, else "tarnesk-<uid>" in TempDirectory. Not created here.
std::filesystem::path RuntimeDirectory();

// A folder of the system or of the user that an installation must not take over.
struct ProtectedFolder {
    std::filesystem::path Path;
    // The system's own folders are refused with everything inside them; the others only themselves.
    bool WithContents = false;
};

// In the order the installation safety rules test them: the system's folders (/usr, /etc, /boot,
// ...), the shared program and data folders (/opt, /var/lib), then the user's home, desktop and
// documents folders when the home folder is known.
std::vector<ProtectedFolder> ProtectedFolders();

// The folders directly under the root that hold what all users share (/home, /var).
std::vector<std::filesystem::path> SharedFolders();

// While the object lives, LocalApplicationData is <root>/local, UserConfigDirectory is <root>/config,
// TempDirectory is <root>/temp and RuntimeDirectory is <root>/runtime (tests only), then the previous setting
// returns. An empty root makes the local application data and config folders unknown.
class ScopedKnownFolderRoot {
public:
    explicit ScopedKnownFolderRoot(std::filesystem::path root);
    ~ScopedKnownFolderRoot();
    ScopedKnownFolderRoot(const ScopedKnownFolderRoot&) = delete;
    ScopedKnownFolderRoot& operator=(const ScopedKnownFolderRoot&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

}  // namespace QuendaLauncher::Platform
