#pragma once
// The game update engine: brings the client folder to a published release, checks and repairs
// it, and reads the release metadata that the update sources publish. One instance per process,
// built by the composition root; it owns its parts (sources, metadata, synchronisation,
// verification) and hands each the narrow context it works through. Every member is safe to
// call from several threads at once.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Update/Common/EngineFolders.h"
#include "QuendaLauncher/Services/Update/Common/FailureRecorder.h"
#include "QuendaLauncher/Services/Update/Common/HashCacheHolder.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCacheRemoval.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"
#include "QuendaLauncher/Services/Update/Containers/ReleaseFullArchives.h"
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatchDownloads.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePrefetch.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Services/Update/Sync/FullSync.h"
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"
#include "QuendaLauncher/Services/Update/Sync/InstallPackages.h"
#include "QuendaLauncher/Services/Update/Verify/MainMenuAssetCheck.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

class IDownloadService;
class IHashService;
class IPckPatchService;
class ISettingsService;
class SessionStats;
class ThreadPool;

struct GameUpdateServiceOptions {
    // The service's built-in origins (see UpdateSourceSettings).
    std::string PrimaryOrigin = std::string(ServiceSiteBaseUrl);
    std::string MirrorOrigin = std::string(MirrorSiteBaseUrl);
    // The active profile, read at each use: only a developer profile may use plain HTTP sources
    // away from loopback. Unset: the rules of a built-in profile.
    std::function<ServerProfile()> ActiveProfile;
    // The client folder to start with; the installation's default game folder when none.
    std::optional<std::filesystem::path> GameDirectory;
    // Where release metadata is cached; the active profile's verify folder when none.
    std::optional<std::filesystem::path> VerifyDirectory;
    // Stamps the write lines of archives the engine installs itself.
    std::string LauncherVersion = "unknown";
    // Free bytes of the disk that holds a path (-1: unknown); the file system's when unset.
    NextReleasePrefetch::SpaceQuery AvailableDiskSpace;
    // The launcher's traffic figures, which the engine's downloads add to; none counts nothing.
    SessionStats* Stats = nullptr;
};

class GameUpdateService final : public IGameUpdateService,
                                public IGameVersionService,
                                public IGameIntegrityService {
public:
    // The threads a payload fetch pool needs: every fetch an install may run at once.
    static constexpr unsigned PayloadFetchParallelism =
        static_cast<unsigned>(PckPayloadPrefetcher::MaximumParallelism);

    // clock: everything that waits, stamps or expires. payloadFetchPool: runs the archive payload
    // fetches (PayloadFetchParallelism threads); making its many threads is costly, so the
    // engines of one process share one, which outlives them.
    GameUpdateService(std::shared_ptr<IDownloadService> downloads, std::shared_ptr<IHashService> hashes,
                      std::shared_ptr<IPckPatchService> patches,
                      Quenda::Data::Pck::PckContentKeyProvider contentKeys,
                      std::shared_ptr<ISettingsService> settings, IClock& clock, ThreadPool& payloadFetchPool,
                      GameUpdateServiceOptions options = {});

    void SetServerUrl(std::string url) override;
    std::string ServerUrl() const override;
    void SetGameDirectory(std::filesystem::path directory) override;
    std::filesystem::path GameDirectory() const override;
    std::optional<std::string> LastError() const override;
    void ClearLastError() override;
    std::optional<LauncherFailure> LastFailure() const override;
    void ClearLastFailure() override;
    void InitializeUpdateSources(std::vector<std::string> sources) override;
    std::optional<ChunkManifest> GetCurrentManifest(std::stop_token token,
                                                    IProgress<DualProgress>* progress) override;
    std::optional<ChunkManifest> GetManifest(std::int32_t version, std::stop_token token) override;
    std::int32_t GetServerVersion(std::stop_token token) override;
    bool SyncToManifest(const ChunkManifest& manifest, const GameSyncOptions& options,
                        IProgress<DualProgress>* progress, std::stop_token token) override;
    std::optional<NextGameRelease> GetNextRelease(std::stop_token token) override;
    std::optional<GamePrefetchProgress> PrefetchNextRelease(const NextGameRelease& release,
                                                            const std::function<bool()>& paused,
                                                            IProgress<GamePrefetchProgress>* progress,
                                                            std::stop_token token) override;
    void ClearPrefetch(std::string_view reason) override;

    // See FailureRecorder.
    void SetLastError(std::optional<std::string> text);
    void RecordFailure(const std::string& detail, const std::exception_ptr& error,
                       std::optional<std::string> item = std::nullopt);
    void RecordFailure(std::string_view kind, const std::string& detail,
                       std::optional<std::string> item = std::nullopt);

    // The update sources and their health, which every transfer loop draws from and reports to.
    UpdateSources& Sources() { return sources_; }
    const UpdateSources& Sources() const { return sources_; }
    // Release metadata: version files, lists, manifests, snapshot and full-archive index.
    ReleaseMetadata& Metadata() { return metadata_; }
    // Object fetches from the sources (one transfer gate per source for the whole service),
    // regular files of a release, managed deletes and folders.
    ObjectDownloads& Objects() { return objects_; }
    // Regular files made from their installed copies by patch, which Objects() tries first.
    RegularFilePatchDownloads& RegularFilePatches() { return regularFilePatches_; }
    // The payload cache beside the client's containers.
    const PckPayloadCache& PayloadCache() const { return payloadCache_; }
    // Removes a container's payload cache and waits for it; never fails.
    void DeletePckPayloadCacheDirectory(std::string_view containerPath);

    // The contexts of the parts that operations make anew for each use, over this engine.
    PckPayloadPrefetcherContext PayloadFetchContext();
    PckContainerInstallContext ContainerInstallContext();
    FullSyncContext SyncContext();

    // The entries of the client folder that differ from the release (see ManifestVerification).
    std::vector<FileHashInfo> VerifyAgainstManifest(const ChunkManifest& manifest,
                                                    IProgress<DualProgress>* progress, std::stop_token token,
                                                    const ManifestVerifyOptions& options = {});

    // See HashCacheHolder::Load.
    std::shared_ptr<LocalHashCache> LoadHashCache(const std::filesystem::path& file);

    // Deletes the verify folder (hash cache, archive marks, cached manifests) so that the next
    // verification checks everything again. Never fails; a failure is logged.
    void InvalidateHashCache() override;
    // Whether a stale-sized archive of the client folder has not yet been read in full.
    bool HasUncheckedStaleArchive() const override;

    // See VerifyEntry.
    std::vector<FileHashInfo> Verify(const GameVerifyOptions& options, IProgress<DualProgress>* progress,
                                     std::stop_token token) override;
    // See StartupFileCheck::Run.
    std::vector<FileHashInfo> VerifyStartupFiles(const std::filesystem::path& gameFolder,
                                                 const ChunkManifest& manifest,
                                                 const FileEntry* executableEntry,
                                                 std::stop_token token) override;
    // See MainMenuAssetCheck::EnsureMenuAssets.
    bool EnsureMenuAssets(std::stop_token token) override;
    void Repair(const GameRepairOptions& options, IProgress<DualProgress>* progress,
                std::stop_token token) override;
    // The main-menu check with the stamp of its last pass.
    MainMenuAssetCheck& MenuAssets() { return menuAssets_; }
    // Replaces a file of the client folder whole (see EngineFileWrites); a target outside the
    // client folder is refused before anything is written.
    void WriteBytesToPath(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                          std::stop_token token);
    // The install snapshot's archives and packages, which a full synchronisation restores from
    // before it fetches single objects.
    InstallArchives& SnapshotArchives() { return installArchives_; }
    InstallPackages& SnapshotPackages() { return installPackages_; }
    // See FullSync::Run.
    bool FullSyncToManifest(const ChunkManifest& manifest, const GameSyncOptions& options,
                            IProgress<DualProgress>* progress, std::stop_token token);
    // See ObsoleteEntries::Remove.
    void RemoveObsoleteEntries(const ChunkManifest& target, std::stop_token token);
    // See DeltaRelease::Apply.
    bool ApplyDeltaManifest(const ChunkManifest& delta, IProgress<DualProgress>* progress,
                            std::stop_token token);
    // The prebuilt archives of the current release by container key; none when it has none.
    std::optional<FullArchiveMap> CurrentFullArchives() const;
    void SetCurrentFullArchives(std::optional<FullArchiveMap> archives);

private:
    // The profile's folder of cached release metadata and file checks.
    std::filesystem::path VerifyDirectory() const;
    // Reads the client folder at each call.
    std::function<std::filesystem::path()> ClientFolder() const;
    EngineFolders Folders() const;
    ReleaseMetadataContext MetadataContext();
    ManifestVerificationContext VerificationContext();
    MainMenuAssetCheckContext MenuAssetContext();
    InstallArchivesContext SnapshotArchivesContext();
    InstallPackagesContext SnapshotPackagesContext();
    NextReleasePrefetchContext NextReleaseContext();

    std::shared_ptr<IDownloadService> downloads_;
    std::shared_ptr<IHashService> hashes_;
    std::shared_ptr<IPckPatchService> patches_;
    Quenda::Data::Pck::PckContentKeyProvider contentKeys_;
    std::shared_ptr<ISettingsService> settings_;
    GameUpdateServiceOptions options_;
    IClock& clock_;
    ThreadPool& payloadFetchPool_;

    mutable std::mutex gameDirectoryMutex_;
    std::filesystem::path gameDirectory_;  // under gameDirectoryMutex_

    // Before the parts, which report to them and read them.
    FailureRecorder failures_;
    HashCacheHolder hashCache_;
    ReleaseFullArchives fullArchives_;
    // Containers checked in this process: their stamps and those checked right before a repair.
    PckCheckedContainers checkedContainers_;

    UpdateSources sources_;
    ReleaseMetadata metadata_;
    ObjectDownloads objects_;
    RegularFilePatchDownloads regularFilePatches_;
    PckPayloadCache payloadCache_;
    PckPayloadCacheRemoval payloadCacheRemoval_;
    ManifestVerification verification_;
    MainMenuAssetCheck menuAssets_;
    InstallArchives installArchives_;
    InstallPackages installPackages_;
    NextReleasePrefetch nextRelease_;
};

}  // namespace QuendaLauncher
