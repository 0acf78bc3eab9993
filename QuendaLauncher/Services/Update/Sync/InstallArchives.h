#pragma once
// Install archives of the current release's install snapshot: the resumable download of one
// archive to its place (a ".install.tmp" beside it, tied to the archive by its ".meta" file),
// its size-then-hash validation and promotion, the reuse of a complete copy already in place,
// the restore of whole containers from their baseline files, and the sweep of temporaries that
// no pending container needs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/Sync/InstallBaselineProgress.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class FailureRecorder;
class IDownloadService;
class IHashService;
class ManifestVerification;
class ReleaseMetadata;
class SessionStats;
class UpdateSources;

// What the install archives use of the engine.
struct InstallArchivesContext {
    // The mirrors the archives come from, and their health.
    UpdateSources& Sources;
    // The install snapshot.
    ReleaseMetadata& Metadata;
    // Checks again what a restore changed.
    ManifestVerification& Verification;
    std::shared_ptr<IDownloadService> Downloads;
    std::shared_ptr<IHashService> Hashes;
    // Its last error text is cleared when a download starts.
    FailureRecorder& Failures;
    IClock& Clock;
    std::function<std::filesystem::path()> ClientFolder;
    // Removes a container's payload cache that no install needs any more.
    std::function<void(std::string_view containerPath)> RemovePayloadCache;
    // The launcher's traffic figures, which the bytes received add to; none counts nothing.
    SessionStats* Stats = nullptr;
};

// Baseline files of the snapshot by container path ("/" separated, ignoring case).
using InstallBaselineGroups = std::map<std::string, std::vector<InstallArchiveEntry>, IgnoringCaseLess>;

class InstallArchives {
public:
    static constexpr std::int64_t SegmentedThreshold = 134'217'728;
    static constexpr int SegmentCount = 8;

    explicit InstallArchives(InstallArchivesContext context);

    // A complete file of a container: container path, path and source path all given.
    static bool IsContainerBaseline(const InstallArchiveEntry& entry);
    static InstallBaselineGroups GroupBaselines(const InstallSnapshot& snapshot);
    // The bytes of every file of the groups of candidate containers that have a ".pck" file.
    static std::int64_t GetInstallArchiveBaselineBytes(
        const std::set<std::string, IgnoringCaseLess>& candidates, const InstallBaselineGroups& groups);

    // Path, source path, size and hash joined by line feeds, no final line feed.
    static std::string GetInstallArchiveMetaText(const InstallArchiveEntry& entry);
    // Whether the side file holds exactly the archive's text; unreadable counts as not.
    static bool IsInstallArchiveTempMetaCurrent(const std::filesystem::path& metaPath,
                                                const InstallArchiveEntry& entry);
    // Deletes both files and the download's validator when present; never fails.
    static void DeleteInstallArchiveTemp(const std::filesystem::path& tempPath,
                                         const std::filesystem::path& metaPath);
    // Keeps a temporary that still belongs to the archive and is not longer than it, for a
    // later resume; deletes both files otherwise.
    static void DeleteInstallArchiveTempIfInvalid(const InstallArchiveEntry& entry,
                                                  const std::filesystem::path& tempPath,
                                                  const std::filesystem::path& metaPath);

    // DamagedDataError when the file's length or (only then read) its SHA-256 is not the archive's.
    void ValidateInstallArchiveFile(const std::filesystem::path& file, const InstallArchiveEntry& entry,
                                    std::stop_token token) const;
    // The offset a download continues from, after discarding a stale or oversized temporary.
    std::int64_t PrepareInstallArchiveTemp(const InstallArchiveEntry& entry,
                                           const std::filesystem::path& tempPath,
                                           const std::filesystem::path& metaPath,
                                           std::stop_token token) const;
    // Moves a complete, valid temporary over the final file; a corrupt one is deleted (false).
    bool TryPromoteCompleteInstallArchiveTemp(const InstallArchiveEntry& entry,
                                              const std::filesystem::path& tempPath,
                                              const std::filesystem::path& metaPath,
                                              const std::filesystem::path& finalPath,
                                              std::stop_token token) const;
    // Whether the final file already is the archive (then its temporaries are deleted).
    bool TryUseExistingInstallArchive(const InstallArchiveEntry& entry,
                                      const std::filesystem::path& finalPath, std::stop_token token) const;

    // Brings the archive to finalPath, validated: resumes a temporary that belongs to it, tries
    // each source once, restarts from 0 on a refused range.
    void DownloadInstallArchiveToFinalPath(const InstallArchiveEntry& entry,
                                           const std::filesystem::path& finalPath,
                                           IProgress<DualProgress>* progress,
                                           InstallBaselineProgress& splitter, std::stop_token token);
    // One transfer from one URL into the temporary, then validation and promotion.
    void DownloadInstallArchiveFromSource(const InstallArchiveEntry& entry, const std::string& url,
                                          const std::filesystem::path& tempPath,
                                          const std::filesystem::path& metaPath,
                                          const std::filesystem::path& finalPath,
                                          IProgress<DualProgress>* progress,
                                          InstallBaselineProgress& splitter, std::int64_t resumeOffset,
                                          bool resume, std::stop_token token);

    // Restores one container from its baseline files; false when the group has no ".pck".
    bool TryInstallArchiveBaseline(const PckContainerEntry& container, std::vector<InstallArchiveEntry> group,
                                   const InstallSnapshot& snapshot, IProgress<DualProgress>* progress,
                                   InstallBaselineProgress& splitter, std::stop_token token);
    // Restores the containers whose archive file is wrong as a whole from the snapshot, then
    // replaces their mismatches by a new check of them. The input list when nothing applies.
    std::vector<FileHashInfo> TryApplyInstallArchiveBaselines(const ChunkManifest& manifest,
                                                              const std::vector<FileHashInfo>& mismatches,
                                                              const PckContainerMap& containers,
                                                              IProgress<DualProgress>* progress,
                                                              InstallBaselineProgress& splitter,
                                                              std::stop_token token);

    // Deletes every ".install.tmp" (and its ".meta" and ".validator", also when the temporary
    // itself is gone) of the client folder except those of containers still wrong as a whole, and
    // the payload caches of the containers that are not wrong at all.
    void CleanupUnusedInstallArchiveTemps(const std::vector<FileHashInfo>& mismatches,
                                          const PckContainerMap& containers) const;

    // The mismatches outside the scope paths, then the new findings.
    static std::vector<FileHashInfo> ReplaceScopes(const std::vector<FileHashInfo>& mismatches,
                                                   const std::set<std::string, IgnoringCaseLess>& scopes,
                                                   std::vector<FileHashInfo> findings);

private:
    InstallArchivesContext context_;
};

}  // namespace QuendaLauncher
