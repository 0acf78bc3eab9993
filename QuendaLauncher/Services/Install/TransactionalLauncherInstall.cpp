/*
 * Replaces a launcher's files as one transaction: either the new set ends up in place, or the old
 * one is put back. Install checks write access and collects the package, then Commit takes a lock,
 * copies the package into a staging folder, removes the installed marker, swaps the files in and
 * puts the marker back last. CommitState records each change as it happens, and RollBack undoes
 * the changes from it. If the undo fails too, the staging folder is kept with the backups and a
 * recovery map for restoring by hand.
 */
#include "QuendaLauncher/Services/Install/TransactionalLauncherInstall.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

// Written into the recovery map for whoever restores by hand; it asks for the same order as
// RollBack, payload files first and the marker last.
constexpr std::string_view kRecoveryInstructions =
    "Restore available backup files to their relative paths. A missing backup may already have been "
    "restored. "
    "Delete new files only if this failed transaction created them. Restore .installed last, after all "
    "payload "
    "files are restored.";

std::string AccessMessage(const fs::path& launcherFolder, const std::optional<std::string>& file,
                          const std::optional<fs::path>& recoveryFolder) {
    // A recovery folder outranks the other cases, because the user then has a partly restored
    // launcher and must learn where the backups are.
    if (recoveryFolder) {
        return "The previous launcher could not be fully restored. Recovery files were kept in " +
               recoveryFolder->string() + ".";
    }
    if (file) {
        return "Could not replace " + *file +
               ". Close any application using this installation and try again. Windows may also be blocking "
               "this "
               "file.";
    }
    return "Windows did not allow writing to the launcher folder " + launcherFolder.string() +
           ". Choose another writable folder and try again.";
}

// The failures an install turns into its own messages and a rollback collects: the file system's.
bool IsAccessFailure(const std::exception_ptr& failure) {
    try {
        // An exception_ptr cannot be inspected directly, so it is thrown again to sort it by type.
        std::rethrow_exception(failure);
    } catch (const IoError&) {
        return true;
    } catch (const AccessDeniedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs an action and turns a file-system failure into the install's access failure.
template <typename Action>
void AsAccessFailure(const fs::path& launcherFolder, const std::optional<std::string>& file, Action action) {
    try {
        // This exception is itself an IoError, so without its own handler a nested call would be
        // wrapped twice and lose the file name it carries.
        action();
    } catch (const LauncherInstallAccessException&) {
        throw;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!IsAccessFailure(failure)) {
            throw;
        }
        throw LauncherInstallAccessException(launcherFolder, file, std::nullopt, failure);
    }
}

// A relative path of the package ("name" or "folder\name") below a folder.
fs::path Below(const fs::path& folder, std::string_view relativePath) {
    fs::path path = folder;
    std::size_t start = 0;
    for (;;) {
        const std::size_t separator = relativePath.find('\\', start);
        // For the last part separator is npos, and npos minus start is still long enough to reach
        // the end of the text. "data\a.txt" is joined as "data", then "a.txt", so the result does
        // not depend on the platform treating a backslash as a separator.
        path /= std::string(relativePath.substr(start, separator - start));
        if (separator == std::string_view::npos) {
            return path;
        }
        start = separator + 1;
    }
}

// The full path of a folder: absolute, normalised, without a trailing separator.
fs::path FullPath(const fs::path& folder) {
    fs::path full = fs::absolute(folder).lexically_normal();
    // A trailing separator leaves the path without a file name, and parent_path drops it:
    // "C:\Games\Launcher\" becomes "C:\Games\Launcher". A bare root such as "C:\" has no relative
    // part and stays as it is.
    if (!full.has_filename() && full.has_relative_path()) {
        full = full.parent_path();
    }
    return full;
}

// Whether something is at the path; a path that cannot be queried fails as the file system's failure.
bool Exists(const fs::path& path) {
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error) {
        ThrowSystemError(error, "Could not query '" + path.string() + "'", path);
    }
    return exists;
}

bool SameFolder(const fs::path& first, const fs::path& second) {
    if (first == second) {
        return true;
    }
    // Two spellings of one folder (a link, a bind mount) are the same folder too.
    std::error_code error;
    // A failed query, for instance on a folder that does not exist, counts as two different
    // folders.
    return fs::equivalent(first, second, error) && !error;
}

// Names in a folder, in ascending order, of the kind asked for; a folder that cannot be read fails.
std::vector<std::string> NamesIn(const fs::path& folder, bool directories) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An error during increment ends the loop and is still set afterwards, so a partly read folder
    // is reported rather than returned as a short list.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code statusError;
        const bool isDirectory = entries->is_directory(statusError);
        const bool isFile = entries->is_regular_file(statusError);
        if (directories ? isDirectory : isFile) {
            names.push_back(entries->path().filename().string());
        }
    }
    if (error) {
        ThrowSystemError(error, "Could not read the folder '" + folder.string() + "'", folder);
    }
    // Directory iteration has no fixed order; sorting keeps the install order, and with it the
    // numbered backup names, the same for the same package.
    std::sort(names.begin(), names.end());
    return names;
}

// Rounds a quotient of non-negative numbers, sending exact halves to the even neighbour: 78/4 is
// 19.5 and gives 20, while 234/4 is 58.5 and gives 58.
int RoundHalfToEven(long long numerator, long long denominator) {
    const long long quotient = numerator / denominator;
    const long long twiceRemainder = 2 * (numerator % denominator);
    if (twiceRemainder > denominator || (twiceRemainder == denominator && quotient % 2 != 0)) {
        return static_cast<int>(quotient + 1);
    }
    return static_cast<int>(quotient);
}

void Observe(const TransactionalLauncherInstall::StepObserver& steps, const std::string& step) {
    if (steps) {
        steps(step);
    }
}

void Report(const TransactionalLauncherInstall::ProgressCallback& progress, int percent,
            const std::string& relativePath) {
    if (progress) {
        progress(percent, relativePath);
    }
}

// What a commit has done so far, for its rollback.
struct CommitState {
    struct Replaced {
        fs::path Final;
        // Empty when nothing stood at Final before; the rollback then deletes the new file instead
        // of restoring an old one.
        std::optional<fs::path> Backup;
    };
    std::vector<Replaced> ReplacedFiles;
    std::vector<fs::path> CreatedFolders;
    std::vector<LauncherRecoveryEntry> MapEntries;
    std::optional<fs::path> MarkerBackup;
    // Set once the new marker is in place, which tells the rollback to take it away again first.
    bool Committed = false;
    // Kept apart from MarkerBackup, because the backup exists for a while before the old marker is
    // removed, and on a first install there is no backup.
    bool MarkerRemoved = false;
    // Set when the rollback itself failed, so that Commit does not delete the backups.
    bool KeepStaging = false;
};

// Puts the launcher folder back as it was; raises the first failure again, or the recovery
// failure when something could not be put back.
[[noreturn]] void RollBack(const fs::path& launcherFolder, const fs::path& previousFolder, CommitState& state,
                           const std::exception_ptr& firstFailure) {
    const fs::path marker = launcherFolder / std::string(TransactionalLauncherInstall::MarkerName);
    std::vector<std::exception_ptr> failures;
    // Collects file-system failures so that one stuck file does not stop the others from being
    // restored. Any other exception leaves the rollback at once.
    const auto attempt = [&](const auto& action) {
        try {
            action();
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            if (!IsAccessFailure(failure)) {
                throw;
            }
            failures.push_back(std::move(failure));
        }
    };
    if (state.Committed) {
        // The new marker goes before any file is restored, so a stop halfway through does not
        // leave a mixed folder marked as installed.
        attempt([&] { Platform::RemoveFile(marker); });
    }
    // Works backwards from the latest replacement. A file in use may fail here, which attempt
    // records before the loop moves on to the next one.
    for (auto replaced = state.ReplacedFiles.rbegin(); replaced != state.ReplacedFiles.rend(); ++replaced) {
        attempt([&] {
            if (replaced->Backup) {
                Platform::ReplaceFile(*replaced->Backup, replaced->Final);
            } else {
                Platform::RemoveFile(replaced->Final);
            }
            Platform::FlushDirectory(replaced->Final.parent_path());
        });
    }
    for (auto folder = state.CreatedFolders.rbegin(); folder != state.CreatedFolders.rend(); ++folder) {
        std::error_code ignored;
        fs::remove(*folder, ignored);  // Only an empty folder goes; one that stays is no failure.
    }
    // The old marker returns last and only when every recorded change was undone, because it
    // vouches for the whole set of files. Without a backup there was no marker to bring back.
    if (failures.empty() && state.MarkerRemoved && state.MarkerBackup) {
        attempt([&] {
            Platform::ReplaceFile(*state.MarkerBackup, marker);
            Platform::FlushDirectory(launcherFolder);
        });
    }
    // A complete rollback leaves the old launcher in place, so the caller gets the original
    // failure unchanged.
    if (failures.empty()) {
        std::rethrow_exception(firstFailure);
    }
    // From here on the staging folder holds the only copies of some old files, and the exception
    // below names its "previous" folder.
    state.KeepStaging = true;
    try {
        // Whatever was restored, the folder must not pass for installed.
        Platform::RemoveFile(marker);
        Platform::FlushDirectory(launcherFolder);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (!IsAccessFailure(failure)) {
            throw;
        }
        failures.push_back(std::move(failure));
    }
    // The failure that started the rollback goes first, so the aggregate shows the cause before
    // its consequences.
    failures.insert(failures.begin(), firstFailure);
    throw LauncherInstallAccessException(launcherFolder, std::nullopt, previousFolder,
                                         std::make_exception_ptr(AggregateError(std::move(failures))));
}

// Looks for a staging folder that still has its "previous" subfolder, the trace of a commit that
// neither finished nor cleaned up. A launcher folder that cannot be read gives false.
bool NeedsRecovery(const fs::path& launcherFolder) {
    std::error_code error;
    fs::directory_iterator entries(launcherFolder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        std::error_code statusError;
        if (name.starts_with(TransactionalLauncherInstall::StagingPrefix) &&
            entries->is_directory(statusError) &&
            fs::is_directory(entries->path() / "previous", statusError)) {
            return true;
        }
    }
    return false;
}

// An updater stopped in the middle of replacing the launcher's files leaves its journal in the
// folder. It is settled before the install touches a file: left in place, the next start would
// roll it back over the files this install puts there. A journal that cannot be read any more is
// removed, since the install replaces the launcher's files whole. Fails without changing
// anything of the install's when an update still runs and holds the journal.
void SettleInterruptedUpdate(const fs::path& launcherFolder,
                             const TransactionalLauncherInstall::StepObserver& steps) {
    const fs::path store = launcherFolder / LauncherReplacementJournal::StoreFolderName;
    if (!Exists(store)) {
        return;
    }
    Observe(steps, "settle .update-rollback");
    const auto log = [](const std::string& line) { Logger::Info(line); };
    try {
        if (const auto recovery = RecoverInterruptedReplacement(launcherFolder, log)) {
            Logger::Info(recovery->Committed
                             ? std::string("Removed the rollback store of a finished launcher update")
                             : "Rolled back an interrupted launcher update before the install: " +
                                   std::to_string(recovery->RestoredEntries) + " file(s)" +
                                   (recovery->ExecutableRestored ? " and the executable" : ""));
        }
    } catch (const InvalidDataError& failure) {
        // The store is removed only while this process holds its lock; if an updater holds it, the
        // store stays and the check below stops the install.
        Platform::FileLock lock(store / LauncherReplacementJournal::LockName, std::try_to_lock);
        if (lock.Held()) {
            Logger::Warning("Removing an unreadable launcher update journal before the install: " +
                            MessageOrPlaceholder(failure));
            RemoveReplacementStore(launcherFolder);
        }
    }
    // Reached with the store still present when recovery or removal could not take it away; going
    // on would risk two writers on the same files.
    if (Exists(store)) {
        throw IoError(std::string(TransactionalLauncherInstall::LockedMessage),
                      std::make_exception_ptr(
                          IoError("A launcher update holds " + store.string(), nullptr, EWOULDBLOCK, store)),
                      EWOULDBLOCK, store);
    }
}

}  // namespace

LauncherInstallAccessException::LauncherInstallAccessException(fs::path launcherFolder,
                                                               std::optional<std::string> file,
                                                               std::optional<fs::path> recoveryFolder,
                                                               std::exception_ptr inner)
    : IoError(AccessMessage(launcherFolder, file, recoveryFolder), std::move(inner)),
      launcherFolder_(std::move(launcherFolder)),
      file_(std::move(file)),
      recoveryFolder_(std::move(recoveryFolder)) {}

void TransactionalLauncherInstall::Install(const fs::path& packageFolder, const fs::path& launcherFolder,
                                           const ProgressCallback& progress, const StepObserver& steps) {
    const fs::path package = FullPath(packageFolder);
    const fs::path launcher = FullPath(launcherFolder);
    // Comes first because it also creates the launcher folder, which the folder comparison and the
    // lock file rely on.
    ProbeWriteAccess(launcher);
    if (SameFolder(package, launcher)) {
        // Running from the target folder leaves nothing to copy, so an empty list is committed,
        // which only renews the marker. Copying would replace each file with itself.
        Commit({}, launcher, progress, steps);
        return;
    }
    const std::vector<LauncherPackageEntry> entries = CollectEntries(package);
    const bool hasExecutable =
        std::any_of(entries.begin(), entries.end(), [](const LauncherPackageEntry& entry) {
            return EqualsIgnoringAsciiCase(entry.RelativePath, ExecutableName);
        });
    // Checked before Commit, so a package without the executable fails while the installed files
    // and marker are untouched.
    if (!hasExecutable) {
        throw NotFoundError(std::string(MissingExecutableMessage), nullptr, ENOENT,
                            package / std::string(ExecutableName));
    }
    Commit(entries, launcher, progress, steps);
}

void TransactionalLauncherInstall::ProbeWriteAccess(const fs::path& launcherFolder) {
    // The name holds a new GUID and the file is created exclusively, so the probe neither
    // overwrites a file nor collides with a second probe.
    const fs::path probe = launcherFolder / (std::string(ProbePrefix) + Guid::New().ToCompactString());
    try {
        AsAccessFailure(launcherFolder, std::nullopt, [&] {
            Platform::CreateDirectories(launcherFolder);
            Platform::WriteNewFile(probe, std::string_view("\x01", 1), /*exclusive=*/true);
            Platform::RemoveFile(probe);
        });
    } catch (...) {
        try {
            // Needed when the write succeeded but the removal failed, or when the write stopped
            // partway; the file would otherwise stay in the launcher folder.
            Platform::RemoveFile(probe);
        } catch (...) {
            // The probe's own failure is the one to report.
        }
        throw;
    }
}

// Lists top-level files first and then the files of each direct subfolder; anything nested deeper
// is not collected. A file "a.dll" in "lib" gets the relative path "lib\a.dll", the form that
// Below splits again.
std::vector<LauncherPackageEntry> TransactionalLauncherInstall::CollectEntries(
    const fs::path& packageFolder) {
    std::vector<LauncherPackageEntry> entries;
    for (const std::string& name : NamesIn(packageFolder, /*directories=*/false)) {
        // The test is on the prefix, so names that merely begin with the marker's name are left
        // out too. Commit writes its own marker and must not find one among the entries.
        if (!StartsWithIgnoringAsciiCase(name, MarkerName) &&
            !StartsWithIgnoringAsciiCase(name, ".tarnesk-install")) {
            entries.push_back({packageFolder / name, name});
        }
    }
    for (const std::string& folder : NamesIn(packageFolder, /*directories=*/true)) {
        if (StartsWithIgnoringAsciiCase(folder, ".tarnesk-install")) {
            continue;
        }
        for (const std::string& name : NamesIn(packageFolder / folder, /*directories=*/false)) {
            entries.push_back({packageFolder / folder / name, folder + "\\" + name});
        }
    }
    return entries;
}

// Expects an existing launcher folder. An empty entry list is valid and runs the same steps for
// the marker alone. An exception from a callback inside the inner try is treated like any other
// failure and rolls the install back.
void TransactionalLauncherInstall::Commit(const std::vector<LauncherPackageEntry>& entries,
                                          const fs::path& launcherFolder, const ProgressCallback& progress,
                                          const StepObserver& steps) {
    const fs::path lockPath = launcherFolder / std::string(LockName);
    std::optional<Platform::FileLock> lock;
    try {
        // The lock does not wait: a second install fails at once instead of queuing. The file lies
        // in the launcher folder and is deleted when the lock is released.
        lock.emplace(lockPath, std::try_to_lock, /*removeOnRelease=*/true);
    } catch (...) {
        if (!IsAccessFailure(std::current_exception())) {
            throw;
        }
        // Failing to open the lock file gives the same message as a lock held elsewhere; the real
        // failure travels along as the inner one.
        throw IoError(std::string(LockedMessage), std::current_exception(), 0, lockPath);
    }
    if (!lock->Held()) {
        throw IoError(std::string(LockedMessage),
                      std::make_exception_ptr(IoError("The install lock is held by another process", nullptr,
                                                      EWOULDBLOCK, lockPath)),
                      EWOULDBLOCK, lockPath);
    }

    // Runs under the install lock but before anything is staged, so a failure here needs no
    // rollback.
    SettleInterruptedUpdate(launcherFolder, steps);

    const fs::path marker = launcherFolder / std::string(MarkerName);
    // Renewing the marker alone would declare a half-replaced folder installed. With a package the
    // install may go on, since it brings its own files.
    if (entries.empty() && !Exists(marker) && NeedsRecovery(launcherFolder)) {
        throw IoError(std::string(NeedsRecoveryMessage));
    }

    // Staging lies inside the launcher folder so that moving a file into place normally stays on
    // one volume. The GUID keeps it apart from folders left by earlier attempts.
    const fs::path staging = launcherFolder / (std::string(StagingPrefix) + Guid::New().ToCompactString());
    const fs::path stagedFolder = staging / "new";
    const fs::path previousFolder = staging / "previous";
    CommitState state;
    try {
        // The inner try rolls back while the backups still exist; the outer one deletes the
        // staging folder afterwards. Merging them would risk deleting the backups before they are
        // used.
        try {
            Platform::CreateDirectories(stagedFolder);
            Platform::CreateDirectories(previousFolder);
            // The whole package is copied before the installed files change, so a full disk or an
            // unreadable source is met while the old launcher is still intact.
            for (const LauncherPackageEntry& entry : entries) {
                Observe(steps, "stage " + entry.RelativePath);
                const fs::path staged = Below(stagedFolder, entry.RelativePath);
                Platform::CreateDirectories(staged.parent_path());
                CopyFileDurably(entry.Source, staged);
            }
            Observe(steps, "stage .installed");
            WriteFileAtomically(stagedFolder / std::string(MarkerName), "1");

            AsAccessFailure(launcherFolder, std::string(MarkerName), [&] {
                if (Exists(marker)) {
                    Observe(steps, "backup .installed");
                    const fs::path backup = previousFolder / std::string(MarkerBackupName);
                    CopyFileDurably(marker, backup);
                    // Set after the copy has succeeded, so the rollback cannot restore from an
                    // incomplete backup.
                    state.MarkerBackup = backup;
                }
                state.MapEntries.push_back(
                    {std::string(MarkerName),
                     state.MarkerBackup ? std::optional<std::string>(MarkerBackupName) : std::nullopt});
                Observe(steps, "map .installed");
                // The map is on disk before the marker goes, so a stop right after the removal
                // still leaves a record of where the old marker is kept.
                WriteRecoveryMap(previousFolder, state.MapEntries);
                Observe(steps, "remove .installed");
                Platform::RemoveFile(marker);
                // Set before the flush, so a failing flush still makes the rollback bring the old
                // marker back.
                state.MarkerRemoved = true;
                Platform::FlushDirectory(launcherFolder);
            });

            for (std::size_t i = 0; i < entries.size(); ++i) {
                const std::string& relativePath = entries[i].RelativePath;
                AsAccessFailure(launcherFolder, relativePath, [&] {
                    const fs::path final = Below(launcherFolder, relativePath);
                    const fs::path folder = final.parent_path();
                    if (!Exists(folder)) {
                        Observe(steps, "create-folder " + relativePath);
                        Platform::CreateDirectories(folder);
                        // Remembered so that the rollback can remove the folder again once the new
                        // files in it are gone.
                        state.CreatedFolders.push_back(folder);
                        Platform::FlushDirectory(folder.parent_path());
                    }
                    std::optional<fs::path> backup;
                    if (Exists(final)) {
                        Observe(steps, "backup " + relativePath);
                        // Backups are named by entry index, which avoids subfolders and name
                        // clashes: the old file of the second entry becomes "previous/1". New
                        // files have no backup, so numbers can be missing.
                        backup = previousFolder / std::to_string(i);
                        CopyFileDurably(final, *backup);
                    }
                    state.MapEntries.push_back(
                        {relativePath,
                         backup ? std::optional<std::string>(std::to_string(i)) : std::nullopt});
                    Observe(steps, "map " + relativePath);
                    // Rewritten before each replacement, so at any stop the map covers every file
                    // that may have changed. Its last entry may name a file that has not been
                    // replaced yet.
                    WriteRecoveryMap(previousFolder, state.MapEntries);
                    Observe(steps, "replace " + relativePath);
                    Platform::ReplaceFile(Below(stagedFolder, relativePath), final);
                    // Remembered before the flush, so a failing flush still undoes the move.
                    state.ReplacedFiles.push_back({final, backup});
                    Platform::FlushDirectory(folder);
                });
                const auto count = static_cast<long long>(entries.size());
                // Dividing by count + 1 leaves the last share for the marker. Three entries report
                // 12+20=32, 12+39=51 and 12+58=70, and the marker then reports 90.
                Report(progress, 12 + RoundHalfToEven(78 * static_cast<long long>(i + 1), count + 1),
                       relativePath);
            }

            AsAccessFailure(launcherFolder, std::string(MarkerName), [&] {
                Observe(steps, "final .installed");
                // Only this move makes the folder count as installed again, so it has to follow
                // the last payload file.
                Platform::ReplaceFile(stagedFolder / std::string(MarkerName), marker);
                state.Committed = true;
                Platform::FlushDirectory(launcherFolder);
            });
            // Still inside the try: a callback that throws here undoes an install whose marker is
            // already in place.
            Report(progress, 90, std::string(MarkerName));
        } catch (...) {
            // RollBack does not return; whatever it throws passes to the outer handler, which
            // decides whether staging may go.
            RollBack(launcherFolder, previousFolder, state, std::current_exception());
        }
    } catch (...) {
        if (!state.KeepStaging) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
        }
        throw;
    }
    std::error_code ignored;
    // A staging folder that cannot be deleted does not fail a finished install; NeedsRecovery is
    // asked only when the marker is missing.
    fs::remove_all(staging, ignored);
}

std::string TransactionalLauncherInstall::RecoveryMapText(const std::vector<LauncherRecoveryEntry>& entries) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const LauncherRecoveryEntry& entry : entries) {
        nlohmann::ordered_json file;
        file["relative_path"] = entry.RelativePath;
        // A null backup together with previously_existed false marks a file that the install
        // added, so restoring means deleting it.
        file["backup_file"] = entry.BackupFile ? nlohmann::ordered_json(*entry.BackupFile) : nullptr;
        file["previously_existed"] = entry.BackupFile.has_value();
        files.push_back(std::move(file));
    }
    nlohmann::ordered_json map;
    map["schema"] = 1;
    // Relative to the map's own folder: up from "previous" to the staging folder, then up to the
    // launcher folder. It stays right if the launcher folder is moved.
    map["installation_root"] = "../..";
    map["instructions"] = kRecoveryInstructions;
    map["files"] = std::move(files);
    const std::string text = map.dump(2);
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    // Turns line ends into CR LF. Line breaks inside JSON strings are already escaped by dump, so
    // only the layout changes; the extra sixteenth reserved above is just room for the added
    // characters.
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}

void TransactionalLauncherInstall::WriteRecoveryMap(const fs::path& previousFolder,
                                                    const std::vector<LauncherRecoveryEntry>& entries) {
    // The map is replaced atomically through a temporary file beside it, so a stop during a
    // rewrite leaves the previous complete map readable.
    WriteFileAtomically(previousFolder / std::string(RecoveryMapName), RecoveryMapText(entries),
                        previousFolder / (std::string(RecoveryMapName) + ".tmp"));
}

void TransactionalLauncherInstall::CopyFileDurably(const fs::path& source, const fs::path& destination) {
    CopyFileAtomically(source, destination);
    // The programs of the package must stay runnable where they are installed.
    std::error_code error;
    const fs::perms permissions = fs::status(source, error).permissions();
    // Copying the permissions is best effort: a failure to read or set them is dropped, while a
    // failure to copy the content is raised above.
    if (!error) {
        fs::permissions(destination, permissions & fs::perms::mask, fs::perm_options::replace, error);
    }
}

}  // namespace QuendaLauncher
