/*
 * Keeps a one-word preference on disk: which of two root names is tried first when launcher
 * manifests are looked up. A missing or unreadable state file, or one holding any other word,
 * counts as "releases", so a lookup gets an order to work with in these cases too. Recording a
 * success first reads the preference back and writes only when it would change. Storage failures
 * caught here go to the debug log instead of the caller.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherManifestPathMigration.h"

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MaxStateBytes = 4096;

}  // namespace

LauncherManifestPathMigration::LauncherManifestPathMigration(fs::path stateFile)
    : stateFile_(std::move(stateFile)) {}

bool LauncherManifestPathMigration::IsKnownRoot(std::string_view text) {
    return EqualsIgnoringAsciiCase(text, Releases) || EqualsIgnoringAsciiCase(text, Manifests);
}

std::string LauncherManifestPathMigration::ReadPreferredRoot() const {
    try {
        std::error_code error;
        if (!fs::exists(stateFile_, error)) {
            return std::string(Releases);
        }
        // A word is all this file holds; more than a line is not a root.
        const std::string text = Platform::ReadFile(stateFile_, MaxStateBytes);
        const std::string_view word = Trim(text);
        return IsKnownRoot(word) ? std::string(word) : std::string(Releases);
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Launcher manifest migration state read failed: ") + failure.what());
        return std::string(Releases);
    }
}

std::array<std::string, 2> LauncherManifestPathMigration::GetRootCandidates() const {
    // The stored word keeps the case it has in the file, so it is compared without case and the
    // constants are returned: "MANIFESTS" gives "manifests", then "releases".
    if (EqualsIgnoringAsciiCase(ReadPreferredRoot(), Manifests)) {
        return {std::string(Manifests), std::string(Releases)};
    }
    return {std::string(Releases), std::string(Manifests)};
}

void LauncherManifestPathMigration::MarkSuccess(std::string_view root) const {
    // Without a state file the preference reads as "releases", so a success there writes nothing.
    if (!IsKnownRoot(root) || EqualsIgnoringAsciiCase(root, ReadPreferredRoot())) {
        return;
    }
    try {
        fs::create_directories(stateFile_.parent_path());
        WriteFileAtomically(stateFile_, root);
        Logger::Info("Launcher manifest migration: preferred root -> " + std::string(root));
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Launcher manifest migration state save failed: ") + failure.what());
    }
}

}  // namespace QuendaLauncher
