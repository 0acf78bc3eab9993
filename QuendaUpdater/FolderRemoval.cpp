/*
 * Deletes an installation folder but spares each folder in it that holds a game client.
 * RemoveFolderAfterExit checks the folder, waits for the given process and then repeats the whole
 * removal until it succeeds or the attempts run out, returning 0 or 1. Each pass goes through
 * RemoveFolderKeepingGameClients into the recursive RemoveTree. Nothing is put back between
 * passes, so a later one carries on with what the earlier one left.
 */
#include "QuendaUpdater/FolderRemoval.h"

#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Shared/GameClientExecutable.h"
#include "QuendaUpdater/ProcessExitWait.h"

namespace QuendaUpdater {

namespace fs = std::filesystem;

namespace {

void RemoveTree(const fs::path& folder, std::vector<fs::path>& kept) {
    // Tested before anything inside is touched, so a game client's folder stays whole, subfolders
    // included.
    if (HoldsGameClient(folder)) {
        kept.push_back(folder);
        return;
    }
    const std::size_t keptBefore = kept.size();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        QuendaLauncher::ThrowSystemError(error, "Could not list a folder to remove.", folder);
    }
    for (const auto& entry : entries) {
        // A link is removed as a link: what it points to lies outside the folder being removed.
        const auto status = entry.symlink_status(error);
        if (!error && fs::is_directory(status)) {
            RemoveTree(entry.path(), kept);
            continue;
        }
        QuendaLauncher::Platform::CheckFault(QuendaLauncher::Platform::FileOperation::Remove, entry.path());
        fs::remove(entry.path(), error);
        if (error) {
            QuendaLauncher::ThrowSystemError(error, "Could not remove a file.", entry.path());
        }
    }
    // If the list grew, something below was kept and this folder must stay to hold it. With a
    // client in a/b/c, c is listed once, and b and a see the count go from 0 to 1 and stay, while
    // their other contents are removed.
    if (kept.size() == keptBefore) {
        QuendaLauncher::Platform::CheckFault(QuendaLauncher::Platform::FileOperation::Remove, folder);
        fs::remove(folder, error);
        if (error) {
            QuendaLauncher::ThrowSystemError(error, "Could not remove a folder.", folder);
        }
    }
}

}  // namespace

// Either sign is enough: a folder with only the manifest, and no client executable, is kept too.
bool HoldsGameClient(const fs::path& folder) {
    std::error_code error;
    return QuendaLauncher::GameClientExecutable::Exists(folder) ||
           fs::exists(folder / QuendaLauncher::GameManifest::FileName, error);
}

// When folder itself holds a game client, it is the only entry returned and nothing is removed.
std::vector<fs::path> RemoveFolderKeepingGameClients(const fs::path& folder) {
    std::vector<fs::path> kept;
    RemoveTree(folder, kept);
    return kept;
}

int RemoveFolderAfterExit(const std::string& folderText, std::optional<std::int32_t> processId,
                          UpdaterLog& log, QuendaLauncher::IClock& clock) {
    fs::path folder = fs::absolute(fs::path(folderText)).lexically_normal();
    // A trailing separator leaves an empty last part: /opt/app/ becomes /opt/app here. A bare root
    // has no relative path and stays as it is.
    if (!folder.has_filename() && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    std::error_code error;
    // Checked once, before the loop: a pass that fails halfway may already have deleted the
    // marker, and a check on each attempt would then refuse to finish the job.
    if (!fs::is_regular_file(folder / InstallationMarker, error)) {
        log.Log("Refusing to remove a folder without an installation marker: " + folder.string());
        return 1;
    }
    if (processId) {
        WaitForProcessExit(*processId, log, clock);
    }
    for (int attempt = 1;; ++attempt) {
        try {
            std::vector<fs::path> kept;
            // A folder that is already gone counts as removed, so the result is 0.
            if (fs::exists(folder, error)) {
                kept = RemoveFolderKeepingGameClients(folder);
            }
            if (kept.empty()) {
                log.Log("Removed " + folder.string());
            } else {
                for (const auto& path : kept) {
                    log.Log("Kept " + path.string() + " because it holds a game client");
                }
                log.Log("Removed " + folder.string() + " except the game client folders kept above");
            }
            return 0;
        } catch (const QuendaLauncher::IoError& failure) {
            // The last attempt reports failure through the result instead of throwing; exceptions
            // of other kinds leave the function at once.
            if (attempt == FolderRemovalAttempts) {
                log.Log("Could not remove " + folder.string() + ": " + failure.what());
                return 1;
            }
        } catch (const QuendaLauncher::AccessDeniedError& failure) {
            if (attempt == FolderRemovalAttempts) {
                log.Log("Could not remove " + folder.string() + ": " + failure.what());
                return 1;
            }
        }
        // Unlike the pauses in RetryFileOp, this one stays the same length after every attempt.
        clock.WaitFor(FolderRemovalRetryPause, {});
    }
}

}  // namespace QuendaUpdater
