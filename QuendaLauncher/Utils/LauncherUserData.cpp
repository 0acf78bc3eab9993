/*
 * Moves launcher state from an old folder into a new one without overwriting anything, and leaves
 * a marker file once that has worked. EnsureInitialized runs Initialize under a process-wide lock.
 * Initialize sends the named files through CopyFileIfAbsent and the log tree through
 * CopyDirectoryIfAbsent, which hands its own files back to CopyFileIfAbsent. A false result
 * reports an unreadable source and is tolerated, while exceptions report a target or source that
 * cannot be used. The marker has to be written last, because its presence alone makes later runs
 * skip the copying.
 */
#include "QuendaLauncher/Utils/LauncherUserData.h"

#include <mutex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/PrivateDirectory.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerName = ".legacy-state-migrated";

// True when something exists at the path, a link included (links are not followed).
bool Exists(const fs::path& path) {
    std::error_code error;
    // A path that cannot be looked at also gives false, so callers must not take false as proof of
    // absence. CopyFileIfAbsent still relies on the no-replace move for that reason.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A data file must be a plain file: a folder or a link in its place is refused, so the
// launcher never reads or writes through it.
void RequireRegularFile(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        throw IoError("A regular launcher data file is required at '" + path.string() + "'.", nullptr, 0,
                      path);
    }
}

// Must be called from inside a catch block: std::current_exception() then attaches the original
// failure as the inner one, and would be null anywhere else.
IoError PreparationFailure(const fs::path& target) {
    return IoError(
        "Launcher data could not be prepared in '" + target.string() +
            "'. Your previous settings and accounts have been preserved. Check access to this folder "
            "and restart the launcher.",
        std::current_exception(), 0, target);
}

}  // namespace

// True means that nothing is left to do: the target was already there, the source does not exist,
// or the copy was made. A later run can therefore repeat the call for every file without harm.
bool LauncherUserData::CopyFileIfAbsent(const fs::path& source, const fs::path& target) {
    if (Exists(target)) {
        RequireRegularFile(target);
        return true;
    }
    std::error_code error;
    const auto sourceStatus = fs::symlink_status(source, error);
    // Tested before the error code, because looking up a missing path can set the code as well. In
    // the other order an absent source would count as unreadable and hold back the marker.
    if (sourceStatus.type() == fs::file_type::not_found) {
        return true;
    }
    if (error) {
        return false;  // cannot even be looked at: left for the next start
    }
    RequireRegularFile(source);
    // The temporary file sits beside the target, so the final step is a move within one folder.
    // The fresh GUID keeps two processes copying the same file from writing into each other's
    // temporary file.
    fs::path temporary = target;
    temporary += "." + Guid::New().ToCompactString() + ".tmp";
    bool copied = true;
    try {
        try {
            Platform::CopyFileNoReplace(source, temporary, Platform::FileAccess::Private);
        } catch (const IoError& failure) {
            // The path in the failure tells the two sides apart. Trouble with the source is
            // tolerated and gives false, while trouble on the target side, such as a full disk,
            // goes on to the caller. The next handler does the same for denied access.
            if (failure.Path() != source) {
                throw;
            }
            copied = false;
        } catch (const AccessDeniedError& failure) {
            if (failure.Path() != source) {
                throw;
            }
            copied = false;
        }
        if (copied) {
            Platform::MakeWritable(temporary);
            try {
                Platform::MoveNoReplace(temporary, target);
            } catch (const IoError&) {
                // The move can fail because the target has appeared in the meantime or for another
                // reason. Only an existing target turns the failure into success.
                if (!Exists(target)) {
                    throw;
                }
                // Another launcher process copied it first.
                RequireRegularFile(target);
            }
        }
    } catch (...) {
        // The clean-up has its own try block so that a failure in it cannot take the place of the
        // one being handled, which the throw below passes on.
        try {
            Platform::RemoveFile(temporary);
        } catch (...) {
        }
        throw;
    }
    // After a successful move nothing is left under this name. The file remains after a lost race
    // or possibly after a partly read source, and failing to remove it does not change the result.
    try {
        Platform::RemoveFile(temporary);
    } catch (...) {
    }
    return copied;
}

bool LauncherUserData::CopyDirectoryIfAbsent(const fs::path& source, const fs::path& target) {
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    if (status.type() == fs::file_type::not_found) {
        return true;
    }
    if (error || !fs::is_directory(status)) {
        throw IoError("The previous data directory cannot be copied: '" + source.string() + "'.", nullptr, 0,
                      source);
    }
    Platform::CreateDirectories(target, Platform::FileAccess::Private);
    bool complete = true;
    for (const auto& entry : fs::directory_iterator(source)) {
        const fs::path targetEntry = target / entry.path().filename();
        // is_directory() follows links, so the symlink test keeps the recursion out of linked
        // folders. A link goes to CopyFileIfAbsent instead, which refuses it with an IoError
        // unless the target exists already.
        const bool done = entry.is_directory() && !entry.is_symlink()
                              ? CopyDirectoryIfAbsent(entry.path(), targetEntry)
                              : CopyFileIfAbsent(entry.path(), targetEntry);
        // The copy has already run when the results are combined, so one unreadable file does not
        // stop the remaining entries from being copied.
        complete = complete && done;
    }
    return complete;
}

void LauncherUserData::Initialize(const fs::path& source, const fs::path& target) {
    try {
        // Accounts, settings and logs live here: no other local user may look in.
        Platform::CreateDirectories(target, Platform::FileAccess::Private);
        Platform::EnsurePrivateDirectory(target);
        const fs::path marker = target / kMarkerName;
        if (Exists(marker)) {
            RequireRegularFile(marker);
            return;
        }
        // An unreadable legacy file stays where it is and the copy runs again at the next start.
        bool complete = true;
        const auto copyFile = [&complete](const fs::path& from, const fs::path& to) {
            if (!CopyFileIfAbsent(from, to)) {
                complete = false;
                Logger::Warning("Previous launcher data could not be read and was left in place: " +
                                from.string());
            }
        };
        for (const char* name : {"settings.json", "accounts.json", "accounts.json.bak", "launcher.json"}) {
            copyFile(source / name, target / name);
        }
        Platform::CreateDirectories(target / ".cache", Platform::FileAccess::Private);
        copyFile(source / ".cache" / "device.json", target / ".cache" / "device.json");
        // Logs are copied on a best-effort basis. Neither a false result nor an exception here
        // touches the complete flag, so unreadable logs do not cause the whole copy to be repeated
        // at each start.
        try {
            if (!CopyDirectoryIfAbsent(source / "logs", target / "logs")) {
                Logger::Warning(
                    "Could not copy previous launcher logs; original logs were preserved: a log file "
                    "could not be read");
            }
        } catch (const std::exception& failure) {
            Logger::Warning(
                std::string("Could not copy previous launcher logs; original logs were preserved: ") +
                failure.what());
        }
        if (complete) {
            // The copies' names must be durable before the marker says they are there.
            Platform::FlushDirectory(target);
            Platform::FlushDirectory(target / ".cache");
            // Whole or absent: a marker left half-written by a failed write would end the copy for good.
            WriteFileAtomically(marker, "1", Platform::FileAccess::Private);
        }
    } catch (const IoError&) {
        throw PreparationFailure(target);
    } catch (const AccessDeniedError&) {
        throw PreparationFailure(target);
    } catch (const fs::filesystem_error&) {
        throw PreparationFailure(target);
    }
}

void LauncherUserData::EnsureInitialized() {
    static std::mutex mutex;
    static bool done = false;
    // Held during the whole copy, so a second thread waits until the data is ready. The flag is
    // set only after Initialize returns, which lets a call after an exception try again.
    std::lock_guard lock(mutex);
    if (done) {
        return;
    }
    const fs::path launcherDirectory = LauncherUserDataPaths::LauncherDirectory();
    Initialize(launcherDirectory, LauncherUserDataPaths::GetRoot(launcherDirectory));
    done = true;
}

}  // namespace QuendaLauncher
