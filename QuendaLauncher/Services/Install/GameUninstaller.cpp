#include "QuendaLauncher/Services/Install/GameUninstaller.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Services/Update/Entries/ObsoleteEntries.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Shared/GameClientExecutable.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// How one entry of the plan is removed.
enum class EntryKind {
    File,         // a file or a link; a real folder in its place is not the release's and stays
    Tree,         // a folder of the launcher's own, with everything in it
    EmptyFolder,  // a folder the release lists, removed only when nothing is left in it
};

struct PlannedEntry {
    fs::path Path;
    EntryKind Kind = EntryKind::File;
};

template <class Error>
[[noreturn]] void Refuse(Error error, std::string_view kind, const fs::path& item) {
    error.SetData(std::string(FailureTag::Kind), std::string(kind));
    error.SetData(std::string(FailureTag::Item), item.string());
    throw error;
}

bool IsLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

// Whether every folder between root and path is a real folder: an entry reached through a
// folder link lies outside the installation, and a missing folder means there is nothing there.
bool IsReachableWithoutLinks(const fs::path& root, const fs::path& path) {
    fs::path folder = root;
    const fs::path relative = path.lexically_relative(root);
    for (auto segment = relative.begin(); segment != relative.end(); ++segment) {
        if (std::next(segment) == relative.end()) {
            return true;
        }
        folder /= *segment;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(folder, error);
        if (error || !fs::is_directory(status)) {
            return false;
        }
    }
    return true;
}

// Holds anything besides the launcher's own entries directly in the folder; a folder that cannot
// be listed is raised as an I/O failure naming it.
bool HoldsMoreThanLauncherEntries(const fs::path& gameFolder) {
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(gameFolder)) {
            const std::string name = entry.path().filename().string();
            if (name != GameUninstaller::ManifestFileName && name != GameUninstaller::PrefetchFolderName) {
                return true;
            }
        }
        return false;
    } catch (const fs::filesystem_error& failure) {
        IoError wrapped("Could not list '" + gameFolder.string() + "': " + failure.code().message(),
                        std::current_exception(), failure.code().value(), gameFolder);
        wrapped.SetData(std::string(FailureTag::Item), gameFolder.string());
        throw wrapped;
    }
}

GameManifest ReadInstalledManifest(const fs::path& manifestPath) {
    std::optional<GameManifest> manifest;
    try {
        manifest = GameInstallationStateService::ReadManifest(manifestPath);
    } catch (const std::exception& failure) {
        Refuse(DamagedDataError("game.manifest cannot be read: " + BoundForMessage(failure.what()),
                                std::current_exception()),
               FailureKind::Damaged, manifestPath);
    }
    if (!manifest || manifest->version <= 0) {
        Refuse(DamagedDataError("game.manifest does not name an installed release"), FailureKind::Damaged,
               manifestPath);
    }
    return *manifest;
}

void AddUnique(std::vector<PlannedEntry>& plan, std::set<fs::path>& seen, fs::path path, EntryKind kind) {
    if (seen.insert(path).second) {
        plan.push_back({std::move(path), kind});
    }
}

// Every entry of the release and of the launcher's work on it, archives first, then the regular
// files, then the listed folders deepest first. Raises for a path that is not safely inside.
std::vector<PlannedEntry> PlanReleaseEntries(const fs::path& gameFolder, const ChunkManifest& release) {
    std::vector<PlannedEntry> plan;
    std::set<fs::path> seen;
    for (const std::string& archive : ObsoleteEntries::PckPathsOf(release)) {
        const fs::path full = ClientPathOf(gameFolder, archive);
        AddUnique(plan, seen, full, EntryKind::File);
        if (!EndsWithIgnoringAsciiCase(archive, ".pck")) {
            continue;
        }
        const PckWorkingPaths working = PckWorkingPaths::For(full);
        for (const fs::path& path :
             {working.StagedPck, working.StagedPkx, working.BackupPck, working.BackupPkx,
              working.RepairJournal, working.InPlaceJournal, working.InPlaceBackup}) {
            AddUnique(plan, seen, path, EntryKind::File);
        }
        for (std::string_view suffix : GameUninstaller::ArchiveDownloadSuffixes) {
            AddUnique(plan, seen, fs::path(full.string() + std::string(suffix)), EntryKind::File);
        }
        AddUnique(plan, seen, fs::path(full.string() + std::string(GameUninstaller::PayloadCacheSuffix)),
                  EntryKind::Tree);
    }
    for (const std::string& file : ObsoleteEntries::RegularPathsOf(release)) {
        AddUnique(plan, seen, ClientPathOf(gameFolder, file), EntryKind::File);
    }
    std::vector<fs::path> folders;
    for (const std::string& folder : Json::Items(release.directories)) {
        folders.push_back(ClientPathOf(gameFolder, folder));
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (fs::path& folder : folders) {
        AddUnique(plan, seen, std::move(folder), EntryKind::EmptyFolder);
    }
    // The client goes last of the release: a deletion that stops before it leaves a folder that
    // is still recognised as an installation.
    std::stable_partition(plan.begin(), plan.end(), [&](const PlannedEntry& entry) {
        return entry.Path.filename() != GameClientExecutable::FileName ||
               (entry.Path.parent_path() != gameFolder &&
                entry.Path.parent_path() != gameFolder / GameClientExecutable::SubFolder);
    });
    return plan;
}

// The files the launcher writes into the client's "userdata" for it: the client settings, the
// project switches and the server selection. They go with the release; whatever else is there
// (the client's own files, the player's presets and logs) stays.
void AddLauncherClientFiles(const fs::path& gameFolder, std::vector<PlannedEntry>& plan) {
    const fs::path userData = gameFolder / GameClientContract::UserDataFolder;
    for (const fs::path& file : {userData / GameClientContract::SystemSettingsName,
                                 userData / GameClientContract::ProjectSettingsName,
                                 gameFolder / ServerSelectionService::CurrentServerFile,
                                 gameFolder / ServerSelectionService::ServerListFile,
                                 gameFolder / ServerSelectionService::TextServerListFile}) {
        plan.push_back({file, EntryKind::File});
    }
}

// Removes a folder and what it holds; a link in it is removed as a link, never descended.
void RemoveTree(const fs::path& folder, std::vector<fs::path>& removed) {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        entries.push_back(entry.path());
    }
    for (const fs::path& entry : entries) {
        if (fs::is_directory(fs::symlink_status(entry))) {
            RemoveTree(entry, removed);
        } else if (Platform::RemoveFile(entry)) {
            removed.push_back(entry);
        }
    }
    if (Platform::RemoveEmptyDirectory(folder)) {
        removed.push_back(folder);
    }
}

// Removes one entry of the plan; false when there was nothing of the release to remove.
bool RemoveEntry(const fs::path& gameFolder, const PlannedEntry& entry, std::vector<fs::path>& removed) {
    if (!IsReachableWithoutLinks(gameFolder, entry.Path)) {
        return false;
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry.Path, error);
    if (error || !fs::exists(status)) {
        return false;
    }
    if (fs::is_symlink(status) || !fs::is_directory(status)) {
        if (entry.Kind == EntryKind::EmptyFolder || !Platform::RemoveFile(entry.Path)) {
            return false;
        }
        removed.push_back(entry.Path);
        return true;
    }
    switch (entry.Kind) {
        case EntryKind::Tree:
            RemoveTree(entry.Path, removed);
            return true;
        case EntryKind::EmptyFolder:
            if (fs::is_empty(entry.Path) && Platform::RemoveEmptyDirectory(entry.Path)) {
                removed.push_back(entry.Path);
                return true;
            }
            return false;
        case EntryKind::File:
            return false;
    }
    return false;
}

// Removes the folders above a removed entry that it leaves empty, up to the game folder, which
// stays. A folder that cannot go is left: an empty folder is harmless.
void RemoveEmptiedParents(const fs::path& gameFolder, const fs::path& removedEntry,
                          std::vector<fs::path>& removed) {
    try {
        for (fs::path folder = removedEntry.parent_path(); folder != gameFolder && folder.has_relative_path();
             folder = folder.parent_path()) {
            if (IsLink(folder) || !fs::is_empty(folder) || !Platform::RemoveEmptyDirectory(folder)) {
                return;
            }
            removed.push_back(folder);
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

GameUninstaller::GameUninstaller(ReleaseManifestLookup releaseManifest)
    : releaseManifest_(std::move(releaseManifest)) {}

GameUninstallResult GameUninstaller::Uninstall(const fs::path& gameFolder, std::stop_token token) const {
    const fs::path root = fs::absolute(gameFolder).lexically_normal();
    const fs::path folder = root.has_filename() ? root : root.parent_path();
    const fs::path manifestPath = folder / ManifestFileName;

    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(manifestPath, error))) {
        Refuse(NotFoundError("No installed game in " + folder.string() + ": game.manifest is missing.",
                             nullptr, ENOENT, manifestPath),
               FailureKind::Missing, manifestPath);
    }
    const GameManifest installed = ReadInstalledManifest(manifestPath);
    // Without the client the folder may be something else: only the launcher's own record may go.
    const bool hasClient = GameClientExecutable::Exists(folder);
    if (!hasClient && HoldsMoreThanLauncherEntries(folder)) {
        const fs::path executable = folder / GameClientExecutable::FileName;
        Refuse(NotFoundError("No game client in " + folder.string() + ": " +
                                 std::string(GameClientExecutable::FileName) + " is missing.",
                             nullptr, ENOENT, executable),
               FailureKind::Missing, executable);
    }
    GameClientProcessGuard::EnsureCanModifyFiles(folder);

    std::vector<PlannedEntry> plan;
    if (hasClient) {
        const std::optional<ChunkManifest> release = releaseManifest_(installed, token);
        if (!release) {
            Refuse(InvalidOperationError(fmt::format(
                       "The file list of the installed release v{} is not available.", installed.version)),
                   FailureKind::Missing, manifestPath);
        }
        try {
            plan = PlanReleaseEntries(folder, *release);
        } catch (const LauncherError& failure) {
            Refuse(DamagedDataError(fmt::format("The file list of the installed release v{} is unsafe: {}",
                                                installed.version, failure.what()),
                                    std::current_exception()),
                   FailureKind::Damaged, manifestPath);
        }
    }
    AddLauncherClientFiles(folder, plan);
    plan.push_back({folder / PrefetchFolderName, EntryKind::Tree});
    plan.push_back({manifestPath, EntryKind::File});

    GameUninstallResult result;
    for (const PlannedEntry& entry : plan) {
        ThrowIfStopRequested(token);
        try {
            if (RemoveEntry(folder, entry, result.Removed)) {
                RemoveEmptiedParents(folder, entry.Path, result.Removed);
            }
        } catch (LauncherError& failure) {
            if (failure.Data().find(std::string(FailureTag::Item)) == failure.Data().end()) {
                failure.SetData(std::string(FailureTag::Item), entry.Path.string());
            }
            throw;
        } catch (const fs::filesystem_error& failure) {
            IoError wrapped("Could not delete '" + entry.Path.string() + "': " + failure.code().message(),
                            std::current_exception(), failure.code().value(), entry.Path);
            wrapped.SetData(std::string(FailureTag::Item), entry.Path.string());
            throw wrapped;
        }
    }
    Logger::Info(fmt::format("Uninstall removed {} entries from {}", result.Removed.size(), folder.string()));
    return result;
}

}  // namespace QuendaLauncher
