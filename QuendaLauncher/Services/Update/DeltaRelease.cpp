/*
 * Brings an installed client from one version to the next using a delta manifest. Apply first
 * checks the installed version, then syncs regular files, installs containers one by one, and only
 * then deletes what the release dropped and creates its folders. A refused step records its reason
 * where it is found here and returns false, leaving earlier steps in place, while a stop request
 * between containers leaves by exception. The engine supplies the client folder, metadata,
 * downloads and error state that the steps share.
 */
#include "QuendaLauncher/Services/Update/DeltaRelease.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Services/Update/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/PckInstallTexts.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view StateFailure = "STATE";

// The ".pkx" partner of a container path ("/" separated); the path itself without an extension.
std::string PkxPartnerOf(std::string_view containerPath) {
    std::string path(containerPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Without a slash, npos + 1 wraps to 0, the start of the string, so a bare file name needs no
    // special case.
    const std::size_t nameStart = path.find_last_of('/') + 1;
    const std::size_t dot = path.find_last_of('.');
    // A dot in a folder name or at the start of the file name is no extension: "a.b/data" comes
    // back unchanged, while "pkg/models.pck" gives "pkg/models.pkx".
    if (dot == std::string::npos || dot <= nameStart) {
        return path;
    }
    return path.substr(0, dot) + ".pkx";
}

bool ArchiveExists(const fs::path& clientFolder, std::string_view containerPath) {
    return Platform::QueryFile(ClientPathOf(clientFolder, containerPath)).has_value();
}

}  // namespace

// Copies the release's identity, regular files and directories but not its containers or removal
// lists, so the sync it is passed to sees regular files only. Totals are recomputed from the
// copied files, with negative sizes counted as 0.
ChunkManifest DeltaRelease::CreateRegularOnlyDeltaManifest(const ChunkManifest& delta) {
    ChunkManifest regular;
    regular.version = delta.version;
    regular.buildId = delta.buildId;
    regular.createdAt = delta.createdAt;
    const auto files = Json::Items(delta.files);
    regular.files = std::vector<FileEntry>(files.begin(), files.end());
    regular.directories = delta.directories;
    regular.totalFiles = static_cast<std::int32_t>(regular.files->size());
    for (const FileEntry& file : *regular.files) {
        regular.totalSize += std::max<std::int64_t>(0, file.size);
    }
    regular.compressedSize = regular.totalSize;
    return regular;
}

bool DeltaRelease::Apply(const ChunkManifest& delta, IProgress<DualProgress>* progress,
                         std::stop_token token) {
    const fs::path clientFolder = engine_.GameDirectory();
    Platform::CreateDirectories(clientFolder);
    const std::int32_t installed = engine_.Metadata().ReadLocalGameVersion();

    // Checked only when both versions are known, that is at least 1. A delta from 5 is refused on
    // an installed 4, but goes on when the installed version reads 0.
    if (delta.baseVersion >= 1 && installed >= 1 && delta.baseVersion != installed) {
        const std::string message =
            fmt::format("Update v{} expects installed game v{}, but local game is v{}.", delta.version,
                        delta.baseVersion, installed);
        engine_.SetLastError(message);
        engine_.RecordFailure(StateFailure, message);
        return false;
    }

    const auto files = Json::Items(delta.files);
    const auto containers = Json::Items(delta.pckContainers);
    const auto removedFiles = Json::Items(delta.removedFiles);
    const auto removedContainers = Json::Items(delta.removedPckContainers);
    Logger::Info(
        fmt::format("Applying game delta: v{} -> v{}, {} regular files, {} PCK containers, {} regular "
                    "removals, {} PCK removals",
                    delta.baseVersion, delta.version, files.size(), containers.size(), removedFiles.size(),
                    removedContainers.size()));

    if (!files.empty()) {
        const ChunkManifest regular = CreateRegularOnlyDeltaManifest(delta);
        // A failed sync ends the update before any container or removal is touched.
        if (!engine_.FullSyncToManifest(regular, progress, token, false, nullptr, false)) {
            return false;
        }
    }

    // The index is loaded only if at least one archive is missing, and is set before the loop so
    // that the container installs can use it.
    if (std::any_of(containers.begin(), containers.end(), [&](const PckContainerEntry& container) {
            return !ArchiveExists(clientFolder, container.Path());
        })) {
        engine_.SetCurrentFullArchives(engine_.Metadata().LoadFullArchiveIndex(delta, token));
    }

    for (const PckContainerEntry& container : containers) {
        ThrowIfStopRequested(token);
        const std::string path(container.Path());
        const bool needsFull = container.isFull || !ArchiveExists(clientFolder, path);
        // An existing archive with nothing to write or remove needs no install.
        if (!needsFull && container.Files().empty() && Json::Items(container.removedFiles).empty()) {
            continue;
        }
        // A partial container lists only changed files, so without the old archive the rest of its
        // content would be missing. Containers installed earlier in the loop stay updated.
        if (needsFull && !container.isFull) {
            const std::string message =
                "Cannot apply partial PCK update because local archive is missing: " + path + ". Run repair.";
            engine_.SetLastError(message);
            engine_.RecordFailure(StateFailure, message, path);
            return false;
        }
        PckRepairPlan plan;
        plan.Container = container;
        plan.Upserts.assign(container.Files().begin(), container.Files().end());
        const auto removals = Json::Items(container.removedFiles);
        plan.Removals.assign(removals.begin(), removals.end());
        plan.RequiresFullRebuild = needsFull;
        // The callback dereferences progress unchecked, so it is handed on below only when
        // progress is not null. It also refers to this iteration's path and must not be used after
        // it.
        ProgressCallback<PckContainerProgress> containerProgress([&](const PckContainerProgress& report) {
            progress->Report(PckInstallTexts::ToDualProgress(report, path));
        });
        PckContainerInstall(engine_).InstallPckContainer(plan, token,
                                                         progress != nullptr ? &containerProgress : nullptr);
    }

    ObjectDownloads& objects = engine_.Objects();
    // Deletions come last, so an update that stops or fails earlier still has its old files.
    for (const std::string& path : removedFiles) {
        objects.TryDeleteManagedPath(path);
    }
    for (const std::string& path : removedContainers) {
        objects.TryDeleteManagedPath(path);
        // A removed container may have its data split over two files, so the partner is deleted
        // too.
        objects.TryDeleteManagedPath(PkxPartnerOf(path));
    }
    objects.EnsureManifestDirectories(delta);

    if (progress != nullptr) {
        DualProgress done;
        done.Phase = DualProgress::PhaseInstalling;
        done.OverallPercent = 100;
        done.FilePercent = 100;
        done.Message = fmt::format("Update applied: v{}", delta.version);
        progress->Report(done);
    }
    return true;
}

}  // namespace QuendaLauncher
