// The full game install into the chosen folder: what the folder already holds is measured first,
// so that a client copied in by hand or a paused install costs only what is missing.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DriveSpace.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Install/GameDiskSpace.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Below this share of the release present, the folder is measured by sizes alone: hashing a
// folder that holds almost nothing of the release would only delay the download.
constexpr double FullCheckCoverage = 0.1;

// Direct entries of a game folder that the launcher itself leaves in a folder without a client.
constexpr std::string_view NonClientEntries[] = {".cache", "game.manifest"};

// Where a release entry lies in the folder; none when its path does not stay inside the folder.
std::optional<fs::path> LocalPath(const fs::path& folder, std::string_view relativePath) {
    try {
        return ResolveUnderRoot(folder, relativePath);
    } catch (const LauncherError&) {
        return std::nullopt;
    }
}

// The length of a release entry in the folder; none when it is missing, unreadable or outside.
std::optional<std::int64_t> EntryLength(const fs::path& folder, std::string_view relativePath) {
    const std::optional<fs::path> path = LocalPath(folder, relativePath);
    return path ? MainViewModel::TryGetFileLength(*path) : std::nullopt;
}

}  // namespace

bool MainViewModel::HasExistingClientFiles(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const bool launcherOwn =
            std::any_of(std::begin(NonClientEntries), std::end(NonClientEntries),
                        [&](std::string_view own) { return EqualsIgnoringAsciiCase(name, own); });
        if (!launcherOwn) {
            return true;
        }
    }
    if (error) {
        ThrowSystemError(error, "The game folder could not be listed.", folder);
    }
    return false;
}

double MainViewModel::ComputeManifestCoverage(const ChunkManifest& manifest, const fs::path& folder) {
    const auto files = Json::Items(manifest.files);
    const auto containers = Json::Items(manifest.pckContainers);
    const std::size_t entries = files.size() + containers.size();
    std::error_code error;
    if (entries == 0 || !fs::is_directory(folder, error)) {
        return 0.0;
    }
    std::size_t present = 0;
    for (const FileEntry& file : files) {
        present += EntryLength(folder, Json::Text(file.path)) ? 1 : 0;
    }
    for (const PckContainerEntry& container : containers) {
        present += EntryLength(folder, container.Path()) ? 1 : 0;
    }
    return static_cast<double>(present) / static_cast<double>(entries);
}

std::vector<FileHashInfo> MainViewModel::QuickCheckAgainstManifest(const ChunkManifest& manifest,
                                                                   const fs::path& folder) {
    std::vector<FileHashInfo> mismatches;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        const std::optional<std::int64_t> length = EntryLength(folder, Json::Text(file.path));
        if (!length || *length != file.size) {
            mismatches.push_back({std::string(Json::Text(file.hash)), std::string(Json::Text(file.path)),
                                  std::nullopt, file.size});
        }
    }
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        // The archive's ".pkx" part has the same name with the other extension.
        const std::optional<fs::path> pck = LocalPath(folder, container.Path());
        const std::optional<std::int64_t> archive = pck ? TryGetFileLength(*pck) : std::nullopt;
        const bool whole =
            archive && *archive + TryGetFileLength(fs::path(*pck).replace_extension(".pkx")).value_or(0) ==
                           container.archiveSize;
        if (!whole) {
            mismatches.push_back({std::string(Json::Text(container.archiveHash)),
                                  std::string(container.Path()), std::nullopt, container.archiveSize});
        }
    }
    return mismatches;
}

std::optional<std::int64_t> MainViewModel::TryGetFileLength(const fs::path& path) {
    try {
        const std::optional<Platform::FileStatus> status = Platform::QueryFile(path);
        if (!status) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(status->Size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Task<> MainViewModel::DownloadAsync() {
    co_return;
}

}  // namespace QuendaLauncher
