/*
 * Resolves folder text from the player or the registry into launcher and game paths.
 * FullPathOrEmpty is the shared first step: the Normalize functions run their input through it,
 * return empty for empty, and then match the trailing folder names without regard to ASCII case.
 * Where names alone cannot decide, HoldsGameClient looks on the disk, so the same text can give
 * another result once a client has been installed or removed. No state is kept between calls.
 */
#include "QuendaLauncher/Services/Install/InstallationFolder.h"

#include <system_error>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FinalPath.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/GameClient/GameClientExecutable.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

// The last component of a full path ("" for the root).
std::string LastName(const fs::path& full) {
    return full.has_relative_path() ? full.filename().string() : std::string();
}

bool NameIs(const fs::path& full, std::string_view name) {
    return EqualsIgnoringAsciiCase(LastName(full), name);
}

// Whether a full path has a parent folder, which the root has not.
bool HasParent(const fs::path& full) {
    return full.has_relative_path();
}

}  // namespace

fs::path InstallationFolder::GetDefaultLauncherDirectory() {
    return Platform::LocalApplicationData() / RootFolderName;
}

fs::path InstallationFolder::GetSetupDirectory() {
    return GetDefaultLauncherDirectory() / SetupFolderName;
}

std::optional<fs::path> InstallationFolder::FindInstalledLauncherDirectory() {
    return FindInstalledLauncherDirectory(Platform::CurrentExecutablePath().parent_path());
}

std::optional<fs::path> InstallationFolder::FindInstalledLauncherDirectory(const fs::path& programFolder) {
    std::error_code error;
    // The blank check comes first because an empty folder joined with the marker name would be a
    // relative path, looked up in the current directory.
    if (IsBlank(programFolder.string()) || !fs::is_regular_file(programFolder / InstalledMarkerName, error)) {
        return std::nullopt;
    }
    const fs::path full(FullPathOrEmpty(programFolder.string()));
    // The marker lies in the program folder, one level below the installation root: a marker in
    // /games/x/bin gives /games/x.
    return HasParent(full) ? full.parent_path() : full;
}

fs::path InstallationFolder::GetDefaultGamePath() {
    return GetDefaultGamePath(Platform::CurrentExecutablePath().parent_path());
}

fs::path InstallationFolder::GetDefaultGamePath(const fs::path& programFolder) {
    // An installed launcher keeps the game beside its own program folder, wherever the player put
    // it; the default root serves only when no marker is found.
    return FindInstalledLauncherDirectory(programFolder).value_or(GetDefaultLauncherDirectory()) /
           GameFolderName;
}

std::string InstallationFolder::FullPathOrEmpty(std::string_view text) {
    if (IsBlank(text)) {
        return {};
    }
    std::string trimmed(Trim(text));
    if (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    // Text with an embedded NUL comes back trimmed but not made absolute, as does text that
    // fs::absolute rejects, so a non-empty result does not prove a full path.
    if (trimmed.find('\0') != std::string::npos) {
        return trimmed;
    }
    std::error_code error;
    fs::path full = fs::absolute(fs::path(trimmed), error);
    if (error) {
        return trimmed;
    }
    full = full.lexically_normal();
    std::string result = full.string();
    // Normalising can bring a trailing slash back: "/games/x/." becomes "/games/x/", and this loop
    // makes it "/games/x". The size check keeps the root "/" whole. Without the strip, filename()
    // would be empty and no name comparison would match.
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

std::string InstallationFolder::NormalizeLauncherFolder(std::string_view text) {
    const fs::path full(FullPathOrEmpty(text));
    if (full.empty()) {
        return {};
    }
    if (NameIs(full, RootFolderName)) {
        return full.string();
    }
    // Picking the program folder inside an installation means the installation itself, so the root
    // above it is returned instead of a second root nested below.
    if (NameIs(full, LauncherFolderName) && NameIs(full.parent_path(), RootFolderName)) {
        return full.parent_path().string();
    }
    return (full / RootFolderName).string();
}

std::string InstallationFolder::NormalizePath(std::string_view text) {
    const fs::path full(FullPathOrEmpty(text));
    if (full.empty()) {
        return {};
    }
    // A client directly in the parent wins over the picked game subfolder, so an existing
    // installation is kept where it is.
    if (HasParent(full) && NameIs(full, GameFolderName) && HoldsGameClient(full.parent_path())) {
        return full.parent_path().string();
    }
    if (HoldsGameClient(full) || !HasParent(full)) {
        return full.string();
    }
    // Older installations kept the client in a profile's folder inside the launcher's folder.
    for (const ServerProfile& profile : ServerProfile::BuiltIn()) {
        if (!IsBlank(profile.ProfilePath) && NameIs(full, profile.ProfilePath) &&
            HoldsGameClient(full.parent_path())) {
            return full.parent_path().string();
        }
    }
    return full.string();
}

std::string InstallationFolder::NormalizeGameFolder(std::string_view text) {
    const fs::path full(FullPathOrEmpty(text));
    if (full.empty()) {
        return {};
    }
    // An existing client is taken as it stands; the folder names are only added or rebuilt when
    // none is found.
    const std::string resolved = NormalizePath(full.string());
    if (HoldsGameClient(resolved)) {
        return resolved;
    }
    const fs::path parent = HasParent(full) ? full.parent_path() : fs::path();
    if (NameIs(full, GameFolderName) && !parent.empty() && NameIs(parent, RootFolderName)) {
        const fs::path grandparent = HasParent(parent) ? parent.parent_path() : fs::path();
        // Both names matched without regard to case, so they are rebuilt from the constants to
        // give the path one spelling.
        return (grandparent.empty() ? parent / GameFolderName : grandparent / RootFolderName / GameFolderName)
            .string();
    }
    if (NameIs(full, RootFolderName)) {
        return (full / GameFolderName).string();
    }
    // Any other folder is treated as a place to install into and gains both levels: /games becomes
    // /games, then RootFolderName, then GameFolderName.
    return (full / RootFolderName / GameFolderName).string();
}

// A folder that is empty text, missing or unreadable counts as holding no client; the error code
// keeps the directory check from throwing.
bool InstallationFolder::HoldsGameClient(const fs::path& folder) {
    std::error_code error;
    return !folder.empty() && fs::is_directory(folder, error) && GameClientExecutable::Exists(folder);
}

bool InstallationFolder::IsInside(std::string_view folder, std::string_view path) {
    if (IsBlank(folder) || IsBlank(path)) {
        return false;
    }
    // Compared by what they name on this file system: a link on the way counts where it leads.
    const std::string root = Platform::FinalPath(FullPathOrEmpty(folder)).string();
    const std::string candidate = Platform::FinalPath(FullPathOrEmpty(path)).string();
    // The closing slash makes the match stop at a component boundary: with root /games/a the
    // prefix is /games/a/, so /games/ab is outside. The folder itself is not inside either, since
    // the candidate must be longer than the prefix.
    const std::string prefix = root.ends_with('/') ? root : root + '/';
    return candidate.size() > prefix.size() && candidate.starts_with(prefix);
}

}  // namespace QuendaLauncher
