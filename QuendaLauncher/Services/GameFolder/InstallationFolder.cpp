/*
 * Works out, normalises and vets the folders the launcher and the game are installed in. Text
 * typed or stored by the player first goes through FullPathOrEmpty, and the Normalize functions
 * then add, keep or strip the known folder names so that choosing a folder already inside an
 * installation does not nest a second one. EnsureSafeLocation throws for forbidden places, while
 * GetWriteProblem returns a message after trying a real write. The two are independent, so passing
 * one says nothing about the other. The remaining functions supply defaults and remove old setup
 * folders.
 */
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/FinalPath.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Shared/GameClientExecutable.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

// The last component of a full path ("" for the root).
std::string LastName(const fs::path& full) {
    // A path such as "/" has no relative part, and the explicit empty string keeps the root from
    // matching any folder name.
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
    const fs::path local = Platform::LocalApplicationData();
    // Without it the default would be a folder relative to wherever the launcher was started.
    if (local.empty()) {
        throw IoError("The current user's local application data directory is unavailable.");
    }
    return local / RootFolderName;
}

fs::path InstallationFolder::GetSetupDirectory() {
    return GetDefaultLauncherDirectory() / SetupFolderName;
}

std::optional<fs::path> InstallationFolder::FindInstalledLauncherDirectory() {
    return FindInstalledLauncherDirectory(Platform::CurrentExecutablePath().parent_path());
}

// The marker file lies in the program folder, and the installation is the folder above it. Without
// the marker, or when it cannot be examined, the answer is empty and callers fall back to the
// default.
std::optional<fs::path> InstallationFolder::FindInstalledLauncherDirectory(const fs::path& programFolder) {
    std::error_code error;
    if (IsBlank(programFolder.string()) || !fs::is_regular_file(programFolder / InstalledMarkerName, error)) {
        return std::nullopt;
    }
    const fs::path full(FullPathOrEmpty(programFolder.string()));
    return HasParent(full) ? full.parent_path() : full;
}

fs::path InstallationFolder::GetDefaultGamePath() {
    return GetDefaultGamePath(Platform::CurrentExecutablePath().parent_path());
}

fs::path InstallationFolder::GetDefaultGamePath(const fs::path& programFolder) {
    const std::optional<fs::path> root = FindInstalledLauncherDirectory(programFolder);
    // A launcher that was installed keeps the game beside its own program folder; one started from
    // elsewhere uses the per-user default.
    return (root ? *root : GetDefaultLauncherDirectory()) / GameFolderName;
}

// Trims the text and makes it absolute and normal, without asking whether the folder exists.
// Relative text is resolved against the current directory, so "a/../b/" started in "/x" gives
// "/x/b".
std::string InstallationFolder::FullPathOrEmpty(std::string_view text) {
    if (IsBlank(text)) {
        return {};
    }
    std::string trimmed(Trim(text));
    if (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    // Text with a NUL is handed back as it is, since system calls would cut the path at that
    // character and name another folder.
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
    // Normalising can leave a trailing slash, which would make the last component empty and defeat
    // the name checks. The size test keeps "/" whole.
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

// Answers with a path ending in RootFolderName. A path that already ends so is kept, the
// launcher's own folder directly below it is replaced by its parent, and any other path gets the
// name appended.
std::string InstallationFolder::NormalizeLauncherFolder(std::string_view text) {
    const fs::path full(FullPathOrEmpty(text));
    if (full.empty()) {
        return {};
    }
    if (NameIs(full, RootFolderName)) {
        return full.string();
    }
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
    // The parent is tried before the folder itself, so if both hold a client, the parent wins.
    if (HasParent(full) && NameIs(full, GameFolderName) && HoldsGameClient(full.parent_path())) {
        return full.parent_path().string();
    }
    // The root has no parent to fall back on, so it is returned whether or not it holds a client.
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
    // An existing client decides first: a folder that already holds one is used as it is, and no
    // names are appended to it.
    const std::string resolved = NormalizePath(full.string());
    if (HoldsGameClient(resolved)) {
        return resolved;
    }
    const fs::path parent = HasParent(full) ? full.parent_path() : fs::path();
    // A path that already ends in RootFolderName/GameFolderName yields that same pair again.
    // Without this case the final return would append the pair a second time.
    if (NameIs(full, GameFolderName) && !parent.empty() && NameIs(parent, RootFolderName)) {
        const fs::path grandparent = HasParent(parent) ? parent.parent_path() : fs::path();
        return (grandparent.empty() ? parent / GameFolderName : grandparent / RootFolderName / GameFolderName)
            .string();
    }
    if (NameIs(full, RootFolderName)) {
        return (full / GameFolderName).string();
    }
    // Any other choice is taken as the place to install into: "/games" becomes "/games" followed
    // by RootFolderName and GameFolderName.
    return (full / RootFolderName / GameFolderName).string();
}

bool InstallationFolder::HoldsGameClient(const fs::path& folder) {
    std::error_code error;
    // The emptiness test comes first because an empty path joined with a file name would be looked
    // up in the current directory.
    return !folder.empty() && fs::is_directory(folder, error) && GameClientExecutable::Exists(folder);
}

// Strictly inside: a folder is not inside itself, and blank input on either side gives false.
bool InstallationFolder::IsInside(std::string_view folder, std::string_view path) {
    if (IsBlank(folder) || IsBlank(path)) {
        return false;
    }
    // Compared by what they name on this file system: a link on the way counts where it leads.
    const std::string root = Platform::FinalPath(FullPathOrEmpty(folder)).string();
    const std::string candidate = Platform::FinalPath(FullPathOrEmpty(path)).string();
    // The closing slash makes the match end at a component, so "/a/bc" is not inside "/a/b". The
    // root already ends in one and must not get a second.
    const std::string prefix = root.ends_with('/') ? root : root + '/';
    return candidate.size() > prefix.size() && candidate.starts_with(prefix);
}

namespace {

constexpr std::string_view kNotLocal = "Choose a folder on a local drive.";
constexpr std::string_view kDriveRoot = "Choose a folder inside the drive, not the drive root.";
constexpr std::string_view kSystemFolder =
    "A Windows or user profile folder cannot be used for the installation.";
constexpr std::string_view kSharedFolder = "A shared Windows folder cannot be used for the installation.";

[[noreturn]] void Refuse(std::string_view message) {
    throw UnsafeInstallationPathException(std::string(message));
}

// Rules 2 to 4 for one spelling of the folder: the root, the protected folders, the shared ones.
void EnsureSafeFullPath(const fs::path& full) {
    if (!full.has_relative_path()) {
        Refuse(kDriveRoot);
    }
    for (const Platform::ProtectedFolder& folder : Platform::ProtectedFolders()) {
        const fs::path known = folder.Path.lexically_normal();
        // Paths are compared component by component. For the known folder "/usr", "/usr/lib" uses
        // up the known side and has "lib" left, so it lies below; "/usrdata" differs in its first
        // component and is neither the same nor below.
        const auto [end, inside] = std::mismatch(known.begin(), known.end(), full.begin(), full.end());
        const bool same = end == known.end() && inside == full.end();
        const bool below = end == known.end() && inside != full.end();
        // A folder without WithContents is refused only as itself; places below it stay allowed.
        if (same || (folder.WithContents && below)) {
            Refuse(kSystemFolder);
        }
    }
    for (const fs::path& shared : Platform::SharedFolders()) {
        if (full == shared) {
            Refuse(kSharedFolder);
        }
    }
}

// A refusal of the system to let the folder take a file: denied, read-only, or out of space.
bool IsWriteRefusal(const std::exception& failure) {
    if (dynamic_cast<const AccessDeniedError*>(&failure) != nullptr) {
        return true;
    }
    const auto* io = dynamic_cast<const IoError*>(&failure);
    // Other input and output failures do not count as a refusal, so GetWriteProblem reports no
    // problem for them.
    return io != nullptr && (io->WindowsCode() == WindowsError::AccessDenied ||
                             io->WindowsCode() == WindowsError::WriteProtect || io->IsDiskFull());
}

std::string WriteProblemMessage(std::string_view folder) {
    std::string site(ServiceSiteBaseUrl);
    if (!site.ends_with('/')) {
        site += '/';
    }
    return "Tarnesk cannot write to this folder: " + std::string(folder) +
           "\n\nTo fix this, run the latest installer from " + site + " and keep the folder it suggests.";
}

}  // namespace

// Returns silently for an acceptable folder and throws UnsafeInstallationPathException otherwise.
// The text is tested as given, before it is made absolute, so a relative path is refused and not
// resolved against the current directory.
void InstallationFolder::EnsureSafeLocation(std::string_view folder) {
    // Two leading separators name a network or implementation-defined location; a colon past a
    // drive's place is no local folder name the launcher accepts.
    if (IsBlank(folder) || !folder.starts_with('/') || folder.starts_with("//") ||
        folder.find(':', 2) != std::string_view::npos || folder.find('\0') != std::string_view::npos) {
        Refuse(kNotLocal);
    }
    const fs::path full(FullPathOrEmpty(folder));
    EnsureSafeFullPath(full);
    // A link must not lead the installation into a folder the rules refuse.
    if (const fs::path final = Platform::FinalPath(full); final != full) {
        EnsureSafeFullPath(final);
    }
}

// An empty result means that no refusal was seen, not that writing is sure to work: unusable text
// and unrelated failures give it too.
std::optional<std::string> InstallationFolder::GetWriteProblem(std::string_view folder) {
    fs::path probe;
    try {
        if (IsBlank(folder) || folder.find('\0') != std::string_view::npos) {
            throw ArgumentError("The folder is not a usable path.", "folder");
        }
        fs::path existing = fs::absolute(fs::path(folder)).lexically_normal();
        std::error_code error;
        // The folder need not exist yet, so the nearest existing ancestor is tested. For "/a/b/c"
        // with only "/a" present, the probe goes into "/a". If not even the root is a directory,
        // there is nothing to test.
        while (!fs::is_directory(existing, error)) {
            if (!existing.has_relative_path()) {
                return std::nullopt;
            }
            existing = existing.parent_path();
        }
        // A fresh name for each call, together with exclusive creation, keeps the probe from
        // overwriting a file or meeting that of another launcher.
        probe = existing / (".tarnesk-write-" + Guid::New().ToCompactString());
        // One byte, so a full disk refuses the probe as it would refuse the installation.
        Platform::WriteNewFile(probe, "x", /*exclusive=*/true);
    } catch (const std::exception& failure) {
        if (IsWriteRefusal(failure)) {
            Logger::Warning("Installation folder is not writable: " + std::string(folder) + ": " +
                            failure.what());
            return WriteProblemMessage(folder);
        }
        Logger::Debug("Installation folder write test skipped: " + std::string(folder) + ": " +
                      failure.what());
        return std::nullopt;
    }
    // The folder took the probe: a probe that cannot be removed again does not make it unwritable.
    try {
        Platform::RemoveFile(probe);
    } catch (const std::exception& failure) {
        Logger::Debug("Installation folder write probe not removed: " + probe.string() + ": " +
                      failure.what());
    }
    return std::nullopt;
}

fs::path InstallationFolder::UsableOrDefault(const std::optional<std::string>& folder) {
    // Blank text needs its own test, because GetWriteProblem reports no problem for it.
    if (!folder || IsBlank(*folder) || GetWriteProblem(*folder)) {
        return GetDefaultLauncherDirectory();
    }
    return *folder;
}

// Removes old setup folders on a best-effort basis; now is passed in so that the age limit can be
// measured against a chosen time.
void InstallationFolder::CleanupSetupLeftovers(const fs::path& folder,
                                               std::chrono::system_clock::time_point now) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return;
    }
    // Paths are gathered first and deleted afterwards, so the directory does not change while it
    // is being iterated. A listing error ends the loop but keeps what was found so far.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // is_directory follows links, so the separate link test is what leaves a link to a
        // directory alone.
        if (StartsWithIgnoringAsciiCase(name, SetupLeftoverPrefix) && it->is_directory(statusError) &&
            !it->is_symlink(statusError)) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& leftover : leftovers) {
        const auto created = Platform::CreationTime(leftover);
        // A folder younger than an hour may belong to a setup that is still running, and one of
        // unknown age is treated the same way. Created at 10:00, it stays at 10:59 and may go from
        // 11:00.
        if (!created || now - *created < std::chrono::hours(1)) {
            continue;
        }
        std::error_code removeError;
        fs::remove_all(leftover, removeError);
        if (removeError) {
            Logger::Debug("Setup leftover not removed: " + leftover.string() + ": " + removeError.message());
        }
    }
}

}  // namespace QuendaLauncher
