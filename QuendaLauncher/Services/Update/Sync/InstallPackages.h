#pragma once
// Regular install packages of the install snapshot: zips of many regular files, used to restore
// mismatched regular files at once when a package is smaller than the files it restores.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Services/Update/Common/EngineFolders.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/Sync/InstallBaselineProgress.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IHashService;
class InstallArchives;
class ManifestVerification;
class ReleaseMetadata;

// What the install packages use of the engine.
struct InstallPackagesContext {
    // The install snapshot.
    ReleaseMetadata& Metadata;
    // Checks again what a package restored.
    ManifestVerification& Verification;
    std::shared_ptr<IHashService> Hashes;
    // The client folder the files go to, and the verify folder the packages are kept in.
    EngineFolders Folders;
};

using PathSet = std::set<std::string, IgnoringCaseLess>;

class InstallPackages {
public:
    // The packages are downloaded and validated as the archives are.
    InstallPackages(InstallPackagesContext context, InstallArchives& archives);

    // At least one file, and a "zip" format or a ".zip" path (any case).
    static bool IsRegularInstallPackage(const InstallArchiveEntry& entry);
    // The package's files that are mismatched, not excluded, and exactly what the manifest lists.
    static PathSet GetCurrentRegularPackagePaths(const InstallArchiveEntry& package,
                                                 const PathSet& mismatched, const ChunkManifest& manifest,
                                                 const std::optional<std::filesystem::path>& clientFolder);
    // Whether the package restores something and is smaller than what it restores.
    static bool ShouldInstallRegularPackage(const InstallArchiveEntry& package, const PathSet& mismatched,
                                            const ChunkManifest& manifest,
                                            const std::optional<std::filesystem::path>& clientFolder);

    // Where the package's local copy lives: the verify folder's "install-packages".
    std::filesystem::path LocalPath(const InstallArchiveEntry& package) const;
    // Validates the zip, then replaces exactly the wanted files of the client folder.
    void ExtractRegularInstallPackage(const PathSet& wanted, const std::filesystem::path& zip,
                                      const InstallArchiveEntry& package, std::stop_token token);
    // Restores mismatched regular files from the packages worth it, then replaces their
    // mismatches by a new check of them. The input list when nothing applies.
    std::vector<FileHashInfo> TryApplyRegularInstallPackages(const ChunkManifest& manifest,
                                                             const std::vector<FileHashInfo>& mismatches,
                                                             const PckContainerMap& containers,
                                                             IProgress<DualProgress>* progress,
                                                             InstallBaselineProgress& splitter,
                                                             std::stop_token token);

private:
    InstallPackagesContext context_;
    InstallArchives& archives_;
};

}  // namespace QuendaLauncher
