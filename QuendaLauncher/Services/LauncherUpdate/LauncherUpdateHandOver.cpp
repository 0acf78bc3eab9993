/*
 * Hands a finished staging folder over to a separate updater process and then ends the launcher,
 * so that the updater can replace its files. Before that it requires the staged program and the
 * completion marker, and checks that the files and folders the update touches can be used, so
 * foreseeable problems surface while the installation is still untouched. Updater programs are
 * tried in turn, but only a block by Windows policy leads to the next one. If all are blocked, the
 * build's identity is recorded from the marker. Failures reach the player through lastError.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateHandOver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateDownload.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

// Probes the folder, or the nearest folder above it that exists, once per pre-flight.
void EnsureDirectoryUsable(const fs::path& folder, std::set<fs::path>& probed) {
    fs::path current = fs::absolute(folder).lexically_normal();
    // Climbs to the nearest existing folder: for "a/b/c" where only "a" exists, "a" is probed, as
    // the missing folders would be created in it. A file met on the way up is an error, because no
    // folder can be made beneath it.
    while (!fs::is_directory(current)) {
        if (fs::exists(current)) {
            throw IoError("A file occupies the folder required by the launcher update: " + current.string(),
                          nullptr, 0, current);
        }
        // The climb has reached the root without finding a folder, for example on a drive that is
        // not there; going on would loop forever.
        if (!current.has_relative_path() || current.parent_path() == current) {
            throw NotFoundError("The launcher update folder is unavailable: " + folder.string(), nullptr,
                                ENOENT, folder);
        }
        current = current.parent_path();
    }
    // Many staged files share a folder, so the write probe runs once for each distinct folder
    // found. A folder that fails raises at once, so one already in the set has passed.
    if (!probed.insert(current).second) {
        return;
    }
    if (auto problem = InstallationFolder::GetWriteProblem(current.string())) {
        throw IoError(*problem, nullptr, 0, current);
    }
}

// Whether the updater can put a new file at path: the file is replaced by a rename in its
// folder (probed separately), or written in place.
void EnsureFileWritable(const fs::path& path, bool forReplacement) {
    std::error_code error;
    // Looks at the entry itself without following a link, so a link to a folder is not mistaken
    // for a folder here.
    const auto status = fs::symlink_status(path, error);
    if (fs::is_directory(status)) {
        throw IoError("A folder occupies the file required by the launcher update: " + path.string(), nullptr,
                      0, path);
    }
    // Nothing to overwrite; whether a new file can be created depends on the folder, which is
    // probed separately.
    if (!fs::exists(status)) {
        return;
    }
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        throw AccessDeniedError("The launcher update file is read-only: " + path.string(), EACCES, path);
    }
    // Zero means the file could be opened. Both handlers therefore substitute a code when the
    // error carries none, or such a failure would pass as success.
    int systemError = 0;
    try {
        // Replacement renames over the file, which needs the folder only; writing needs the file.
        if (forReplacement) {
            Platform::CheckFault(Platform::FileOperation::Remove, path);
        }
        Platform::OpenFile(path, forReplacement ? Platform::OpenMode::Read : Platform::OpenMode::Write)
            .Close(path);
    } catch (const AccessDeniedError& failure) {
        systemError = failure.SystemError() != 0 ? failure.SystemError() : EACCES;
    } catch (const IoError& failure) {
        systemError = failure.SystemError() != 0 ? failure.SystemError() : EIO;
    }
    if (systemError == 0) {
        return;
    }
    const auto code = WindowsCodeFromErrno(systemError);
    if (code == WindowsError::SharingViolation || code == WindowsError::LockViolation) {
        return;  // in use, as the running launcher itself is: the updater waits for it
    }
    if (code == WindowsError::AccessDenied) {
        throw AccessDeniedError("Windows denied access to the launcher update file: " + path.string(),
                                systemError, path);
    }
    throw IoError("Cannot access launcher update file " + path.string() + ": " + std::strerror(systemError),
                  nullptr, systemError, path);
}

}  // namespace

LauncherUpdateHandOver::LauncherUpdateHandOver(LauncherUpdateHandOverSettings settings,
                                               Platform::IProcessStarter& starter, IClock& clock)
    : settings_(std::move(settings)), starter_(starter), clock_(clock) {}

// Prefers the current program name and falls back to the older one without checking that it
// exists, so callers must test the result, as StagingComplete does.
fs::path LauncherUpdateHandOver::GetStagedExecutablePath() const {
    const fs::path current = settings_.StagingFolder / ExecutableName;
    return fs::exists(current) ? current : settings_.StagingFolder / OlderExecutableName;
}

std::vector<fs::path> LauncherUpdateHandOver::UpdaterCandidates() const {
    std::vector<fs::path> candidates;
    // The staged updater comes before the installed one, so the new build's updater is tried
    // first. Paths are made absolute and normalized before comparing; if both settings name the
    // same folder, its updater is listed once.
    for (const auto& folder : {settings_.StagingFolder, settings_.LauncherFolder}) {
        const fs::path candidate = fs::absolute(folder / UpdaterName).lexically_normal();
        if (fs::is_regular_file(candidate) &&
            std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(candidate);
        }
    }
    return candidates;
}

// The source is made absolute because the updater starts with its own folder as working directory,
// where a relative path would point elsewhere. The process id is that of this launcher, which is
// about to exit.
std::vector<std::string> LauncherUpdateHandOver::UpdaterArguments() const {
    return {"--pid",    std::to_string(Platform::CurrentProcessId()),
            "--source", fs::absolute(GetStagedExecutablePath()).lexically_normal().string(),
            "--target", settings_.ExecutablePath.string()};
}

bool LauncherUpdateHandOver::ApplyUpdateAndRestart(std::string& lastError) {
    lastError.clear();
    try {
        // Completeness is checked before the write checks, which walk the staging folder and would
        // otherwise run on a folder that is absent or half filled.
        if (!StagingComplete(lastError)) {
            return false;
        }
        EnsureUpdateTargetsWritable(settings_.StagingFolder, settings_.ExecutablePath);
        return ApplyUpdateWithUpdater(lastError);
    } catch (const std::exception& failure) {
        lastError = LauncherUpdateTexts::DescribeUpdateFailure(failure, "install", settings_.SiteAddress);
        Logger::Error("Failed to apply update", &failure);
        return false;
    }
}

bool LauncherUpdateHandOver::StagingComplete(std::string& lastError) const {
    const fs::path staged = GetStagedExecutablePath();
    if (!fs::is_regular_file(staged)) {
        lastError = std::string(LauncherUpdateTexts::StagedLauncherMissing);
        Logger::Error(lastError + " Path: " + staged.string());
        return false;
    }
    // The marker is written after the last file was checked: without it the staging is what an
    // attempt that failed or was stopped left, and must not replace the installed launcher.
    const fs::path marker = settings_.StagingFolder / LauncherUpdateDownload::CompletionMarkerName;
    if (!fs::is_regular_file(marker)) {
        lastError = std::string(LauncherUpdateTexts::StagedLauncherMissing);
        Logger::Error(lastError + " The staging has no " + marker.filename().string() +
                      ", so it is incomplete. Path: " + settings_.StagingFolder.string());
        return false;
    }
    return true;
}

bool LauncherUpdateHandOver::ApplyUpdateWithUpdater(std::string& lastError) {
    // Repeated here so that a direct call cannot start the updater on an incomplete staging
    // either.
    if (!StagingComplete(lastError)) {
        return false;
    }
    const auto candidates = UpdaterCandidates();
    if (candidates.empty()) {
        lastError = LauncherUpdateTexts::UpdaterMissing(settings_.SiteAddress);
        return false;
    }
    std::optional<std::int32_t> blocked;
    for (const auto& candidate : candidates) {
        try {
            Logger::Info("Starting TarneskUpdater (PID: " + std::to_string(Platform::CurrentProcessId()) +
                         ", path=" + candidate.string() + ")...");
            Platform::ProcessStartInfo info{candidate, UpdaterArguments(), candidate.parent_path()};
            if (info.WorkingDirectory.empty()) {
                info.WorkingDirectory = ".";
            }
            // A zero process id counts as a failed start even though nothing was raised. Throwing
            // sends it through the handlers below, so the launcher does not exit with no updater
            // running.
            if (starter_.Start(info) == 0) {
                throw InvalidOperationError(
                    "Windows did not start the launcher updater. Check your security software and retry.");
            }
            // Reached only after the updater has started. The return below matters when a supplied
            // ExitProcess comes back, since std::exit does not.
            if (settings_.ExitProcess) {
                settings_.ExitProcess(0);
            } else {
                std::exit(0);
            }
            return true;
        } catch (const Platform::ProcessStartError& failure) {
            const auto code = static_cast<std::int32_t>(failure.WindowsCode());
            // A policy block may concern just this one file, so the other copy is still worth a
            // try. Any other start error ends the loop at once with its own text.
            if (LauncherUpdateBlock::IsPolicyBlock(code)) {
                Logger::Warning("Windows blocked updater " + candidate.string() + " (Win32 " +
                                std::to_string(code) + "); trying the next one");
                blocked = code;
                continue;
            }
            lastError = LauncherUpdateTexts::DescribeUpdateFailure(failure, "start", settings_.SiteAddress);
            Logger::Error("Failed to start updater", &failure);
            return false;
        } catch (const std::exception& failure) {
            lastError = LauncherUpdateTexts::DescribeUpdateFailure(failure, "start", settings_.SiteAddress);
            Logger::Error("Failed to start updater", &failure);
            return false;
        }
    }
    // The list was not empty, and each pass of the loop either returned or set the code before
    // continuing, so a value is present here. With two blocked updaters it is the code of the
    // second.
    RecordBlockedDownload(*blocked);
    lastError = LauncherUpdateTexts::BlockedNewVersion();
    return false;
}

// Checks without copying anything, and raises at the first obstacle. Each staged file is mapped to
// the same relative place in the installation: "lib/a.dll" in the staging is checked as
// "lib/a.dll" beside the executable.
void LauncherUpdateHandOver::EnsureUpdateTargetsWritable(const fs::path& stagingFolder,
                                                         const fs::path& executablePath) {
    const fs::path executable = fs::absolute(executablePath).lexically_normal();
    const fs::path installation = executable.parent_path();
    std::set<fs::path> probed;
    EnsureDirectoryUsable(stagingFolder, probed);
    EnsureDirectoryUsable(installation, probed);
    EnsureFileWritable(executable, true);
    // The backup name is the full file name plus a suffix, "Launcher.exe.backup" for
    // "Launcher.exe". It is held to the same replacement rule as the executable, and it may be
    // absent.
    EnsureFileWritable(fs::path(executable.string() + ".backup"), true);
    for (const auto& entry : fs::recursive_directory_iterator(stagingFolder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        // Opening the staged file shows that it can be read now, rather than leaving that to be
        // found out halfway through the update.
        Platform::OpenFile(entry.path(), Platform::OpenMode::Read).Close(entry.path());
        const fs::path target = installation / entry.path().lexically_relative(stagingFolder);
        EnsureDirectoryUsable(target.parent_path(), probed);
        // Only the executable is checked as a file replaced by rename; the others must open for
        // writing. Both sides are normalized so that the comparison does not fail on spelling.
        EnsureFileWritable(target, target.lexically_normal() == executable);
    }
}

void LauncherUpdateHandOver::RecordBlockedDownload(std::int32_t code) {
    try {
        const fs::path file = settings_.StagingFolder / "buildid.txt";
        if (!fs::exists(file)) {
            return;
        }
        // The marker holds the version, a plus sign and the build id, such as "1.4.0+77", and that
        // whole text identifies the blocked build. An empty marker identifies nothing, so no block
        // is recorded.
        const std::string identity(Trim(Platform::ReadFile(file, 4096)));
        if (identity.empty()) {
            return;
        }
        if (settings_.RecordBlock) {
            settings_.RecordBlock(settings_.LauncherFolder, identity, code);
        } else {
            LauncherUpdateBlock::Record(settings_.LauncherFolder, identity, code, clock_);
        }
        Logger::Warning("Recorded blocked launcher update " + identity + " (Win32 " + std::to_string(code) +
                        ")");
    } catch (const std::exception& failure) {
        // Recording is a side task of a failed start; an error here is only logged so that the
        // caller can still report the block to the player.
        Logger::Warning("Could not record blocked launcher update: " + MessageOrPlaceholder(failure));
    }
}

// Removes the whole staging folder, completion marker included, so a new download is needed before
// another hand-over. The updater is given a source path inside this folder, so the call must not
// come while it is still working. A failure is only logged.
void LauncherUpdateHandOver::CleanupOldVersion() {
    try {
        if (!fs::exists(settings_.StagingFolder)) {
            return;
        }
        std::error_code error;
        fs::remove_all(settings_.StagingFolder, error);
        if (error) {
            ThrowSystemError(error, "Could not remove " + settings_.StagingFolder.string(),
                             settings_.StagingFolder);
        }
        Logger::Debug("Cleaned up old launcher update files");
    } catch (const std::exception& failure) {
        Logger::Debug("Could not cleanup old version: " + MessageOrPlaceholder(failure));
    }
}

}  // namespace QuendaLauncher
