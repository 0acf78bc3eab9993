#pragma once
// Fetches the inner files of one container install ahead of the archive writer: in the writer's
// order, inside a window bounded by payload count and bytes, every distinct payload once however
// many inner files share it, from the local archives, the container's payload bundle, the disk
// cache or the update sources. Fetched payloads stay in memory until the writer has taken every
// request that shares them. One prefetcher serves one install and is disposed when it ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Services/Update/Common/HashCacheHolder.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerRecords.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadFetch.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IPckPatchService;
class PckPayloadBundleStore;
class SessionStats;
class ThreadPool;
class UpdateSources;

// What the payload fetches of a container install use of the engine.
struct PckPayloadPrefetcherContext {
    UpdateSources& Sources;
    ObjectDownloads& Objects;
    IClock& Clock;
    // Runs the fetches; engines of one process share one, since making its many threads is costly.
    ThreadPool& FetchPool;
    // The hash cache of the last check, whose digests spare reading entries an update changed.
    const HashCacheHolder& HashCache;
    std::function<std::filesystem::path()> ClientFolder;
    Quenda::Data::Pck::PckContentKeyProvider ContentKeys;
    // Looks payloads up in the local archives; none: they are not looked for there.
    std::shared_ptr<IPckPatchService> Patches;
    // The launcher's traffic figures, which the bytes received add to; none counts nothing.
    SessionStats* Stats = nullptr;
};

class PckPayloadPrefetcher {
public:
    static constexpr int PerMirrorParallelism = 64;
    static constexpr int MaximumParallelism = 96;
    static constexpr std::int32_t MinimumWindow = 96;
    static constexpr std::int32_t HardWindow = 32768;
    static constexpr std::int64_t MinimumByteBudget = 32LL << 20;
    static constexpr std::int64_t MaximumByteBudget = 512LL << 20;
    static constexpr std::int64_t ByteTargetStep = 32LL << 20;
    // Where the byte target starts. A window of this size keeps a writer on a fast link busy;
    // a writer that still waits raises the target step by step up to the maximum.
    static constexpr std::int64_t InitialByteTarget = 128LL << 20;
    static constexpr std::int32_t FetchPercentShare = 65;
    static constexpr std::int32_t DiskCacheRequestLimit = 10000;
    static constexpr std::int64_t BundleMinimumPayloads = 32;

    // Counters of the routes payloads took, for the logs and for callers that check them.
    struct Counters {
        std::int32_t Completed = 0;
        std::int32_t Bundled = 0;
        std::int32_t LocalSources = 0;
        std::int32_t DiskCacheHits = 0;
        std::int64_t DiskCacheBytes = 0;
        std::int32_t NetworkPayloads = 0;
        std::int64_t Downloaded = 0;
        std::int64_t MemoryBytes = 0;
        std::int32_t InWindow = 0;
        std::int64_t WindowBytes = 0;
    };

    // Files: the container's whole list for a full rebuild, else the plan's upserts. Raises when an
    // inner file's object path is unsafe, before anything is fetched. The bytes received count into
    // the context's traffic figures. The fetches run on the context's fetch pool.
    PckPayloadPrefetcher(PckPayloadPrefetcherContext context, const PckRepairPlan& plan,
                         std::stop_token token, IProgress<PckContainerProgress>* progress);
    ~PckPayloadPrefetcher();
    PckPayloadPrefetcher(const PckPayloadPrefetcher&) = delete;
    PckPayloadPrefetcher& operator=(const PckPayloadPrefetcher&) = delete;

    // One record per request in request order, whose loader takes the payload from here.
    std::vector<RepairedFileInfo> CreateRepairedFiles();
    // Fills the window; later calls do nothing.
    void Start();
    // The checked content of request index; waits for its fetch (scheduling it at once when the
    // window has not reached it). A fetch failure, or a cancellation of either token, raises.
    std::vector<std::uint8_t> GetPayload(std::int32_t index, std::stop_token token);
    // The same payload in the form the archive writer stores: its checked zlib stream when the
    // source sent one shorter than the content, else the content.
    Quenda::Data::Pck::PckPendingEntryData GetEntryData(std::int32_t index, std::stop_token token);
    // Cancels outstanding fetches, logs the summary and frees the payloads; later calls do nothing.
    void Dispose();

    const std::vector<PckPayloadRequest>& Requests() const { return requests_; }
    std::int32_t UniquePayloads() const { return uniquePayloads_; }
    int Parallelism() const { return parallel_; }
    bool UsesBundle() const { return bundle_.has_value(); }
    Counters Snapshot() const;

    // "<plain|encrypted>|<container>|<source path>|<hash>|<size>", lower case: requests with the
    // same key share one fetch.
    static std::string BuildPayloadCacheKey(const PckPayloadRequest& request);

private:
    // Not const: the last request of a payload takes its bytes instead of copying them.
    using Payload = std::shared_ptr<RawPckPayload>;

    // The outcome of one fetch that several threads may wait for, each with its own token.
    class PendingPayload {
    public:
        void SetValue(Payload value);
        void SetError(std::exception_ptr error);
        Payload Wait(std::stop_token token);

    private:
        std::mutex mutex_;
        std::condition_variable_any ready_;
        bool done_ = false;
        Payload value_;
        std::exception_ptr error_;
    };
    using Pending = std::shared_ptr<PendingPayload>;

    // The payload of request index once fetched and checked (decoded here when its route did not).
    Payload TakeChecked(std::int32_t index, std::stop_token token);

    bool CanScheduleMore() const;
    void FillWindow();
    void Schedule(std::int32_t index);
    void EnsureScheduled(std::int32_t index);
    void MarkConsumed(std::int32_t index);
    void RecordWriterWait(std::chrono::steady_clock::duration wait);

    Payload DownloadPayload(std::int32_t index, std::stop_token token);
    Payload DownloadUniquePayload(std::int32_t index, std::stop_token token);
    PckPayloadBundleStore* BundleStore(std::stop_token token);
    void ResetForUnusableBundle();
    void OnPayloadProgress(std::int32_t index, const DownloadProgress& report);
    void OnBundleProgress(const DownloadProgress& report);

    void Report(std::string_view phase, std::int32_t done, const std::string& detail, std::int32_t percent,
                std::optional<std::int64_t> totalBytes = std::nullopt,
                std::optional<std::int32_t> stagePercent = std::nullopt);
    std::int32_t FetchPercent() const;
    double ElapsedSeconds() const;
    void LogDiagnosticsIfDue(std::string_view phase);
    void AddDownloaded(std::int64_t bytes);

    PckPayloadPrefetcherContext context_;
    PckContainerEntry container_;
    IProgress<PckContainerProgress>* progress_;
    PckPayloadCache cache_;
    LinkedStopSource linked_;

    std::vector<PckPayloadRequest> requests_;
    std::vector<std::string> keys_;
    std::vector<bool> firstOccurrence_;
    // Per request: the first request with its key, under whose index its fetch reports progress
    // whichever request of the key fetches it.
    std::vector<std::int32_t> firstOfKey_;
    std::vector<std::int64_t> weights_;
    // Per request: expected and received bytes of its own network fetch, written by its fetch
    // thread and read by every report.
    std::unique_ptr<std::atomic<std::int64_t>[]> expectedBytes_;
    std::unique_ptr<std::atomic<std::int64_t>[]> downloadedBytes_;
    std::unordered_map<std::string, std::int32_t> referenceCounts_;  // built once, read-only after
    std::int32_t uniquePayloads_ = 0;
    std::int64_t payloadBytes_ = 0;
    int mirrors_ = 1;
    int parallel_ = 1;
    std::unique_ptr<SourceTransferGates> downloadGate_;  // one gate of `parallel_` slots

    // Guards the window: tasks, consumed flags, next index, in-window count and bytes, started.
    mutable std::mutex windowMutex_;
    std::vector<Pending> tasks_;
    std::vector<bool> consumed_;
    std::int32_t nextIndex_ = 0;
    std::int32_t inWindow_ = 0;
    std::int64_t windowBytes_ = 0;
    bool started_ = false;

    // Guards the maps keyed by payload key.
    std::mutex keysMutex_;
    std::unordered_map<std::string, Pending> sharedFetches_;
    std::unordered_map<std::string, std::int64_t> memoryWeights_;
    std::unordered_map<std::string, std::int32_t> consumedCounts_;

    std::atomic<std::int64_t> byteTarget_{InitialByteTarget};
    std::atomic<std::int64_t> expectedTotal_{0};
    std::atomic<std::int64_t> downloaded_{0};
    std::atomic<std::int64_t> memoryBytes_{0};
    std::atomic<std::int32_t> completed_{0};
    std::atomic<std::int32_t> bundled_{0};
    std::atomic<std::int32_t> localSources_{0};
    std::atomic<std::int32_t> diskCacheHits_{0};
    std::atomic<std::int64_t> diskCacheBytes_{0};
    std::atomic<std::int32_t> networkPayloads_{0};
    std::atomic<std::int32_t> writerWaits_{0};
    std::atomic<std::int64_t> writerWaitNanoseconds_{0};
    std::atomic<std::int64_t> lastDiagnosticsSecond_{0};
    std::atomic<std::int64_t> stopwatchStart_{0};  // steady ticks; restarted for an unusable bundle

    // The bundle when used: created lazily by the first fetch that needs it.
    std::optional<PckPayloadBundle> bundle_;
    std::mutex bundleMutex_;  // guards the store's creation
    bool bundleCreated_ = false;
    std::unique_ptr<PckPayloadBundleStore> bundleStore_;
    std::atomic<bool> bundleOpen_{false};
    std::mutex bundleProgressMutex_;  // guards the bundle progress below
    bool bundleProgressDone_ = false;
    std::int64_t bundleLastReceived_ = 0;

    std::atomic<bool> disposed_{false};
    // Fetches queued or running on the fetch pool; Dispose waits until none is left, since
    // each uses everything above.
    std::mutex fetchesMutex_;
    std::condition_variable fetchesDone_;
    std::int32_t outstandingFetches_ = 0;
};

}  // namespace QuendaLauncher
