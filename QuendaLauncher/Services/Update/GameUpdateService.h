#pragma once
// The game update engine: brings the client folder to a published release, checks and repairs
// it, and reads the release metadata that the update sources publish. One instance per process,
// built by the composition root; its parts (sources, metadata, synchronisation, verification)
// share the state kept here. Every member is safe to call from several threads at once.

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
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
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatchDownloads.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePrefetch.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"
#include "QuendaLauncher/Services/Update/Sync/InstallPackages.h"
#include "QuendaLauncher/Services/Update/Verify/MainMenuAssetCheck.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

struct InstallArchiveEntry;
class IDownloadService;
class IHashService;
class IPckPatchService;
class ISettingsService;
class SessionStats;
class ThreadPool;

struct GameUpdateServiceOptions {
    // Everything that waits, stamps or expires; the system clock when null.
    IClock* Clock = nullptr;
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
    // Runs the archive payload fetches; made on first use when none is given. Making its many
    // threads is costly, so engines of one process may share one.
    std::shared_ptr<ThreadPool> PayloadFetchPool;
    // The launcher's traffic figures, which the engine's downloads add to; none counts nothing.
    SessionStats* Stats = nullptr;
};

class GameUpdateService final : public IGameUpdateService,
                                public IGameVersionService,
                                public IGameIntegrityService {
public:
    GameUpdateService(std::shared_ptr<IDownloadService> downloads, std::shared_ptr<IHashService> hashes,
                      std::shared_ptr<IPckPatchService> patches,
                      Quenda::Data::Pck::PckContentKeyProvider contentKeys,
                      std::shared_ptr<ISettingsService> settings, GameUpdateServiceOptions options = {});

    void SetServerUrl(std::string url) override;
    std::string ServerUrl() const override;
    void SetGameDirectory(std::filesystem::path directory) override;
    std::filesystem::path GameDirectory() const override;
    std::optional<std::string> LastError() const override;
    std::optional<LauncherFailure> LastFailure() const override;
    void ClearLastFailure() override;
    void InitializeUpdateSources(std::vector<std::string> sources) override;
    std::optional<ChunkManifest> GetCurrentManifest(std::stop_token token,
                                                    IProgress<DualProgress>* progress) override;
    std::optional<ChunkManifest> GetManifest(std::int32_t version, std::stop_token token) override;
    std::int32_t GetServerVersion(std::stop_token token) override;
    bool SyncToManifest(const ChunkManifest& manifest, IProgress<DualProgress>* progress,
                        std::stop_token token, bool removeObsoleteEntries,
                        const std::vector<FileHashInfo>* knownMismatches,
                        bool countVerifiedAsProgress) override;
    std::optional<NextGameRelease> GetNextRelease(std::stop_token token) override;
    std::optional<GamePrefetchProgress> PrefetchNextRelease(const NextGameRelease& release,
                                                            const std::function<bool()>& paused,
                                                            IProgress<GamePrefetchProgress>* progress,
                                                            std::stop_token token) override;
    void ClearPrefetch(std::string_view reason) override;

    // The advance download of the announced release.
    NextReleasePrefetch& NextRelease() { return nextRelease_; }

    // The profile's folder of cached release metadata and file checks.
    std::filesystem::path VerifyDirectory() const;

    // Set (or cleared with none) by the metadata and transfer operations for the main view.
    void SetLastError(std::optional<std::string> text);

    // Classifies the failure into LastFailure and logs it at Error with its causes and stack.
    // Without an item, the failure's own "sh.item" data names it.
    void RecordFailure(const std::string& detail, const std::exception_ptr& error,
                       std::optional<std::string> item = std::nullopt);
    // A failure that no exception carries, of the given kind.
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
    // The transfers of the service.
    IDownloadService& Downloads() const { return *downloads_; }
    // Content hashes of files and buffers.
    IHashService& Hashes() const { return *hashes_; }
    // Archive checks, repairs and their pending transactions.
    IPckPatchService& Patches() const { return *patches_; }
    // Everything that waits, stamps or expires.
    IClock& Clock() const { return clock_; }
    // The keys of encrypted payloads.
    const Quenda::Data::Pck::PckContentKeyProvider& ContentKeys() const { return contentKeys_; }
    // Whether an archive service was given (Patches() needs one).
    bool HasPatches() const { return patches_ != nullptr; }
    // The pool of archive payload fetches (see GameUpdateServiceOptions::PayloadFetchPool).
    ThreadPool& PayloadFetchPool();
    // The payload cache beside the client's containers.
    const PckPayloadCache& PayloadCache() const { return payloadCache_; }
    // Removes a container's payload cache once the container is installed; never fails. Under a
    // PayloadCacheCleanup of this engine made on the calling thread, the removal runs on the
    // payload fetch pool instead of being waited for.
    void DeletePckPayloadCacheDirectory(std::string_view containerPath);
    // For operations that install containers one after another: while one lives, an installed
    // container's payload cache is moved aside and removed while the next container installs;
    // its end waits for those removals.
    class PayloadCacheCleanup {
    public:
        explicit PayloadCacheCleanup(GameUpdateService& engine);
        ~PayloadCacheCleanup();
        PayloadCacheCleanup(const PayloadCacheCleanup&) = delete;
        PayloadCacheCleanup& operator=(const PayloadCacheCleanup&) = delete;

    private:
        friend class GameUpdateService;
        GameUpdateService& engine_;
        PayloadCacheCleanup* outer_;
        std::vector<std::future<void>> removals_;
    };

    // The entries of the client folder that differ from the release (see ManifestVerification).
    std::vector<FileHashInfo> VerifyAgainstManifest(const ChunkManifest& manifest,
                                                    IProgress<DualProgress>* progress, std::stop_token token,
                                                    const ManifestVerifyOptions& options = {});

    // The hash cache stored in the file: the one loaded last while the file still holds it, so
    // that checks one after another neither read nor free it again; else loaded anew.
    std::shared_ptr<LocalHashCache> LoadHashCache(const std::filesystem::path& file);
    // The hash cache that a check loaded or saved last, as it is now; none before any check. Its
    // entries stay true of the files and entries they name while their stamps are unchanged.
    std::shared_ptr<const LocalHashCache> HeldHashCache();

    // How many files a verification hashes at once: the processor count, at least 4.
    static std::int32_t HashParallelism();
    // Deletes the verify folder (hash cache, archive marks, cached manifests) so that the next
    // verification checks everything again. Never fails; a failure is logged.
    void InvalidateHashCache() override;
    // Containers checked in this process: their stamps and those checked right before a repair.
    PckCheckedContainers& CheckedContainers() { return checkedContainers_; }
    // The container checks over the current client folder.
    PckContainerState ContainerState();
    // Whether a stale-sized archive of the client folder has not yet been read in full.
    bool HasUncheckedStaleArchive() const override;

    // See VerifyEntry.
    std::vector<FileHashInfo> Verify(IProgress<DualProgress>* progress, std::stop_token token,
                                     const ChunkManifest* manifest, bool fullCheck) override;
    // See StartupFileCheck::Run.
    std::vector<FileHashInfo> VerifyStartupFiles(const std::filesystem::path& gameFolder,
                                                 const ChunkManifest& manifest,
                                                 const FileEntry* executableEntry,
                                                 std::stop_token token) override;
    // See MainMenuAssetCheck::EnsureMenuAssets.
    bool EnsureMenuAssets(std::stop_token token) override;
    void Repair(const std::vector<FileHashInfo>* knownMismatches, IProgress<DualProgress>* progress,
                std::stop_token token, const ChunkManifest* target) override;
    // The main-menu check with the stamp of its last pass.
    MainMenuAssetCheck& MenuAssets() { return menuAssets_; }
    // Replaces a file of the client folder whole (see EngineFileWrites); a target outside the
    // client folder is refused before anything is written.
    void WriteBytesToPath(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                          std::stop_token token);
    // See EngineFileWrites::WriteInstallArchiveTempMeta.
    void WriteInstallArchiveTempMeta(const std::filesystem::path& metaPath, const InstallArchiveEntry& entry,
                                     std::stop_token token);
    // The install snapshot's archives and packages, which a full synchronisation restores from
    // before it fetches single objects.
    InstallArchives& SnapshotArchives() { return installArchives_; }
    InstallPackages& SnapshotPackages() { return installPackages_; }
    // See FullSync::Run.
    bool FullSyncToManifest(const ChunkManifest& manifest, IProgress<DualProgress>* progress,
                            std::stop_token token, bool removeObsoleteEntries,
                            const std::vector<FileHashInfo>* knownMismatches, bool countVerifiedAsProgress);
    // See ObsoleteEntries::Remove.
    void RemoveObsoleteEntries(const ChunkManifest& target, std::stop_token token);
    // See DeltaRelease::Apply and DeltaRelease::CreateRegularOnlyDeltaManifest.
    bool ApplyDeltaManifest(const ChunkManifest& delta, IProgress<DualProgress>* progress,
                            std::stop_token token);
    static ChunkManifest CreateRegularOnlyDeltaManifest(const ChunkManifest& delta);
    // The prebuilt archives of the current release by container key; none when it has none.
    std::optional<FullArchiveMap> CurrentFullArchives() const;
    void SetCurrentFullArchives(std::optional<FullArchiveMap> archives);
    const std::string& LauncherVersion() const { return options_.LauncherVersion; }
    SessionStats* Stats() const { return options_.Stats; }

private:
    ReleaseMetadataContext MetadataContext();

    std::shared_ptr<IDownloadService> downloads_;
    std::shared_ptr<IHashService> hashes_;
    std::shared_ptr<IPckPatchService> patches_;
    Quenda::Data::Pck::PckContentKeyProvider contentKeys_;
    std::shared_ptr<ISettingsService> settings_;
    GameUpdateServiceOptions options_;
    IClock& clock_;
    UpdateSources sources_;
    ReleaseMetadata metadata_;
    ObjectDownloads objects_;
    RegularFilePatchDownloads regularFilePatches_;
    PckCheckedContainers checkedContainers_;
    PckPayloadCache payloadCache_;
    MainMenuAssetCheck menuAssets_{*this};
    InstallArchives installArchives_{*this};
    InstallPackages installPackages_{*this, installArchives_};
    NextReleasePrefetch nextRelease_{*this, options_.AvailableDiskSpace};

    // Guards the fields below: many tasks of one operation write them at once.
    mutable std::mutex stateMutex_;
    std::mutex payloadFetchPoolMutex_;  // guards the pool's creation
    std::filesystem::path gameDirectory_;
    std::optional<std::string> lastError_;
    std::optional<LauncherFailure> lastFailure_;
    std::optional<FullArchiveMap> currentFullArchives_;
    std::mutex hashCacheMutex_;
    std::shared_ptr<LocalHashCache> hashCache_;  // under hashCacheMutex_
};

}  // namespace QuendaLauncher
