#include "QuendaLauncher/Services/Update/GameUpdateService.h"

#include <algorithm>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"
#include "QuendaLauncher/Services/Update/Entries/EngineFileWrites.h"
#include "QuendaLauncher/Services/Update/Entries/ObsoleteEntries.h"
#include "QuendaLauncher/Services/Update/Sync/DeltaRelease.h"
#include "QuendaLauncher/Services/Update/Sync/FullSync.h"
#include "QuendaLauncher/Services/Update/Verify/StartupFileCheck.h"
#include "QuendaLauncher/Services/Update/Verify/VerifyEntry.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"

namespace QuendaLauncher {

namespace {

constexpr std::size_t MaxStackLines = 25;

UpdateSourceSettings SourceSettings(const GameUpdateServiceOptions& options,
                                    const std::shared_ptr<ISettingsService>& settings) {
    UpdateSourceSettings sourceSettings;
    sourceSettings.PrimaryOrigin = options.PrimaryOrigin;
    sourceSettings.MirrorOrigin = options.MirrorOrigin;
    if (settings) {
        sourceSettings.Channel = [settings]() -> std::optional<std::string> {
            return settings->Settings()->gameUpdateChannel;
        };
    }
    if (options.ActiveProfile) {
        sourceSettings.AllowPlainHttp = [profile = options.ActiveProfile] { return profile().IsDev; };
    }
    return sourceSettings;
}

std::string FailureLine(const std::string& detail, std::string_view kind,
                        const std::optional<std::string>& item) {
    std::string line = detail + " [" + std::string(kind);
    if (item) {
        line += " " + *item;
    }
    return line + "]";
}

}  // namespace

GameUpdateService::GameUpdateService(std::shared_ptr<IDownloadService> downloads,
                                     std::shared_ptr<IHashService> hashes,
                                     std::shared_ptr<IPckPatchService> patches,
                                     Quenda::Data::Pck::PckContentKeyProvider contentKeys,
                                     std::shared_ptr<ISettingsService> settings,
                                     GameUpdateServiceOptions options)
    : downloads_(std::move(downloads)),
      hashes_(std::move(hashes)),
      patches_(std::move(patches)),
      contentKeys_(std::move(contentKeys)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : IClock::System()),
      sources_(SourceSettings(options_, settings_), clock_),
      metadata_(MetadataContext()),
      objects_(
          sources_, downloads_, clock_, contentKeys_, [this] { return GameDirectory(); },
          ObjectDownloadsOptions{
              .TryRegularFileByPatch =
                  [this](const FileEntry& file, IProgress<DownloadProgress>* progress,
                         const StatusCallback& status, std::stop_token token) {
                      return regularFilePatches_.TryDownload(file, progress, status, std::move(token));
                  },
              .SetLastError = [this](std::optional<std::string> text) { SetLastError(std::move(text)); }}),
      regularFilePatches_(objects_, [this] { return GameDirectory(); }),
      payloadCache_([this] { return GameDirectory(); }),
      gameDirectory_(options_.GameDirectory ? *options_.GameDirectory
                                            : InstallationFolder::GetDefaultGamePath()) {}

ReleaseMetadataContext GameUpdateService::MetadataContext() {
    ReleaseMetadataContext context;
    context.Downloads = downloads_;
    context.Sources = &sources_;
    context.Clock = &clock_;
    context.Channel = [this]() -> std::optional<std::string> {
        return settings_ ? settings_->Settings()->gameUpdateChannel : std::nullopt;
    };
    context.VerifyDirectory = [this] { return VerifyDirectory(); };
    context.GameDirectory = [this] { return GameDirectory(); };
    context.SetLastError = [this](std::optional<std::string> text) { SetLastError(std::move(text)); };
    context.LastError = [this] { return LastError(); };
    return context;
}

std::shared_ptr<LocalHashCache> GameUpdateService::LoadHashCache(const std::filesystem::path& file) {
    std::lock_guard lock(hashCacheMutex_);
    if (!hashCache_ || !hashCache_->IsSavedIn(file)) {
        hashCache_ = LocalHashCache::Load(file);
    }
    return hashCache_;
}

std::shared_ptr<const LocalHashCache> GameUpdateService::HeldHashCache() {
    std::lock_guard lock(hashCacheMutex_);
    return hashCache_;
}

std::int32_t GameUpdateService::HashParallelism() {
    static const std::int32_t parallelism =
        std::max<std::int32_t>(4, static_cast<std::int32_t>(std::thread::hardware_concurrency()));
    return parallelism;
}

void GameUpdateService::InvalidateHashCache() {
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

std::filesystem::path GameUpdateService::VerifyDirectory() const {
    if (options_.VerifyDirectory) {
        return *options_.VerifyDirectory;
    }
    return options_.ActiveProfile ? options_.ActiveProfile().GetVerifyDirectory()
                                  : ServerProfile::BuiltIn().front().GetVerifyDirectory();
}

std::vector<FileHashInfo> GameUpdateService::VerifyAgainstManifest(const ChunkManifest& manifest,
                                                                   IProgress<DualProgress>* progress,
                                                                   std::stop_token token,
                                                                   const ManifestVerifyOptions& options) {
    return ManifestVerification(*this).Run(manifest, progress, std::move(token), options);
}

std::vector<FileHashInfo> GameUpdateService::Verify(IProgress<DualProgress>* progress, std::stop_token token,
                                                    const ChunkManifest* manifest, bool fullCheck) {
    return VerifyEntry(*this).Run(progress, std::move(token), manifest, fullCheck);
}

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
    EnsureInsideClientDirectory(GameDirectory(), target);
    EngineFileWrites::WriteBytesToPath(target, bytes, std::move(token));
}

void GameUpdateService::WriteInstallArchiveTempMeta(const std::filesystem::path& metaPath,
                                                    const InstallArchiveEntry& entry, std::stop_token token) {
    EngineFileWrites::WriteInstallArchiveTempMeta(metaPath, entry, std::move(token));
}

namespace {

// The calling thread's innermost payload cache cleanup.
thread_local GameUpdateService::PayloadCacheCleanup* activeCleanup = nullptr;

}  // namespace

GameUpdateService::PayloadCacheCleanup::PayloadCacheCleanup(GameUpdateService& engine)
    : engine_(engine), outer_(activeCleanup) {
    activeCleanup = this;
}

GameUpdateService::PayloadCacheCleanup::~PayloadCacheCleanup() {
    activeCleanup = outer_;
    for (std::future<void>& removal : removals_) {
        removal.wait();
    }
}

void GameUpdateService::DeletePckPayloadCacheDirectory(std::string_view containerPath) {
    PayloadCacheCleanup* cleanup = activeCleanup;
    while (cleanup != nullptr && &cleanup->engine_ != this) {
        cleanup = cleanup->outer_;
    }
    if (cleanup == nullptr) {
        payloadCache_.DeleteDirectory(containerPath);
        return;
    }
    if (const auto aside = payloadCache_.MoveDirectoryAside(containerPath)) {
        try {
            cleanup->removals_.push_back(
                PayloadFetchPool().Submit([aside = *aside] { PckPayloadCache::RemoveMovedAside(aside); }));
        } catch (const std::exception&) {
            PckPayloadCache::RemoveMovedAside(*aside);
        }
    }
}

ThreadPool& GameUpdateService::PayloadFetchPool() {
    std::lock_guard lock(payloadFetchPoolMutex_);
    if (!options_.PayloadFetchPool) {
        options_.PayloadFetchPool =
            std::make_shared<ThreadPool>(static_cast<unsigned>(PckPayloadPrefetcher::MaximumParallelism));
    }
    return *options_.PayloadFetchPool;
}

bool GameUpdateService::FullSyncToManifest(const ChunkManifest& manifest, IProgress<DualProgress>* progress,
                                           std::stop_token token, bool removeObsoleteEntries,
                                           const std::vector<FileHashInfo>* knownMismatches,
                                           bool countVerifiedAsProgress) {
    return FullSync(*this).Run(manifest, progress, std::move(token), removeObsoleteEntries, knownMismatches,
                               countVerifiedAsProgress);
}

bool GameUpdateService::SyncToManifest(const ChunkManifest& manifest, IProgress<DualProgress>* progress,
                                       std::stop_token token, bool removeObsoleteEntries,
                                       const std::vector<FileHashInfo>* knownMismatches,
                                       bool countVerifiedAsProgress) {
    ThrowIfStopRequested(token);
    ClearLastFailure();
    // A delta's regular files are checked and then asked of the install snapshot: it is looked up
    // while the client process check and that check run.
    std::optional<ReleaseMetadata::InstallSnapshotAhead> snapshotAhead;
    if (manifest.isDelta && !Json::Items(manifest.files).empty()) {
        snapshotAhead.emplace(metadata_, token);
    }
    GameClientProcessGuard::EnsureCanModifyFiles(GameDirectory());
    if (manifest.isDelta) {
        return ApplyDeltaManifest(manifest, progress, std::move(token));
    }
    return FullSyncToManifest(manifest, progress, std::move(token), removeObsoleteEntries, knownMismatches,
                              countVerifiedAsProgress);
}

void GameUpdateService::Repair(const std::vector<FileHashInfo>* knownMismatches,
                               IProgress<DualProgress>* progress, std::stop_token token,
                               const ChunkManifest* target) {
    ThrowIfStopRequested(token);
    GameClientProcessGuard::EnsureCanModifyFiles(GameDirectory());
    std::optional<ChunkManifest> current;
    if (target == nullptr) {
        current = GetCurrentManifest(token, nullptr);
        if (!current) {
            throw InvalidOperationError("Current manifest not available for repair.");
        }
    }
    const ChunkManifest& manifest = target != nullptr ? *target : *current;
    Logger::Info((target != nullptr ? "Repair: syncing to target manifest v"
                                    : "Repair: syncing to current manifest v") +
                 std::to_string(manifest.Version()));
    if (!FullSyncToManifest(manifest, progress, std::move(token), true, knownMismatches, false)) {
        throw InvalidOperationError("Failed to synchronize game files during repair.");
    }
}

void GameUpdateService::RemoveObsoleteEntries(const ChunkManifest& target, std::stop_token token) {
    ObsoleteEntries(*this).Remove(target, std::move(token));
}

bool GameUpdateService::ApplyDeltaManifest(const ChunkManifest& delta, IProgress<DualProgress>* progress,
                                           std::stop_token token) {
    return DeltaRelease(*this).Apply(delta, progress, std::move(token));
}

ChunkManifest GameUpdateService::CreateRegularOnlyDeltaManifest(const ChunkManifest& delta) {
    return DeltaRelease::CreateRegularOnlyDeltaManifest(delta);
}

PckContainerState GameUpdateService::ContainerState() {
    return PckContainerState(*patches_, checkedContainers_, GameDirectory());
}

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

void GameUpdateService::SetServerUrl(std::string url) {
    sources_.SetServerUrl(std::move(url));
}

std::string GameUpdateService::ServerUrl() const {
    return sources_.ServerUrl();
}

void GameUpdateService::SetGameDirectory(std::filesystem::path directory) {
    std::lock_guard lock(stateMutex_);
    gameDirectory_ = std::move(directory);
}

std::filesystem::path GameUpdateService::GameDirectory() const {
    std::lock_guard lock(stateMutex_);
    return gameDirectory_;
}

std::optional<std::string> GameUpdateService::LastError() const {
    std::lock_guard lock(stateMutex_);
    return lastError_;
}

void GameUpdateService::SetLastError(std::optional<std::string> text) {
    std::lock_guard lock(stateMutex_);
    lastError_ = std::move(text);
}

std::optional<LauncherFailure> GameUpdateService::LastFailure() const {
    std::lock_guard lock(stateMutex_);
    return lastFailure_;
}

void GameUpdateService::ClearLastFailure() {
    std::lock_guard lock(stateMutex_);
    lastFailure_.reset();
}

void GameUpdateService::InitializeUpdateSources(std::vector<std::string> sources) {
    sources_.Initialize(std::move(sources));
}

void GameUpdateService::RecordFailure(const std::string& detail, const std::exception_ptr& error,
                                      std::optional<std::string> item) {
    const std::exception* failure = ExceptionObject(error);
    if (!item) {
        // Only the outermost failure's own tag here; the chain's tags are From's to find.
        if (const auto* launcherError = dynamic_cast<const LauncherError*>(failure)) {
            if (auto tag = launcherError->Data().find(std::string(FailureTag::Item));
                tag != launcherError->Data().end()) {
                item = tag->second;
            }
        }
    }
    LauncherFailure recorded = LauncherFailure::From(error, item, detail);
    const std::string line = FailureLine(detail, recorded.Kind, recorded.Item);
    {
        std::lock_guard lock(stateMutex_);
        lastFailure_ = std::move(recorded);
    }
    Logger::Error(line, failure);
    const std::vector<std::string> chain = LauncherFailures::DescribeChain(failure);
    for (std::size_t index = 1; index < chain.size(); ++index) {
        Logger::Error("  caused by " + chain[index]);
    }
    for (const std::string& stackLine : LauncherFailures::StackLines(failure, MaxStackLines)) {
        Logger::Warning("  at " + stackLine);
    }
}

void GameUpdateService::RecordFailure(std::string_view kind, const std::string& detail,
                                      std::optional<std::string> item) {
    const std::string line = FailureLine(detail, kind, item);
    {
        std::lock_guard lock(stateMutex_);
        lastFailure_ = LauncherFailure{std::string(kind), std::move(item), detail, nullptr};
    }
    Logger::Error(line);
}

std::optional<FullArchiveMap> GameUpdateService::CurrentFullArchives() const {
    std::lock_guard lock(stateMutex_);
    return currentFullArchives_;
}

void GameUpdateService::SetCurrentFullArchives(std::optional<FullArchiveMap> archives) {
    std::lock_guard lock(stateMutex_);
    currentFullArchives_ = std::move(archives);
}

std::optional<NextGameRelease> GameUpdateService::GetNextRelease(std::stop_token token) {
    return nextRelease_.GetNextRelease(std::move(token));
}

std::optional<GamePrefetchProgress> GameUpdateService::PrefetchNextRelease(
    const NextGameRelease& release, const std::function<bool()>& paused,
    IProgress<GamePrefetchProgress>* progress, std::stop_token token) {
    return nextRelease_.PrefetchNextRelease(release, paused, progress, std::move(token));
}

void GameUpdateService::ClearPrefetch(std::string_view reason) {
    nextRelease_.ClearPrefetch(reason);
}

}  // namespace QuendaLauncher
