/*
 * Answers where the user's data, configuration, temporary and runtime folders lie, and lists the
 * folders that are protected or shared. Each of the four lookups asks first for a process-wide
 * override, then for an environment variable holding an absolute path, and only then uses its
 * fallback. The override is shared by all threads, so it is read and swapped under one mutex.
 */
#include "QuendaLauncher/Platform/KnownFolders.h"

#include "QuendaLauncher/Platform/Environment.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

std::mutex& OverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<fs::path>& Override() {
    static std::optional<fs::path> root;
    return root;
}

// Returns a copy, so the lock covers only the read and callers can build their path while another
// thread swaps the root.
std::optional<fs::path> CurrentOverride() {
    std::lock_guard lock(OverrideMutex());
    return Override();
}

}  // namespace

fs::path LocalApplicationData() {
    if (const auto root = CurrentOverride()) {
        // An override that is set but empty ends the lookup with an unknown folder instead of
        // falling through to the environment.
        return root->empty() ? fs::path() : *root / "local";
    }
    // The XDG rules ignore relative values.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && fs::path(data).is_absolute()) {
        return data;
    }
    const fs::path home = HomeDirectory();
    return home.empty() ? fs::path() : home / ".local" / "share";
}

fs::path UserConfigDirectory() {
    if (const auto root = CurrentOverride()) {
        return root->empty() ? fs::path() : *root / "config";
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && fs::path(config).is_absolute()) {
        return config;
    }
    const fs::path home = HomeDirectory();
    return home.empty() ? fs::path() : home / ".config";
}

fs::path TempDirectory() {
    // An empty override is passed over here, unlike in the data and config lookups, so the result
    // is never empty.
    if (const auto root = CurrentOverride(); root && !root->empty()) {
        return *root / "temp";
    }
    if (const char* temp = std::getenv("TMPDIR"); temp != nullptr && fs::path(temp).is_absolute()) {
        return temp;
    }
    return "/tmp";
}

fs::path RuntimeDirectory() {
    if (const auto root = CurrentOverride(); root && !root->empty()) {
        return *root / "runtime";
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && fs::path(runtime).is_absolute()) {
        return runtime;
    }
    // The user id keeps users of one temporary folder apart: uid 1000 under /tmp gets
    // /tmp/tarnesk-1000.
    return TempDirectory() / ("tarnesk-" + std::to_string(::geteuid()));
}

std::vector<ProtectedFolder> ProtectedFolders() {
    std::vector<ProtectedFolder> folders;
    for (const char* system : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                               "/boot", "/dev", "/proc", "/sys", "/run"}) {
        folders.push_back({system, true});
    }
    for (const char* shared : {"/opt", "/usr/local", "/var/lib"}) {
        folders.push_back({shared, false});
    }
    if (fs::path home = HomeDirectory().lexically_normal(); !home.empty()) {
        if (!home.has_filename() && home.has_relative_path()) {
            home = home.parent_path();  // "/home/player/" names the same folder as "/home/player"
        }
        for (const fs::path& own : {home, home / "Desktop", home / "Documents"}) {
            folders.push_back({own, false});
        }
    }
    return folders;
}

std::vector<fs::path> SharedFolders() {
    return {"/home", "/var"};
}

ScopedKnownFolderRoot::ScopedKnownFolderRoot(fs::path root) {
    std::lock_guard lock(OverrideMutex());
    // The former value, set or not, is kept for the destructor. Nested objects must therefore end
    // in the reverse order of their creation, or an outer root comes back too early.
    previous_ = std::exchange(Override(), std::move(root));
}

ScopedKnownFolderRoot::~ScopedKnownFolderRoot() {
    std::lock_guard lock(OverrideMutex());
    Override() = std::move(previous_);
}

}  // namespace QuendaLauncher::Platform
