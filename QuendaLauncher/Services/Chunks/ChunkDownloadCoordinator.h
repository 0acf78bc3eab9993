#pragma once
// Fetches a set of content-addressed chunks from several chunk sources at once: resumes from a
// disk cache, shares the work out by measured speed, verifies every chunk's SHA-256, drops a
// source that keeps sending wrong content, lets the peer source hand its work to the CDN when
// it performs badly, and gives up a chunk that failed three times on every usable source.
// Verified chunks land in the disk cache (or, when they cannot, in the chunk memory map),
// where the caller reads them.
// Workers block on the run's queues until there is a hash free for them, the run is complete or
// it stops; back-offs, pauses and the idle limit run on the injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Chunks/IChunkSource.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"
#include "QuendaLauncher/Utils/Progress.h"
#include "QuendaLauncher/Utils/Signal.h"

namespace QuendaLauncher {

struct ChunkDownloadProgressArgs {
    std::int32_t CompletedChunks = 0;
    std::int32_t TotalChunks = 0;
    std::int64_t DownloadedBytes = 0;
    std::int64_t TotalBytes = 0;
};

struct ChunkDownloadedEvent {
    std::string Hash;
    std::string Source;  // a source's name, or "disk-cache"
    std::int32_t Size = 0;
};

struct ChunkSourceProgress {
    std::int32_t TotalChunks = 0;
    std::int32_t CompletedChunks = 0;
    std::int64_t TotalBytes = 0;
    std::int64_t DownloadedBytes = 0;
    std::string SourceName;
    std::int64_t SourceBytesPerSecond = 0;
};

struct ChunkDownloadResult {
    bool Success = false;
    std::int32_t TotalChunks = 0;
    std::int32_t CompletedChunks = 0;
    std::int64_t TotalBytes = 0;
    std::int64_t DownloadedBytes = 0;
    std::chrono::milliseconds Elapsed{0};
};

class IChunkDownloadCoordinator {
public:
    virtual ~IChunkDownloadCoordinator() = default;
    virtual void AddSource(std::shared_ptr<IChunkSource> source) = 0;
    virtual void InitializeSources(std::stop_token token) = 0;
    virtual ChunkDownloadResult DownloadChunks(const std::vector<std::string>& hashes,
                                               IProgress<ChunkSourceProgress>* progress,
                                               std::stop_token token) = 0;
    virtual std::optional<std::vector<std::uint8_t>> ReadFromDiskCache(const std::string& hash) = 0;
    virtual std::optional<std::vector<std::uint8_t>> FindInMemory(const std::string& hash) const = 0;
};

class ChunkDownloadCoordinator final : public IChunkDownloadCoordinator {
public:
    static constexpr int MaxFailuresPerSource = 3;
    static constexpr int MismatchLimit = 5;
    static constexpr int PeerWorkers = 2;
    static constexpr std::chrono::milliseconds IdleLimit{120'000};
    static constexpr std::chrono::milliseconds ProgressLogInterval{30'000};

    // diskCacheFolder empty: no disk cache (verified chunks then stay in the memory map).
    // stats takes the bytes and the cached-chunk count of every run.
    ChunkDownloadCoordinator(std::int32_t maxParallelDownloads, std::int32_t chunkSize,
                             std::optional<std::filesystem::path> diskCacheFolder, SessionStats& stats,
                             IClock& clock);
    ~ChunkDownloadCoordinator() override;
    ChunkDownloadCoordinator(const ChunkDownloadCoordinator&) = delete;
    ChunkDownloadCoordinator& operator=(const ChunkDownloadCoordinator&) = delete;

    // Sources are added before any run.
    void AddSource(std::shared_ptr<IChunkSource> source) override;
    // Checks every CDN source (waiting for all); peer sources check in the background.
    void InitializeSources(std::stop_token token) override;
    // The hashes must be distinct and each 64 hexadecimal characters (ArgumentError otherwise).
    ChunkDownloadResult DownloadChunks(const std::vector<std::string>& hashes,
                                       IProgress<ChunkSourceProgress>* progress,
                                       std::stop_token token) override;
    // The cached chunk, verified against its hash; a cached file that does not match is deleted.
    std::optional<std::vector<std::uint8_t>> ReadFromDiskCache(const std::string& hash) override;
    // A verified chunk that could not be written to the disk cache during the last run.
    std::optional<std::vector<std::uint8_t>> FindInMemory(const std::string& hash) const override;

    std::int32_t TotalChunks() const { return totalChunks_.load(); }
    std::int64_t TotalBytes() const { return totalBytes_.load(); }

    Signal<const ChunkDownloadProgressArgs&> ProgressChanged;
    Signal<const ChunkDownloadedEvent&> ChunkDownloaded;

    void Dispose();

    // Workers per CDN source (in the given order): the budget shared by speed, the fastest
    // first, each at least 1 and the slowest taking what is left.
    static std::vector<int> ShareWorkers(int budget, const std::vector<std::int64_t>& speeds);

private:
    struct Run;
    // One worker's state between its turns, and the steps of a turn.
    class Worker;
    // A worker's take of work: the hash it now holds, or else whether the run is complete and
    // the token that stops at the next change of the work.
    struct Turn {
        std::optional<std::string> Hash;
        bool Complete = false;
        std::stop_token WorkChanged;
    };

    void DownloadWorker(Run& run, std::size_t sourceIndex);
    // The first hash of the worker's queue (the peer source's own; a CDN worker's, then the peer
    // queue) that no other
    // worker holds and that its source may still try, or that no source can try any more.
    Turn TakeWork(Run& run, std::size_t sourceIndex);
    // Wakes the workers waiting for work: a hash was queued or let go, a chunk is done, a
    // worker left. Under the lock.
    void NotifyWorkChangedLocked();
    // Caches a chunk that matched its hash, counts it done and reports it.
    void StoreVerifiedChunk(Run& run, IChunkSource& source, const std::string& hash,
                            const std::vector<std::uint8_t>& data);
    // Starts count workers on the source; they join when the run's worker list is cleared.
    void StartWorkers(Run& run, std::size_t sourceIndex, int count);
    void JoinWorkers(Run& run);
    // The steps of a download run, in their order.
    // Sets up the run's state and empties the last run's counters and queues.
    void StartRun(Run& run, LinkedStopSource& stop, IProgress<ChunkSourceProgress>* progress,
                  std::int32_t total);
    // Counts the chunks the disk cache holds as done, and reports them, and queues the others.
    void ResumeFromDiskCache(const Run& run, const std::vector<std::string>& hashes);
    std::optional<std::size_t> PeerSourceIndex() const;
    // Gives the peer workers their own copy of the queue; returns the peer queue's length.
    std::size_t PrepareQueues(std::optional<std::size_t> peerIndex);
    // The peer workers, then the CDN workers shared out by the sources' speeds.
    void StartWorkersBySpeed(Run& run, std::optional<std::size_t> peerIndex, std::size_t peerQueued);
    // When the workers have all left with chunks still queued, starts them for one more round.
    void RespawnIfWorkLeft(Run& run, std::optional<std::size_t> peerIndex);
    // The run's result, logged.
    ChunkDownloadResult FinishRun(const Run& run, const std::vector<std::string>& hashes,
                                  std::chrono::steady_clock::time_point started);
    // The chunk's cache file, named by the lower-case hash whatever case the caller used.
    std::filesystem::path CachePath(const std::string& hash) const;
    void WriteToDiskCache(const std::string& hash, const std::vector<std::uint8_t>& data);
    void LogDownloadProgressIfDue(Run& run, const std::string& sourceName, std::int64_t downloaded);
    // The CDN sources whose latest check found them available, in the order they were added.
    std::vector<std::size_t> AvailableCdnSources() const;
    // The chunks not done that every available CDN source has failed too often.
    int CountPermanentlyFailed(const std::vector<std::string>& hashes);
    // Whether every usable CDN source has failed the chunk too often (true when there is none).
    // Under the lock.
    bool ExhaustedOnAllSourcesLocked(Run& run, const std::string& hash);
    int FailureCount(const std::string& key);
    int AddFailure(const std::string& key);
    std::int32_t DoneCount() const;

    std::int32_t maxParallel_;
    std::int32_t chunkSize_;
    std::optional<std::filesystem::path> cacheFolder_;
    SessionStats& stats_;
    IClock& clock_;
    std::vector<std::shared_ptr<IChunkSource>> sources_;

    mutable std::mutex mutex_;
    std::deque<std::string> sharedQueue_;
    std::optional<std::deque<std::string>> peerQueue_;
    std::unordered_set<std::string> inFlight_;
    std::unordered_set<std::string> done_;
    std::unordered_map<std::string, int> failures_;
    std::unordered_map<std::string, int> mismatches_;
    std::unordered_map<std::string, std::vector<std::uint8_t>> memory_;
    // Stopped and replaced at every change of the work that a waiting worker may take up.
    std::stop_source workChanged_;

    std::atomic<std::int32_t> totalChunks_{0};
    std::atomic<std::int64_t> totalBytes_{0};
    std::atomic<std::int64_t> downloadedBytes_{0};
    std::atomic<std::int64_t> lastProgressLogMs_{0};
    std::atomic<std::int32_t> peerAttempts_{0};
    std::atomic<std::int32_t> peerSuccesses_{0};
    std::shared_ptr<LinkedStopSource> runStop_;
    // A run in progress; the destructor waits for it, since its workers use this object.
    bool running_ = false;
    std::condition_variable runEnded_;
    std::vector<std::jthread> backgroundChecks_;
    bool disposed_ = false;
};

}  // namespace QuendaLauncher
