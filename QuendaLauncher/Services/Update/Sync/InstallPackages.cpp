/*
 * Restores mismatched regular files in bulk from zip packages of the install snapshot.
 * TryApplyRegularInstallPackages narrows the mismatches to files outside containers, picks the
 * packages that cost less to download than the files they restore, and sizes the progress step
 * from them. Each picked package is then downloaded, validated and extracted in turn, and the
 * paths it restored are collected. Only those paths are verified again at the end, and the fresh
 * result takes the place of their old mismatches.
 */
#include "QuendaLauncher/Services/Update/Sync/InstallPackages.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"
#include "QuendaLauncher/Services/Update/Sync/ZipExtraction.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

std::string Slashed(std::string_view text) {
    return PckRepairPlans::ToForwardSlashes(text);
}

// The values point into the manifest, so the map must not outlive it. When two entries differ only
// in letter case or slash direction, emplace keeps the first.
std::map<std::string, const FileEntry*, IgnoringCaseLess> FilesByPath(const ChunkManifest& manifest) {
    std::map<std::string, const FileEntry*, IgnoringCaseLess> files;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        files.emplace(Slashed(Json::Text(file.path)), &file);
    }
    return files;
}

// Paths the manifest does not list and negative sizes add nothing to the sum.
std::int64_t RestoredBytes(const PathSet& paths, const ChunkManifest& manifest) {
    const auto files = FilesByPath(manifest);
    std::int64_t bytes = 0;
    for (const std::string& path : paths) {
        if (const auto file = files.find(path); file != files.end()) {
            bytes += std::max<std::int64_t>(0, file->second->size);
        }
    }
    return bytes;
}

}  // namespace

InstallPackages::InstallPackages(InstallPackagesContext context, InstallArchives& archives)
    : context_(std::move(context)), archives_(archives) {}

bool InstallPackages::IsRegularInstallPackage(const InstallArchiveEntry& entry) {
    const std::string_view path = Json::Text(entry.path);
    return !Json::Items(entry.files).empty() && (EqualsIgnoringAsciiCase(Json::Text(entry.format), "zip") ||
                                                 EndsWithIgnoringAsciiCase(path, ".zip"));
}

PathSet InstallPackages::GetCurrentRegularPackagePaths(const InstallArchiveEntry& package,
                                                       const PathSet& mismatched,
                                                       const ChunkManifest& manifest,
                                                       const std::optional<fs::path>& clientFolder) {
    const auto files = FilesByPath(manifest);
    PathSet paths;
    for (const InstallArchiveFileEntry& file : Json::Items(package.files)) {
        const std::string path = Slashed(Json::Text(file.path));
        if (IsVerifyExcluded(path, clientFolder) || !mismatched.contains(path)) {
            continue;
        }
        const auto listed = files.find(path);
        // A package can hold another version of a file than the manifest asks for. Size and hash
        // must both agree, and a blank hash counts as no match, so extraction never installs a
        // file that would fail the next check.
        if (listed == files.end() || listed->second->size != file.size || IsBlank(Json::Text(file.hash)) ||
            !EqualsIgnoringAsciiCase(Json::Text(file.hash), Json::Text(listed->second->hash))) {
            continue;
        }
        // The manifest's spelling, which the re-check and the target path go by.
        paths.insert(Slashed(Json::Text(listed->second->path)));
    }
    return paths;
}

bool InstallPackages::ShouldInstallRegularPackage(const InstallArchiveEntry& package,
                                                  const PathSet& mismatched, const ChunkManifest& manifest,
                                                  const std::optional<fs::path>& clientFolder) {
    const PathSet paths = GetCurrentRegularPackagePaths(package, mismatched, manifest, clientFolder);
    // The comparison is strict: a package of 80 bytes that restores 100 is taken, one of 100 bytes
    // is not. Only the files in paths count, so a package with few mismatched files seldom pays
    // off.
    return !paths.empty() && package.size > 0 && package.size < RestoredBytes(paths, manifest);
}

fs::path InstallPackages::LocalPath(const InstallArchiveEntry& package) const {
    // Keeps just the last path component, so "a/b/c.zip" becomes "install-packages/c.zip" and
    // folders named by the snapshot have no effect. Slashes are unified first because filename()
    // does not split at a backslash on every platform.
    const fs::path name = fs::path(Slashed(Json::Text(package.path))).filename();
    if (name.empty() || name == "." || name == "..") {
        throw InvalidDataError("Install package has no file name: " + std::string(Json::Text(package.path)));
    }
    return context_.Folders.Verify() / "install-packages" / name;
}

void InstallPackages::ExtractRegularInstallPackage(const PathSet& wanted, const fs::path& zip,
                                                   const InstallArchiveEntry& package,
                                                   std::stop_token token) {
    // Comes before the extraction so that a package that fails validation changes no client file.
    archives_.ValidateInstallArchiveFile(zip, package, token);
    PackageFileMap expected;
    for (const InstallArchiveFileEntry& file : Json::Items(package.files)) {
        if (const auto path = wanted.find(Slashed(Json::Text(file.path))); path != wanted.end()) {
            // The key is the spelling from wanted, not the package's own, because the extraction
            // names the target file after the key.
            expected.emplace(*path, file);
        }
    }
    ZipExtraction::ExtractPackageFiles(zip, expected, context_.Folders.Client(), *context_.Hashes, token);
}

std::vector<FileHashInfo> InstallPackages::TryApplyRegularInstallPackages(
    const ChunkManifest& manifest, const std::vector<FileHashInfo>& mismatches,
    const PckContainerMap& containers, IProgress<DualProgress>* progress, InstallBaselineProgress& splitter,
    std::stop_token token) {
    PathSet mismatched;
    for (const FileHashInfo& mismatch : mismatches) {
        const std::string path = Slashed(mismatch.Path);
        // Leaves out files inside a container as well as the container files themselves; packages
        // restore only regular files.
        if (!mismatch.ContainerPath && !containers.contains(path)) {
            mismatched.insert(path);
        }
    }
    if (mismatched.empty()) {
        return mismatches;
    }
    const std::optional<InstallSnapshot> snapshot = context_.Metadata.GetInstallSnapshot(token);
    if (!snapshot || Json::Items(snapshot->archives).empty()) {
        return mismatches;
    }
    std::vector<InstallArchiveEntry> packages;
    for (const InstallArchiveEntry& entry : Json::Items(snapshot->archives)) {
        if (IsRegularInstallPackage(entry)) {
            packages.push_back(entry);
        }
    }
    if (packages.empty()) {
        return mismatches;
    }
    // Sorting by path makes the order independent of the snapshot's; packages with equal paths
    // keep their relative order.
    std::stable_sort(packages.begin(), packages.end(),
                     [](const InstallArchiveEntry& a, const InstallArchiveEntry& b) {
                         return IgnoringCaseLess{}(Json::Text(a.path), Json::Text(b.path));
                     });
    const std::optional<fs::path> client = context_.Folders.Client();
    // The whole step is summed before the first download because BeginStep fixes the percent share
    // once. If no package is worth it, the sum is 0, the step gets 0 percent, and the loop below
    // skips every package.
    std::int64_t stepBytes = 0;
    for (const InstallArchiveEntry& package : packages) {
        if (ShouldInstallRegularPackage(package, mismatched, manifest, client)) {
            stepBytes += std::max<std::int64_t>(0, package.size);
        }
    }
    splitter.BeginStep(stepBytes);

    PathSet changed;
    for (const InstallArchiveEntry& package : packages) {
        ThrowIfStopRequested(token);
        const PathSet paths = GetCurrentRegularPackagePaths(package, mismatched, manifest, client);
        // This is the negation of ShouldInstallRegularPackage on the same unchanged inputs, so the
        // packages taken here are exactly those counted in stepBytes. It is written out because
        // the paths themselves are needed below.
        if (paths.empty() || package.size <= 0 || package.size >= RestoredBytes(paths, manifest)) {
            continue;
        }
        try {
            const fs::path local = LocalPath(package);
            archives_.DownloadInstallArchiveToFinalPath(package, local, progress, splitter, token);
            ExtractRegularInstallPackage(paths, local, package, token);
            // Reached only when the whole package was extracted. A package that fails halfway adds
            // neither its paths to the re-check nor its bytes to the completed part of the step.
            changed.insert(paths.begin(), paths.end());
            splitter.CompleteArchive(package);
            Logger::Info(fmt::format("Installed regular package {}: {} changed file(s)",
                                     Json::Text(package.path), paths.size()));
        } catch (const std::exception& failure) {
            // A stop request ends the whole run, whatever exception it surfaced as. Any other
            // standard exception costs just this package: its files stay in the mismatch list and
            // the next package is tried.
            if (token.stop_requested()) {
                throw;
            }
            Logger::Warning("Install package could not restore regular files from " +
                            std::string(Json::Text(package.path)) + ": " + failure.what());
        }
    }
    // No package succeeded, so the old mismatches still hold and a new check would have an empty
    // scope.
    if (changed.empty()) {
        return mismatches;
    }
    ManifestVerifyOptions options;
    options.Scope = std::set<std::string>(changed.begin(), changed.end());
    options.Phase = DualProgress::PhaseCheckingExistingFiles;
    // Built after the loop, so its lower bound includes all the completed archives and the check
    // carries on from the percent reached.
    InstallRecheckProgress recheck(progress, splitter);
    return InstallArchives::ReplaceScopes(
        mismatches, changed, context_.Verification.Run(manifest, recheck.Sink(), token, options));
}

}  // namespace QuendaLauncher
