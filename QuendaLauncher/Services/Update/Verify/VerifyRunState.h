#pragma once
// What the workers of one verification run share: the client folder, the hash service and the
// persistent hash cache, the mismatches found so far, the counters and stopwatches behind the
// progress reports of the hashing pass (overall 15..55) and the container pass (55..100).
// Lives for one run; every member is safe to call from the hashing threads at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IHashService;
class LocalHashCache;

// The installed release's manifest from the cached copies, without a download.
using QuickCheckManifestLoader = std::function<std::optional<ChunkManifest>(const GameManifest& installed)>;

struct VerifyRunSettings {
    std::filesystem::path GameDirectory;
    IHashService* Hashes = nullptr;
    LocalHashCache* Cache = nullptr;
    IProgress<DualProgress>* Progress = nullptr;  // no reports when null
    // Restricts the run to entries whose scope path ("/" separated) it accepts; all when empty.
    std::function<bool(std::string_view)> ScopeFilter;
    bool ForceFull = false;  // ignore cached hashes
    // The release checked and the one the client folder records; the fast container check
    // compares installed archives with the latter's manifest.
    const ChunkManifest* Target = nullptr;
    std::optional<GameManifest> Installed;
    QuickCheckManifestLoader LoadQuickCheckManifest;
    std::int32_t Parallelism = 0;  // files hashed at once; 0: HashParallelism()
    std::stop_token Token;
};

class VerifyRunState {
public:
    // The clock times the passes for their progress reports.
    VerifyRunState(VerifyRunSettings settings, IClock& clock);

    // How many files a verification hashes at once: the processor count, at least 4.
    static std::int32_t HashParallelism();

    bool IsInScope(const FileHashInfo& entry) const;
    bool IsInScope(const PckContainerEntry& container) const;
    bool IsNotExcluded(const PckContainerEntry& container) const;

    // The hashing pass over regular files whose size matched: at most Parallelism at once. The
    // first failure of a file (unreadable, vanished, stop requested) ends the pass and is
    // rethrown once the files already started are done.
    void HashFiles(std::span<const FileHashInfo> files);
    // One file of the pass: its hash from the cache while its size and last-write stamp are the
    // stored ones (unless full), else computed and stored; a wrong hash is a mismatch.
    void HashOneFile(const FileHashInfo& entry);

    // Starts the container pass over containers holding innerTotal inner files.
    void StartContainerPass(std::int32_t containers, std::int32_t innerTotal);
    // Counts the inner files of a container that is finished.
    void AddInnerFilesDone(std::int32_t count);

    // The manifest of the installed release, looked up on the first call of the run; null when
    // there is none. Called by the container pass only, one container at a time.
    const ChunkManifest* GetReferenceManifest();
    // The target itself when the installed release is the target (a missing installed build id
    // counts as the same), else the installed release's cached manifest; none without an
    // installed release or when it cannot be read.
    static std::optional<ChunkManifest> LoadPckReferenceManifest(const ChunkManifest& target,
                                                                 const std::optional<GameManifest>& installed,
                                                                 const QuickCheckManifestLoader& load);

    void AddMismatch(FileHashInfo entry);
    std::vector<FileHashInfo> Mismatches() const;

    std::int32_t CacheHits() const { return cacheHits_; }
    std::int32_t HashesComputed() const { return hashesComputed_; }
    std::int32_t HashMismatches() const { return hashMismatches_; }
    std::int32_t FilesProcessed() const { return filesProcessed_; }
    std::int32_t FilesToHash() const { return filesToHash_; }
    std::int32_t InnerFilesDone() const { return innerFilesDone_; }
    const VerifyRunSettings& Settings() const { return settings_; }

private:
    void ReportHashing(std::int32_t processed);
    double SecondsSince(std::chrono::steady_clock::time_point start) const;

    VerifyRunSettings settings_;
    IClock& clock_;

    std::atomic<std::int32_t> cacheHits_ = 0;
    std::atomic<std::int32_t> hashesComputed_ = 0;
    std::atomic<std::int32_t> hashMismatches_ = 0;
    std::atomic<std::int32_t> filesProcessed_ = 0;
    std::atomic<std::int32_t> filesToHash_ = 0;
    std::atomic<std::int32_t> innerFilesDone_ = 0;
    std::int32_t innerFilesTotal_ = 0;
    std::int32_t containers_ = 0;
    std::chrono::steady_clock::time_point hashingStart_{};
    std::chrono::steady_clock::time_point containerStart_{};

    bool referenceResolved_ = false;
    std::optional<ChunkManifest> reference_;

    mutable std::mutex mismatchMutex_;
    std::vector<FileHashInfo> mismatches_;
};

}  // namespace QuendaLauncher
