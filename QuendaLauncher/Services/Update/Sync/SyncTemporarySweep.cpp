/*
 * Walks the client folder tree and deletes leftover temporary files, judging each by its name
 * alone once it is known to be a regular file.
 */
#include "QuendaLauncher/Services/Update/Sync/SyncTemporarySweep.h"

#include <string>
#include <string_view>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher::SyncTemporarySweep {

namespace fs = std::filesystem;

// "a.dat.package.tmp" is swept, "a.zip.install.tmp" is kept.
bool IsSweptName(std::string_view fileName) {
    return EndsWithIgnoringAsciiCase(fileName, ".tmp") &&
           !EndsWithIgnoringAsciiCase(fileName, ".install.tmp");
}

std::vector<fs::path> Run(const fs::path& clientFolder, std::stop_token token) {
    // Throws when the folder cannot be created, unlike the walk and the removals below, which
    // report through error codes.
    fs::create_directories(clientFolder);
    std::vector<fs::path> removed;
    std::error_code error;
    fs::recursive_directory_iterator walk(clientFolder, fs::directory_options::skip_permission_denied, error);
    // An error while advancing ends the walk quietly, and the files removed so far are still
    // returned.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (token.stop_requested()) {
            throw CancelledError();
        }
        const fs::directory_entry& entry = *walk;
        std::error_code statusError;
        // Not followed: a link may lead out of the client folder, and the walk never enters one.
        if (!entry.is_regular_file(statusError) || entry.is_symlink(statusError) ||
            !IsSweptName(entry.path().filename().string())) {
            continue;
        }
        std::error_code removeError;
        // False also when the file had already gone, so the result lists only what this call
        // deleted.
        if (fs::remove(entry.path(), removeError)) {
            removed.push_back(entry.path());
        }
    }
    return removed;
}

}  // namespace QuendaLauncher::SyncTemporarySweep
