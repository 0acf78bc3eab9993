#pragma once
// Release metadata of the game update engine: the version files, the versions list, the release
// manifests (gzip copy first, resumable ".gz.part", cache bypass, plain fallback), the install
// snapshot and the full-archive index, fetched from the update sources with mirror fallback, and
// the copies kept in the profile's verify folder and in memory. A downloaded document is checked
// before it replaces a cached copy, so a broken answer never costs the last good one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FullArchiveIndex.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Models/VersionsInfo.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IDownloadService;
class UpdateSources;

// What the metadata part uses of the engine's frame; every function is read at each use.
struct ReleaseMetadataContext {
    std::shared_ptr<IDownloadService> Downloads;
    UpdateSources* Sources = nullptr;
    std::function<std::optional<std::string>()> Channel;
    std::function<std::filesystem::path()> VerifyDirectory;
    std::function<std::filesystem::path()> GameDirectory;
    std::function<void(std::optional<std::string>)> SetLastError;
    std::function<std::optional<std::string>()> LastError;
    // The most text a manifest, list or index may have after decompression; a larger document
    // is refused before it is held whole. Real manifests stay far below the default.
    std::size_t MaxDocumentBytes = std::size_t{128} << 20;
};

// Orders container paths ignoring ASCII letter case.
struct IgnoringCaseLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

// Ready-made archives of a release by container path ("\\" as "/"), ignoring case.
using FullArchiveMap = std::map<std::string, PckFullArchive, IgnoringCaseLess>;

// The current manifest with where it came from: a manifest read back from the verify folder
// carries the reason the download was given up.
struct CurrentManifestResult {
    std::optional<ChunkManifest> Manifest;
    bool FromCachedCopy = false;
    std::optional<std::string> FallbackReason;
};

class ReleaseMetadata {
public:
    static constexpr int ManifestAttempts = 4;

    // Checks a downloaded document before it is written to its cache file; throws to refuse it.
    using DocumentCheck = std::function<void(std::string_view)>;

    // The clock paces the retries and times the sources' answers.
    ReleaseMetadata(ReleaseMetadataContext context, IClock& clock);

    // url + "?" or "&" + "_=" + a new random 32-digit hexadecimal value.
    static std::string AddCacheBypassQuery(std::string_view url);
    // The build id trimmed, with ':', '/' and '\\' replaced by '_'.
    static std::string SanitizeBuildIdForFileName(std::string_view buildId);
    // The host of an absolute address, else the source without trailing '/'.
    static std::string GetSourceDisplayName(std::string_view source);
    // The manifest download report (Preparing stage, overall 1..8 percent) of one mirror.
    static void ReportManifestDownloadProgress(IProgress<DualProgress>* progress, std::string_view source,
                                               int index, int count, std::int64_t done, std::int64_t total,
                                               double speed, std::string_view caption);

    // The current release number of the settings' channel; 0 when every source lacks the file.
    std::int32_t GetServerVersion(std::stop_token token);
    std::optional<VersionsInfo> GetVersionsInfo(std::stop_token token);
    // The current manifest, or the cached copy when it cannot be downloaded (with the reason).
    CurrentManifestResult FetchCurrentManifest(std::stop_token token,
                                               IProgress<DualProgress>* progress = nullptr);
    std::optional<ChunkManifest> GetCurrentManifest(std::stop_token token,
                                                    IProgress<DualProgress>* progress = nullptr);
    std::optional<ChunkManifest> GetManifest(std::int32_t version, std::stop_token token);
    std::optional<ChunkManifest> GetManifestByBuild(std::int32_t version, std::string_view buildId,
                                                    std::stop_token token);
    std::optional<ChunkManifest> LoadInstalledManifest(std::stop_token token);
    std::optional<GameManifest> ReadLocalGameManifest() const;
    std::int32_t ReadLocalGameVersion() const;
    std::optional<InstallSnapshot> GetInstallSnapshot(std::stop_token token);
    // Starts looking the install snapshot up on a thread of its own, beside the caller's work;
    // the next GetInstallSnapshot takes that answer, found or not, instead of asking again. The
    // lookup is for the caller's own run and stops with its token. A lookup started ahead and not
    // yet taken is kept instead.
    void LookUpInstallSnapshotAhead(std::stop_token token);
    // Waits for a lookup started ahead that nothing took, and drops its answer.
    void DropInstallSnapshotLookedUpAhead();

    // The install snapshot looked up ahead for one run: an answer that the run did not take is
    // dropped when the run ends.
    class InstallSnapshotAhead {
    public:
        InstallSnapshotAhead(ReleaseMetadata& metadata, std::stop_token token) : metadata_(metadata) {
            metadata_.LookUpInstallSnapshotAhead(std::move(token));
        }
        ~InstallSnapshotAhead() { metadata_.DropInstallSnapshotLookedUpAhead(); }
        InstallSnapshotAhead(const InstallSnapshotAhead&) = delete;
        InstallSnapshotAhead& operator=(const InstallSnapshotAhead&) = delete;

    private:
        ReleaseMetadata& metadata_;
    };
    std::optional<FullArchiveMap> LoadFullArchiveIndex(const ChunkManifest& manifest, std::stop_token token);
    // The installed release's manifest from the verify folder's copies, without a download.
    std::optional<ChunkManifest> TryLoadQuickCheckManifest(const GameManifest& installed) const;
    std::optional<ChunkManifest> TryLoadCachedCurrentManifest(const std::filesystem::path& file,
                                                              std::stop_token token) const;

    std::string DownloadManifestJsonFromSources(std::string_view relativePath,
                                                const std::filesystem::path& file, std::stop_token token,
                                                bool bypassCaches,
                                                IProgress<DualProgress>* progress = nullptr,
                                                const DocumentCheck& check = {});
    // One manifest document from one URL: the ".gz" copy with up to four attempts that resume its
    // partial file, else the plain copy. The text is checked, then written to file.
    std::string DownloadManifestJson(const std::string& url, const std::filesystem::path& file,
                                     std::stop_token token, bool bypassCaches,
                                     IProgress<DualProgress>* progress = nullptr,
                                     std::string_view source = {}, int index = 0, int count = 1,
                                     const DocumentCheck& check = {});
    std::optional<std::string> TryDownloadOptionalManifestJsonFromSources(std::string_view relativePath,
                                                                          const std::filesystem::path& file,
                                                                          std::stop_token token,
                                                                          bool bypassCaches,
                                                                          const DocumentCheck& check = {});
    std::string DownloadStringFromSources(std::string_view relativePath, std::string_view displayName,
                                          std::stop_token token, bool optional);

    // Inflates a gzip file (members in a row) into text without a leading byte-order mark;
    // InvalidDataError for a damaged or cut stream and for more than maxBytes of text.
    static std::string InflateGzipFile(const std::filesystem::path& part, std::size_t maxBytes);

private:
    std::filesystem::path VerifyFile(std::string_view name) const;
    std::optional<ChunkManifest> CachedManifest(std::int32_t version, std::string_view buildId) const;
    void RememberManifest(const ChunkManifest& manifest, std::int32_t version, std::string_view buildId);
    std::optional<ChunkManifest> TryReadQuickCheckManifest(const std::filesystem::path& file) const;
    void SetLastError(std::optional<std::string> text) const;
    std::optional<InstallSnapshot> LookUpInstallSnapshot(std::stop_token token);

    // The lock of one cache file: two downloads to the same file (and its ".gz.part") take turns.
    std::shared_ptr<std::timed_mutex> FileLock(const std::filesystem::path& file);

    ReleaseMetadataContext context_;
    IClock& clock_;

    std::mutex fileLocksMutex_;
    std::map<std::filesystem::path, std::shared_ptr<std::timed_mutex>> fileLocks_;

    // One release at a time, its version and build id replaced together.
    mutable std::mutex manifestCacheMutex_;
    std::optional<ChunkManifest> cachedManifest_;
    std::int32_t cachedManifestVersion_ = 0;
    std::string cachedManifestBuildId_;
    // Lookups of a version through the versions list run one at a time.
    std::timed_mutex manifestCacheGate_;

    mutable std::mutex snapshotMutex_;
    std::optional<InstallSnapshot> cachedInstallSnapshot_;
    std::timed_mutex installSnapshotGate_;
    // Last, so that a lookup still running ends before what it uses goes.
    std::future<std::optional<InstallSnapshot>> snapshotAhead_;  // under snapshotMutex_
};

}  // namespace QuendaLauncher
