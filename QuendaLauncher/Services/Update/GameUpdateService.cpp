/*
 * Joins the parts of the game update behind one engine object: sources, metadata, downloads,
 * verification, payload caches, install snapshots and the prefetch of the next release. The
 * constructor builds the parts once and wires them through context structs of references and
 * callbacks; many methods then just forward to one part. SyncToManifest and Repair check for a
 * stop and a running client, then go on to a delta or full synchronisation built for that call.
 * The parts share the folder, the failure record, the hash cache and the archive records. Many
 * callbacks capture this, so the engine must not move and must outlive them.
 */
#include "QuendaLauncher/Services/Update/GameUpdateService.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/Entries/EngineFileWrites.h"
#include "QuendaLauncher/Services/Update/Entries/ObsoleteEntries.h"
#include "QuendaLauncher/Services/Update/Sync/DeltaRelease.h"
#include "QuendaLauncher/Services/Update/Verify/StartupFileCheck.h"
#include "QuendaLauncher/Services/Update/Verify/VerifyEntry.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Turns the engine's options into those of the update sources. A callback is set only when there
// is something to ask: Channel needs a settings service, AllowPlainHttp a profile function.
UpdateSourceSettings SourceSettings(const GameUpdateServiceOptions& options,
                                    const std::shared_ptr<ISettingsService>& settings) {
    UpdateSourceSettings sourceSettings;
    sourceSettings.PrimaryOrigin = options.PrimaryOrigin;
    sourceSettings.MirrorOrigin = options.MirrorOrigin;
    if (settings) {
        // The lambda holds its own shared pointer, which keeps the settings service alive, and
        // reads the channel on each call, so a changed setting applies without rebuilding the
        // sources.
        sourceSettings.Channel = [settings]() -> std::optional<std::string> {
            return settings->Settings()->gameUpdateChannel;
        };
    }
    if (options.ActiveProfile) {
        // Plain HTTP depends on the profile active at the time of the call: allowed for a
        // development profile, refused for others.
        sourceSettings.AllowPlainHttp = [profile = options.ActiveProfile] { return profile().IsDev; };
    }
    return sourceSettings;
}

}  // namespace

// Fields are built in the order the class declares them, whatever the order of this list, and
// later parts take references to earlier ones, so moving a field can hand a part something not yet
// built. The parameters are moved from early on; the later initialisers therefore read the fields,
// such as options_ and settings_. The game folder is the one in the options, or else the default
// path.
GameUpdateService::GameUpdateService(std::shared_ptr<IDownloadService> downloads,
                                     std::shared_ptr<IHashService> hashes,
                                     std::shared_ptr<IPckPatchService> patches,
                                     Quenda::Data::Pck::PckContentKeyProvider contentKeys,
                                     std::shared_ptr<ISettingsService> settings, IClock& clock,
                                     ThreadPool& payloadFetchPool, GameUpdateServiceOptions options)
    : downloads_(std::move(downloads)),
      hashes_(std::move(hashes)),
      patches_(std::move(patches)),
      contentKeys_(std::move(contentKeys)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      clock_(clock),
      payloadFetchPool_(payloadFetchPool),
      gameDirectory_(options_.GameDirectory ? *options_.GameDirectory
                                            : InstallationFolder::GetDefaultGamePath()),
      sources_(SourceSettings(options_, settings_), clock_),
      metadata_(MetadataContext(), clock_),
      objects_(
          sources_, downloads_, clock_, contentKeys_, ClientFolder(),
          ObjectDownloadsOptions{
              .TryRegularFileByPatch =
                  [this](const FileEntry& file, IProgress<DownloadProgress>* progress,
                         const StatusCallback& status, std::stop_token token) {
                      // objects_ and regularFilePatches_ need each other. objects_ is built first
                      // and reaches the other through this callback, which must therefore not run
                      // before construction is over.
                      return regularFilePatches_.TryDownload(file, progress, status, std::move(token));
                  },
              .SetLastError = [this](std::optional<std::string> text) { SetLastError(std::move(text)); }}),
      regularFilePatches_(objects_, ClientFolder()),
      payloadCache_(ClientFolder()),
      payloadCacheRemoval_(payloadCache_, payloadFetchPool_),
      verification_(VerificationContext()),
      menuAssets_(MenuAssetContext()),
      installArchives_(SnapshotArchivesContext()),
      installPackages_(SnapshotPackagesContext(), installArchives_),
      nextRelease_(NextReleaseContext(), options_.AvailableDiskSpace) {}

// Gives the parts a function and not a path: each call reads the folder anew under its mutex, so
// SetGameDirectory reaches parts that were built long before.
std::function<std::filesystem::path()> GameUpdateService::ClientFolder() const {
    return [this] { return GameDirectory(); };
}

// The verify folder is a function too, since it can change with the active profile.
EngineFolders GameUpdateService::Folders() const {
    return EngineFolders{.Client = ClientFolder(), .Verify = [this] { return VerifyDirectory(); }};
}

// Called while the constructor is still building fields, so it only stores pointers and callbacks
// and runs none of them.
ReleaseMetadataContext GameUpdateService::MetadataContext() {
    ReleaseMetadataContext context;
    context.Downloads = downloads_;
    context.Sources = &sources_;
    context.Channel = [this]() -> std::optional<std::string> {
        // Without a settings service there is no channel; with one, it is read at each call.
        return settings_ ? settings_->Settings()->gameUpdateChannel : std::nullopt;
    };
    context.VerifyDirectory = [this] { return VerifyDirectory(); };
    context.GameDirectory = ClientFolder();
    // Both error callbacks lead to the engine's failure record, so what the metadata sets here is
    // what LastError returns to the engine's callers.
    context.SetLastError = [this](std::optional<std::string> text) { SetLastError(std::move(text)); };
    context.LastError = [this] { return LastError(); };
    return context;
}

// Shares hashCache_ with the payload fetch and the delta, and checkedContainers_ with the
// container install, so these stages work on the same records of what was checked.
ManifestVerificationContext GameUpdateService::VerificationContext() {
    return ManifestVerificationContext{.Hashes = hashes_,
                                       .Patches = patches_,
                                       .Metadata = metadata_,
                                       .HashCache = hashCache_,
                                       .Checked = checkedContainers_,
                                       .Clock = clock_,
                                       .Folders = Folders()};
}

// Becomes the Payloads part of ContainerInstallContext. Its fetches run on the pool given to the
// constructor, the same one that payloadCacheRemoval_ uses.
PckPayloadPrefetcherContext GameUpdateService::PayloadFetchContext() {
    return PckPayloadPrefetcherContext{.Sources = sources_,
                                       .Objects = objects_,
                                       .Clock = clock_,
                                       .FetchPool = payloadFetchPool_,
                                       .HashCache = hashCache_,
                                       .ClientFolder = ClientFolder(),
                                       .ContentKeys = contentKeys_,
                                       .Patches = patches_,
                                       .Stats = options_.Stats};
}

// Used by the main-menu check and by synchronisation alike. Both get the same checked-container
// and full-archive records, so what one stores there the other finds.
PckContainerInstallContext GameUpdateService::ContainerInstallContext() {
    return PckContainerInstallContext{
        .Patches = patches_,
        .Objects = objects_,
        .Checked = checkedContainers_,
        .FullArchives = fullArchives_,
        .Clock = clock_,
        .ClientFolder = ClientFolder(),
        .RemovePayloadCache =
            [this](std::string_view containerPath) { payloadCacheRemoval_.Remove(containerPath); },
        .Payloads = PayloadFetchContext(),
        .LauncherVersion = options_.LauncherVersion};
}

// Menu assets are put in place with the same install context as a synchronisation, not with a
// separate one.
MainMenuAssetCheckContext GameUpdateService::MenuAssetContext() {
    return MainMenuAssetCheckContext{.Metadata = metadata_, .Install = ContainerInstallContext()};
}

// Refers to verification_ directly, so that field must be built before installArchives_. Failures
// go straight into the shared record here, without a callback.
InstallArchivesContext GameUpdateService::SnapshotArchivesContext() {
    return InstallArchivesContext{
        .Sources = sources_,
        .Metadata = metadata_,
        .Verification = verification_,
        .Downloads = downloads_,
        .Hashes = hashes_,
        .Failures = failures_,
        .Clock = clock_,
        .ClientFolder = ClientFolder(),
        .RemovePayloadCache =
            [this](std::string_view containerPath) { payloadCacheRemoval_.Remove(containerPath); },
        .Stats = options_.Stats};
}

// installPackages_ receives installArchives_ beside this context, so the archives must be built
// first.
InstallPackagesContext GameUpdateService::SnapshotPackagesContext() {
    return InstallPackagesContext{
        .Metadata = metadata_, .Verification = verification_, .Hashes = hashes_, .Folders = Folders()};
}

// Built anew for each synchronisation, but its members refer to the engine's own parts, so state
// such as the full archives lasts from one run to the next. Designated initialisers must follow
// the order of the struct's fields, here and in the other contexts, or the code does not compile.
FullSyncContext GameUpdateService::SyncContext() {
    return FullSyncContext{.Metadata = metadata_,
                           .Verification = verification_,
                           .SnapshotArchives = installArchives_,
                           .SnapshotPackages = installPackages_,
                           .Install = ContainerInstallContext(),
                           .PayloadCaches = payloadCacheRemoval_,
                           .FullArchives = fullArchives_,
                           .Failures = failures_,
                           .Stats = options_.Stats};
}

// Has its own way to the sources and folders and carries no failure record, so the prefetch does
// not write to LastFailure through this context.
NextReleasePrefetchContext GameUpdateService::NextReleaseContext() {
    return NextReleasePrefetchContext{.Sources = sources_,
                                      .Metadata = metadata_,
                                      .Objects = objects_,
                                      .Downloads = downloads_,
                                      .Clock = clock_,
                                      .ContentKeys = contentKeys_,
                                      .Folders = Folders()};
}

// Loads through the one cache object that verification, payload fetch and delta share, not through
// a private copy.
std::shared_ptr<LocalHashCache> GameUpdateService::LoadHashCache(const std::filesystem::path& file) {
    return hashCache_.Load(file);
}

void GameUpdateService::InvalidateHashCache() {
    // The main-menu check's pass was made against what the cache held: the next one runs in full.
    menuAssets_.ForgetLastVerifiedStamp();
    // Clearing the cache is best effort: a file in use or a failed folder lookup is logged and the
    // caller goes on. The whole verify folder goes, with everything else kept in it.
    try {
        const std::filesystem::path folder = VerifyDirectory();
        if (std::filesystem::exists(folder)) {
            std::filesystem::remove_all(folder);
            Logger::Debug("Hash cache invalidated");
        }
    } catch (const std::exception& error) {
        Logger::Warning("Failed to clear hash cache: " + std::string(error.what()));
    }
}

// An explicit folder in the options wins, then the active profile's, then the first built-in
// profile's. It is worked out on each call, so a profile switch moves the folder at once.
std::filesystem::path GameUpdateService::VerifyDirectory() const {
    if (options_.VerifyDirectory) {
        return *options_.VerifyDirectory;
    }
    // front() needs at least one built-in profile; on an empty list it would be undefined
    // behaviour.
    return options_.ActiveProfile ? options_.ActiveProfile().GetVerifyDirectory()
                                  : ServerProfile::BuiltIn().front().GetVerifyDirectory();
}

std::vector<FileHashInfo> GameUpdateService::VerifyAgainstManifest(const ChunkManifest& manifest,
                                                                   IProgress<DualProgress>* progress,
                                                                   std::stop_token token,
                                                                   const ManifestVerifyOptions& options) {
    return verification_.Run(manifest, progress, std::move(token), options);
}

// VerifyEntry lives for this call only; the lasting state is in metadata_ and verification_, which
// it is given along with the client folder.
std::vector<FileHashInfo> GameUpdateService::Verify(const GameVerifyOptions& options,
                                                    IProgress<DualProgress>* progress,
                                                    std::stop_token token) {
    return VerifyEntry(metadata_, verification_, ClientFolder()).Run(options, progress, std::move(token));
}

// Works on the folder passed in and does not look at the engine's own game folder, so the two may
// differ. The patch service is dereferenced here and must not be null.
std::vector<FileHashInfo> GameUpdateService::VerifyStartupFiles(const std::filesystem::path& gameFolder,
                                                                const ChunkManifest& manifest,
                                                                const FileEntry* executableEntry,
                                                                std::stop_token token) {
    return StartupFileCheck::Run(*patches_, gameFolder, manifest, executableEntry, std::move(token));
}

bool GameUpdateService::EnsureMenuAssets(std::stop_token token) {
    return menuAssets_.EnsureMenuAssets(std::move(token));
}

void GameUpdateService::WriteBytesToPath(const std::filesystem::path& target,
                                         std::span<const std::uint8_t> bytes, std::stop_token token) {
    // Must stay ahead of the write: a target outside the client folder has to raise before a byte
    // is written. The folder is read at this moment, so the check follows the latest
    // SetGameDirectory.
    EnsureInsideClientDirectory(GameDirectory(), target);
    EngineFileWrites::WriteBytesToPath(target, bytes, std::move(token));
}

// The same removal that the install contexts reach through their RemovePayloadCache callbacks.
void GameUpdateService::DeletePckPayloadCacheDirectory(std::string_view containerPath) {
    payloadCacheRemoval_.Remove(containerPath);
}

// Does not look for a running client or an early stop itself; SyncToManifest and Repair do that
// before calling, and a new caller must do the same.
bool GameUpdateService::FullSyncToManifest(const ChunkManifest& manifest, const GameSyncOptions& options,
                                           IProgress<DualProgress>* progress, std::stop_token token) {
    return FullSync(SyncContext()).Run(manifest, options, progress, std::move(token));
}

bool GameUpdateService::SyncToManifest(const ChunkManifest& manifest, const GameSyncOptions& options,
                                       IProgress<DualProgress>* progress, std::stop_token token) {
    ThrowIfStopRequested(token);
    // Cleared at the start, so that a failure read after this run is not one left by an earlier
    // run.
    ClearLastFailure();
    // A running client is refused before anything goes over the network.
    GameClientProcessGuard::EnsureCanModifyFiles(GameDirectory());
    // A delta's regular files are checked and then asked of the install snapshot: it is looked up
    // while that check runs.
    std::optional<ReleaseMetadata::InstallSnapshotAhead> snapshotAhead;
    // A delta without regular files has no use for the snapshot, so no lookup is started. The
    // object is declared outside this block because it must live until ApplyDeltaManifest returns.
    // It gets a copy of the token, which is moved away below.
    if (manifest.isDelta && !Json::Items(manifest.files).empty()) {
        snapshotAhead.emplace(metadata_, token);
    }
    if (manifest.isDelta) {
        return ApplyDeltaManifest(manifest, progress, std::move(token));
    }
    return FullSyncToManifest(manifest, options, progress, std::move(token));
}

// Brings the client to the given target, or to its current release when there is none. Unlike
// SyncToManifest it reports failure by raising, and it goes through the full synchronisation even
// if the manifest is a delta.
void GameUpdateService::Repair(const GameRepairOptions& options, IProgress<DualProgress>* progress,
                               std::stop_token token) {
    ThrowIfStopRequested(token);
    GameClientProcessGuard::EnsureCanModifyFiles(GameDirectory());
    std::optional<ChunkManifest> current;
    // The current manifest is looked up only when no target was given. Without either there is
    // nothing to repair towards, so this raises.
    if (options.Target == nullptr) {
        current = GetCurrentManifest(token, nullptr);
        if (!current) {
            throw InvalidOperationError("Current manifest not available for repair.");
        }
    }
    // This reference may point into current, which is why current is declared outside the block
    // above.
    const ChunkManifest& manifest = options.Target != nullptr ? *options.Target : *current;
    Logger::Info((options.Target != nullptr ? "Repair: syncing to target manifest v"
                                            : "Repair: syncing to current manifest v") +
                 std::to_string(manifest.Version()));
    // A repair turns the removal of obsolete files on, and passes on the mismatches its caller
    // already knows.
    const GameSyncOptions sync{.RemoveObsoleteEntries = true, .KnownMismatches = options.KnownMismatches};
    // A false result becomes an exception here, since Repair has no return value to carry it.
    if (!FullSyncToManifest(manifest, sync, progress, std::move(token))) {
        throw InvalidOperationError("Failed to synchronize game files during repair.");
    }
}

// The helper holds only references to the metadata and the objects, so one made for this call is
// enough.
void GameUpdateService::RemoveObsoleteEntries(const ChunkManifest& target, std::stop_token token) {
    ObsoleteEntries(metadata_, objects_).Remove(target, std::move(token));
}

// A delta gets the whole context of a full synchronisation plus the hash cache and the verify
// folder. The checks for a stop and a running client have been made by SyncToManifest.
bool GameUpdateService::ApplyDeltaManifest(const ChunkManifest& delta, IProgress<DualProgress>* progress,
                                           std::stop_token token) {
    return DeltaRelease(DeltaReleaseContext{.Sync = SyncContext(),
                                            .HashCache = hashCache_,
                                            .VerifyFolder = [this] { return VerifyDirectory(); }})
        .Apply(delta, progress, std::move(token));
}

// Decides from the game folder and the cache file's path in the verify folder, without going
// through hashCache_ or the network sources.
bool GameUpdateService::HasUncheckedStaleArchive() const {
    return PckContainerState::HasUncheckedStaleArchive(GameDirectory(),
                                                       VerifyDirectory() / LocalHashCache::FileName);
}

std::optional<ChunkManifest> GameUpdateService::GetCurrentManifest(std::stop_token token,
                                                                   IProgress<DualProgress>* progress) {
    return metadata_.GetCurrentManifest(std::move(token), progress);
}

std::optional<ChunkManifest> GameUpdateService::GetManifest(std::int32_t version, std::stop_token token) {
    return metadata_.GetManifest(version, std::move(token));
}

std::int32_t GameUpdateService::GetServerVersion(std::stop_token token) {
    return metadata_.GetServerVersion(std::move(token));
}

// metadata_, objects_ and the prefetch all refer to this one sources_ object, so a new address
// needs no rebuilding of them.
void GameUpdateService::SetServerUrl(std::string url) {
    sources_.SetServerUrl(std::move(url));
}

std::string GameUpdateService::ServerUrl() const {
    return sources_.ServerUrl();
}

// Other threads may be reading the folder, hence the lock. The parts ask for the folder at each
// use, so a change during a run would split that run over two folders; change it between runs.
void GameUpdateService::SetGameDirectory(std::filesystem::path directory) {
    std::lock_guard lock(gameDirectoryMutex_);
    gameDirectory_ = std::move(directory);
}

// Returns a copy made under the lock; a reference would be read after the lock is gone.
std::filesystem::path GameUpdateService::GameDirectory() const {
    std::lock_guard lock(gameDirectoryMutex_);
    return gameDirectory_;
}

std::optional<std::string> GameUpdateService::LastError() const {
    return failures_.LastError();
}

void GameUpdateService::SetLastError(std::optional<std::string> text) {
    failures_.SetLastError(std::move(text));
}

// Clears the error text by storing none; ClearLastFailure is the separate call for the recorded
// failure.
void GameUpdateService::ClearLastError() {
    failures_.SetLastError(std::nullopt);
}

std::optional<LauncherFailure> GameUpdateService::LastFailure() const {
    return failures_.LastFailure();
}

void GameUpdateService::ClearLastFailure() {
    failures_.ClearLastFailure();
}

// Fills the sources in place, so the parts that refer to them see the new list.
void GameUpdateService::InitializeUpdateSources(std::vector<std::string> sources) {
    sources_.Initialize(std::move(sources));
}

// For failures that come with an exception: it is handed on with the detail, and no kind is named
// by the caller.
void GameUpdateService::RecordFailure(const std::string& detail, const std::exception_ptr& error,
                                      std::optional<std::string> item) {
    failures_.Record(detail, error, std::move(item));
}

// For failures without an exception: the caller names the kind itself, as FullSync does.
void GameUpdateService::RecordFailure(std::string_view kind, const std::string& detail,
                                      std::optional<std::string> item) {
    failures_.Record(kind, detail, std::move(item));
}

std::optional<FullArchiveMap> GameUpdateService::CurrentFullArchives() const {
    return fullArchives_.Get();
}

// Replaces the map that container installs and synchronisations read through their contexts; none
// clears it.
void GameUpdateService::SetCurrentFullArchives(std::optional<FullArchiveMap> archives) {
    fullArchives_.Set(std::move(archives));
}

std::optional<NextGameRelease> GameUpdateService::GetNextRelease(std::stop_token token) {
    return nextRelease_.GetNextRelease(std::move(token));
}

// Forwards to nextRelease_, which also serves GetNextRelease and ClearPrefetch, so the three calls
// work on the same prefetch state.
std::optional<GamePrefetchProgress> GameUpdateService::PrefetchNextRelease(
    const NextGameRelease& release, const std::function<bool()>& paused,
    IProgress<GamePrefetchProgress>* progress, std::stop_token token) {
    return nextRelease_.PrefetchNextRelease(release, paused, progress, std::move(token));
}

void GameUpdateService::ClearPrefetch(std::string_view reason) {
    nextRelease_.ClearPrefetch(reason);
}

}  // namespace QuendaLauncher
