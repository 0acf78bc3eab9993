/*
 * Fetches the payloads of one container install ahead of the archive writer and hands them over by
 * index. The constructor sorts the files into the writer's order; Start fills a window of pool
 * tasks, and each payload taken frees its place and lets the window move on. Requests with equal
 * keys share one fetch, which tries the local archives, the bundle, the disk cache and then the
 * update sources. Separate locks guard the window, the shared fetches and the count of unfinished
 * tasks. Dispose stops the tasks and waits for them, since they use this object.
 */
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"

namespace QuendaLauncher {

namespace {

// The writer's order: inner paths with "\" separators, lower case, without leading separators.
std::string InnerSortKey(std::string_view innerPath) {
    // "/Models/A.dds" becomes "models\a.dds", so case and separator style do not affect the order.
    std::string key = ToLowerAscii(innerPath);
    std::replace(key.begin(), key.end(), '/', '\\');
    // A path of separators alone has no other character to find; min turns that result into the
    // full length and the key becomes empty.
    key.erase(0, std::min(key.find_first_not_of('\\'), key.size()));
    return key;
}

std::string TrueFalse(bool value) {
    return value ? "True" : "False";
}

// The prefetcher's own gate takes one name: all its network fetches share it.
constexpr std::string_view GateName = "payloads";

}  // namespace

void PckPayloadPrefetcher::PendingPayload::SetValue(Payload value) {
    {
        // Value and flag change under one lock, so a waiter that sees done_ also sees the value.
        // The notification follows the unlock, so a woken waiter need not block on the mutex
        // again.
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        done_ = true;
    }
    ready_.notify_all();
}

void PckPayloadPrefetcher::PendingPayload::SetError(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        done_ = true;
    }
    ready_.notify_all();
}

PckPayloadPrefetcher::Payload PckPayloadPrefetcher::PendingPayload::Wait(std::stop_token token) {
    std::unique_lock lock(mutex_);
    // Returns false only when the stop came before the result; a finished payload is handed out
    // even if a stop was requested meanwhile.
    if (!ready_.wait(lock, token, [this] { return done_; })) {
        throw CancelledError();
    }
    if (error_) {
        // The stored error stays in place, so each waiter of a shared fetch receives it.
        std::rethrow_exception(error_);
    }
    // Copies the pointer, not the bytes: several requests may hold the same payload.
    return value_;
}

// Requests share a fetch only when encryption, container, source path, hash and size all agree.
// Index and inner path are left out, so two inner files kept as one source object are fetched
// once. Case, separators and blanks around the hash are evened out first.
std::string PckPayloadPrefetcher::BuildPayloadCacheKey(const PckPayloadRequest& request) {
    std::string container = request.PckRelativePath;
    std::replace(container.begin(), container.end(), '\\', '/');
    return fmt::format("{}|{}|{}|{}|{}", request.SourceEncrypted ? "encrypted" : "plain",
                       ToLowerAscii(container), ToLowerAscii(CleanObjectPath(request.SourcePath)),
                       ToLowerAscii(Trim(Json::Text(request.File.hash))), request.File.size);
}

PckPayloadPrefetcher::PckPayloadPrefetcher(PckPayloadPrefetcherContext context, const PckRepairPlan& plan,
                                           std::stop_token token, IProgress<PckContainerProgress>* progress)
    : context_(std::move(context)),
      container_(plan.Container),
      progress_(progress),
      cache_(context_.ClientFolder),
      linked_(token) {
    // Kept as raw clock ticks, which ElapsedSeconds turns back into a time point;
    // ResetForUnusableBundle starts it again.
    stopwatchStart_ = context_.Clock.SteadyNow().time_since_epoch().count();

    std::vector<PckInnerFileEntry> files;
    // A rebuild writes the container from nothing and needs each of its files; a repair needs just
    // the planned ones.
    if (plan.RequiresFullRebuild) {
        files.assign(container_.Files().begin(), container_.Files().end());
    } else {
        files = plan.Upserts;
    }
    {
        // Each sort key is made once, not at every comparison.
        std::vector<std::pair<std::string, std::size_t>> order;
        order.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            order.emplace_back(InnerSortKey(files[i].InnerPath()), i);
        }
        // Stable, so files whose keys are equal keep the order in which the plan lists them.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<PckInnerFileEntry> sorted;
        sorted.reserve(files.size());
        for (const auto& [key, i] : order) {
            // Each position occurs once in order, so no entry is moved twice.
            sorted.push_back(std::move(files[i]));
        }
        files = std::move(sorted);
    }

    const std::size_t n = files.size();
    requests_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The index is the position after sorting. It addresses the per-request arrays below and
        // is what the loaders pass back, so requests_ must not be reordered later.
        requests_.push_back(CreatePckPayloadRequest(container_, files[i], static_cast<std::int32_t>(i)));
    }
    // Plain arrays, because atomics cannot be moved as a growing vector would need; the counters
    // start at zero.
    expectedBytes_ = std::make_unique<std::atomic<std::int64_t>[]>(n);
    downloadedBytes_ = std::make_unique<std::atomic<std::int64_t>[]>(n);
    std::unordered_map<std::string, std::int32_t> firstOfKey;
    for (const PckPayloadRequest& request : requests_) {
        const std::string key = BuildPayloadCacheKey(request);
        // The count tells MarkConsumed when the last request of a key has been served.
        const bool first = ++referenceCounts_[key] == 1;
        // emplace leaves an existing entry alone, so a duplicate receives the index of the first
        // request with its key.
        firstOfKey_.push_back(firstOfKey.emplace(key, request.Index).first->second);
        const std::int64_t size = std::max<std::int64_t>(request.File.size, 0);
        keys_.push_back(key);
        firstOccurrence_.push_back(first);
        // A duplicate brings no bytes of its own. Sizes 100, 100 with the same key, and 50 give
        // weights 100, 1 and 50, expected bytes 100, 0 and 50, a payload sum of 150 and two unique
        // payloads. The weight of 1 also covers empty files.
        weights_.push_back(first ? std::max<std::int64_t>(size, 1) : 1);
        expectedBytes_[static_cast<std::size_t>(request.Index)] = first ? size : 0;
        payloadBytes_ += first ? size : 0;
    }
    uniquePayloads_ = static_cast<std::int32_t>(referenceCounts_.size());
    expectedTotal_ = payloadBytes_;
    tasks_.resize(n);
    consumed_.resize(n, false);

    // The path is used just to count the candidate sources; with none the count stays 1, so the
    // parallelism is still worked out for one mirror.
    mirrors_ = std::max<int>(
        1, static_cast<int>(context_.Sources.GetCandidates("ridazar/file/prefetch", false).size()));
    parallel_ = std::clamp(PerMirrorParallelism * mirrors_, 1, MaximumParallelism);
    // Limits the transfers alone. Tasks served from local archives, the bundle or the disk cache
    // take no slot.
    downloadGate_ = std::make_unique<SourceTransferGates>(parallel_);

    if (container_.payloadBundle) {
        const PckPayloadBundle& bundle = *container_.payloadBundle;
        std::unordered_set<std::string> hashes;
        for (const PckInnerFileEntry& file : container_.Files()) {
            hashes.insert(ToLowerAscii(Trim(Json::Text(file.hash))));
        }
        std::int64_t prefetchedCount = 0;
        std::int64_t prefetchedBytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Payloads fetched in advance cost no transfer, so they are taken out of the
            // comparison: of 500 unique payloads with 480 present, the decision sees 20.
            // Duplicates are skipped because they were never counted.
            if (firstOccurrence_[i] &&
                context_.Objects.IsPrefetchedObjectPresent(requests_[i].SourcePath, -1)) {
                ++prefetchedCount;
                prefetchedBytes += expectedBytes_[i];
            }
        }
        auto decision = PckPayloadBundleStore::ShouldUseBundle(
            bundle, static_cast<std::int64_t>(hashes.size()), uniquePayloads_ - prefetchedCount,
            payloadBytes_ - prefetchedBytes, BundleMinimumPayloads);
        std::string bundlePath;
        try {
            bundlePath = CleanObjectPath(Json::Text(bundle.path));
            if (context_.Objects.IsPrefetchedObjectPresent(bundlePath, bundle.size)) {
                // A bundle that is already on disk overrides the decision made from counts and
                // sizes.
                decision = {true, "bundle downloaded in advance"};
            }
        } catch (const InvalidDataError& error) {
            decision = {false, error.what()};  // an unsafe bundle path is never fetched
        }
        Logger::Info(fmt::format("PCK payload bundle for {}: use={} ({})", container_.Path(),
                                 TrueFalse(decision.Use), decision.Reason));
        if (decision.Use) {
            // The larger of the two sums, so that neither the bundle's bytes nor the payloads'
            // exceed the total that the percent is measured against.
            expectedTotal_ = std::max<std::int64_t>(expectedTotal_, bundle.size);
            bundle_ = bundle;
        }
    }

    std::string bundleText = "none";
    if (container_.payloadBundle) {
        const PckPayloadBundle& bundle = *container_.payloadBundle;
        bundleText = fmt::format("{} ({} payloads, {})", Json::Text(bundle.path), bundle.fileCount,
                                 ByteSizeFormatter::Format(bundle.size));
    }
    Logger::Info(
        fmt::format("PCK payload prefetch configured: files={}, uniquePayloads={}, mirrors={}, parallel={}, "
                    "perMirror={}, "
                    "softWindow={}, hardWindow={}, target={}, bundle={}, bundleUsed={}",
                    n, uniquePayloads_, mirrors_, parallel_, PerMirrorParallelism, 2048, HardWindow,
                    ByteSizeFormatter::Format(byteTarget_), bundleText, TrueFalse(bundle_.has_value())));
}

PckPayloadPrefetcher::~PckPayloadPrefetcher() {
    // Waits for the running tasks, which hold this object's address.
    Dispose();
}

// Gives the writer a list in request order that holds no bytes yet; each loader fetches its
// payload when called. The loaders capture this object, so it must outlive the list.
std::vector<RepairedFileInfo> PckPayloadPrefetcher::CreateRepairedFiles() {
    std::vector<RepairedFileInfo> files;
    files.reserve(requests_.size());
    for (const PckPayloadRequest& request : requests_) {
        RepairedFileInfo file;
        file.InnerPath = std::string(request.File.InnerPath());
        file.Size = request.File.size;
        // The index is captured by value, since the loop's reference does not outlive its pass.
        // Both loaders of a file take the same payload, so calling the second one schedules it
        // again.
        file.LoadData = std::make_shared<const RepairedFileInfo::Loader>(
            [this, index = request.Index](std::stop_token token) {
                return GetPayload(index, std::move(token));
            });
        file.LoadEntryData = std::make_shared<const RepairedFileInfo::EntryLoader>(
            [this, index = request.Index](std::stop_token token) {
                return GetEntryData(index, std::move(token));
            });
        files.push_back(std::move(file));
    }
    return files;
}

void PckPayloadPrefetcher::Start() {
    if (requests_.empty()) {
        return;
    }
    {
        std::lock_guard lock(windowMutex_);
        if (started_ || disposed_) {
            return;
        }
        started_ = true;
    }
    // Sent after the lock is released, because Report may take windowMutex_ itself for the
    // throughput log.
    Report(PckPhase::DownloadingPayload, 0, requests_[0].DisplayPath, 0);
    FillWindow();
}

// The caller holds windowMutex_. The number of payloads is bounded by HardWindow; below
// MinimumWindow the bytes are not looked at, so one huge payload does not leave the writer without
// a successor. Between the two the byte budget decides, and the last payload admitted may exceed
// it, as the test comes before its weight is added.
bool PckPayloadPrefetcher::CanScheduleMore() const {
    if (nextIndex_ >= static_cast<std::int32_t>(requests_.size())) {
        return false;
    }
    // The clamp keeps the budget within its bounds whatever RecordWriterWait has made of the
    // target.
    const std::int64_t budget = std::clamp<std::int64_t>(byteTarget_, MinimumByteBudget, MaximumByteBudget);
    if (inWindow_ >= HardWindow) {
        return false;
    }
    if (inWindow_ < MinimumWindow) {
        return true;
    }
    return windowBytes_ < budget;
}

void PckPayloadPrefetcher::FillWindow() {
    std::lock_guard lock(windowMutex_);
    while (CanScheduleMore()) {
        Schedule(nextIndex_);
        // Moves on even when Schedule found the index already scheduled or consumed, as happens
        // when EnsureScheduled came first. If Schedule raises, the index stays.
        ++nextIndex_;
    }
}

// The caller holds windowMutex_, which covers tasks_, consumed_ and both window sums.
void PckPayloadPrefetcher::Schedule(std::int32_t index) {
    const auto i = static_cast<std::size_t>(index);
    if (tasks_[i] || consumed_[i]) {
        return;
    }
    if (disposed_) {
        throw CancelledError();
    }
    auto pending = std::make_shared<PendingPayload>();
    tasks_[i] = pending;
    ++inWindow_;
    windowBytes_ += weights_[i];
    {
        std::lock_guard lock(fetchesMutex_);
        // Counted before the submit, so that a task that ends at once cannot lower the count
        // before it was raised.
        ++outstandingFetches_;
    }
    // The task owns a share of pending, so its result has a place to go even after MarkConsumed
    // has cleared the slot. The token is the prefetcher's own, through which Dispose ends the
    // task.
    context_.FetchPool.Submit([this, index, pending, token = linked_.Token()] {
        try {
            pending->SetValue(DownloadPayload(index, token));
        } catch (...) {
            // Failures and cancellations travel to whoever waits for the payload; none is lost in
            // the pool.
            pending->SetError(std::current_exception());
        }
        // Notified under the lock: once Dispose sees none left, no fetch touches this object.
        std::lock_guard lock(fetchesMutex_);
        if (--outstandingFetches_ == 0) {
            fetchesDone_.notify_all();
        }
    });
}

// Serves a payload that the window has not reached, or that was taken before. It does not ask
// CanScheduleMore, so the window may pass its limits for it; refusing would leave the caller
// waiting for a task that nobody starts.
void PckPayloadPrefetcher::EnsureScheduled(std::int32_t index) {
    std::lock_guard lock(windowMutex_);
    const auto i = static_cast<std::size_t>(index);
    if (!tasks_[i]) {
        // Without this, Schedule would return at once for a payload that was already handed out.
        consumed_[i] = false;
        Schedule(index);
    }
}

namespace {

// The payload's bytes: taken when nothing else holds the payload (no other request shares it,
// and the prefetcher let go of it), else copied.
std::vector<std::uint8_t> TakeBytes(const std::shared_ptr<RawPckPayload>& payload) {
    // A second request with the same key, or a pool task that has not quite ended, may still hold
    // the payload; moving would empty it under them, so the bytes are copied.
    if (payload.use_count() != 1) {
        return payload->Data;
    }
    // Sole owner: every other holder has let go, and their reads come before this.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(payload->Data);
}

}  // namespace

std::vector<std::uint8_t> PckPayloadPrefetcher::GetPayload(std::int32_t index, std::stop_token token) {
    const Payload payload = TakeChecked(index, std::move(token));
    // The size fits 32 bits, because CheckedPckPayload keeps a stream only for files up to that
    // limit.
    if (payload->CheckedStream) {
        return Quenda::Data::Pck::InflateZlibExactly(
            payload->Data, static_cast<std::uint32_t>(requests_[static_cast<std::size_t>(index)].File.size));
    }
    return TakeBytes(payload);
}

Quenda::Data::Pck::PckPendingEntryData PckPayloadPrefetcher::GetEntryData(std::int32_t index,
                                                                          std::stop_token token) {
    const Payload payload = TakeChecked(index, std::move(token));
    // TakeBytes may empty Data but leaves the flags, so they can still be read afterwards.
    Quenda::Data::Pck::PckPendingEntryData entry{TakeBytes(payload), !payload->Incompressible, std::nullopt};
    if (payload->CheckedStream) {
        // Present only for a kept zlib stream, whose own length says nothing about the content's.
        entry.InflatedSize = static_cast<std::uint32_t>(requests_[static_cast<std::size_t>(index)].File.size);
    }
    return entry;
}

// Waits for the payload, frees its place in the window before decoding, and returns checked bytes.
// Decoding of cache and bundle bytes thus happens on the thread that asks, while the pool goes on
// with later payloads.
PckPayloadPrefetcher::Payload PckPayloadPrefetcher::TakeChecked(std::int32_t index, std::stop_token token) {
    if (index < 0 || index >= static_cast<std::int32_t>(requests_.size())) {
        throw ArgumentError(fmt::format("Payload index {} is out of range", index), "index");
    }
    const PckPayloadRequest& request = requests_[static_cast<std::size_t>(index)];
    EnsureScheduled(index);
    // Either the caller's stop or Dispose ends the wait.
    LinkedStopSource linked(token, linked_.Token());
    Pending pending;
    {
        std::lock_guard lock(windowMutex_);
        // Copied under the lock, since MarkConsumed clears the slot; the local share keeps the
        // result alive during the wait.
        pending = tasks_[static_cast<std::size_t>(index)];
    }
    if (!pending) {
        throw InvalidOperationError("PCK payload task was not started: " + request.DisplayPath);
    }
    const auto waitStart = context_.Clock.SteadyNow();
    Payload payload;
    try {
        payload = pending->Wait(linked.Token());
        RecordWriterWait(context_.Clock.SteadyNow() - waitStart);
    } catch (...) {
        // A failed payload gives up its place too, otherwise the window would shrink with each
        // error. Its wait is not recorded.
        MarkConsumed(index);
        FillWindow();
        throw;
    }
    MarkConsumed(index);
    FillWindow();
    pending.reset();  // its hold on the payload would keep the writer from taking the bytes

    // Local archives and downloads deliver checked content or a checked stream; there is nothing
    // left to decode.
    if (payload->AlreadyDecoded) {
        return payload;
    }
    try {
        // The result is a new object, so the undecoded bytes that other requests may share stay as
        // they are.
        return std::make_shared<RawPckPayload>(
            DecodePckPayload(request, payload->Data, context_.ContentKeys));
    } catch (const InvalidDataError& error) {
        if (!payload->FromDiskCache) {
            throw;
        }
        Logger::Warning(fmt::format("PCK payload cache invalid and will be refreshed: {} ({})",
                                    request.DisplayPath, error.what()));
        // Deleted before the new fetch, so that a failed fetch does not leave the bad entry for
        // the next attempt. If the bytes came from the bundle, there may be no such file, which
        // the deletion ignores.
        PckPayloadCache::TryDeleteFile(cache_.GetFilePath(request));
        auto fetched = DownloadPckPayloadRaw(context_.Objects, request, nullptr, {}, token);
        cache_.TryWrite(request, fetched.Stored, token);
        return std::make_shared<RawPckPayload>(CheckedPckPayload(std::move(fetched), request.File.size));
    }
}

void PckPayloadPrefetcher::MarkConsumed(std::int32_t index) {
    const auto i = static_cast<std::size_t>(index);
    {
        std::lock_guard lock(windowMutex_);
        // A second call for the same index must not take its weight off again.
        if (consumed_[i]) {
            return;
        }
        consumed_[i] = true;
        tasks_[i].reset();
        inWindow_ = std::max(inWindow_ - 1, 0);
        windowBytes_ = std::max<std::int64_t>(windowBytes_ - weights_[i], 0);
    }
    const std::string& key = keys_[i];
    // Declared before the lock and so destroyed after it: large buffers are not freed while other
    // tasks wait for keysMutex_.
    Pending released;  // freed outside the lock
    std::lock_guard lock(keysMutex_);
    // With three requests on one key, the first two return here and the third lets go of the
    // shared payload.
    if (++consumedCounts_[key] < referenceCounts_.at(key)) {
        return;
    }
    if (auto weight = memoryWeights_.find(key); weight != memoryWeights_.end()) {
        memoryBytes_ -= weight->second;
        memoryWeights_.erase(weight);
    }
    if (auto fetch = sharedFetches_.find(key); fetch != sharedFetches_.end()) {
        released = std::move(fetch->second);
        sharedFetches_.erase(fetch);
    }
    // Starts the count afresh in case the payload is asked for again.
    consumedCounts_.erase(key);
}

// A wait of 30 ms is ignored, one of 120 ms is counted, and one of 700 ms also raises the byte
// target by one step, since the window ran dry for the writer.
void PckPayloadPrefetcher::RecordWriterWait(std::chrono::steady_clock::duration wait) {
    using namespace std::chrono;
    if (wait < milliseconds(50)) {
        return;
    }
    ++writerWaits_;
    writerWaitNanoseconds_ += duration_cast<nanoseconds>(wait).count();
    if (wait < milliseconds(500)) {
        return;
    }
    std::int64_t current = byteTarget_;
    std::int64_t raised = 0;
    do {
        raised = std::min(current + ByteTargetStep, MaximumByteBudget);
        if (raised == current) {
            return;
        }
    } while (!byteTarget_.compare_exchange_weak(current, raised));
    Logger::Info(fmt::format("PCK payload prefetch window increased: {} after writer waited {:.1f}s",
                             ByteSizeFormatter::Format(raised), duration<double>(wait).count()));
}

PckPayloadPrefetcher::Payload PckPayloadPrefetcher::DownloadPayload(std::int32_t index,
                                                                    std::stop_token token) {
    const auto i = static_cast<std::size_t>(index);
    const std::string& key = keys_[i];
    Pending fetch;
    bool owner = false;
    {
        std::lock_guard lock(keysMutex_);
        auto& shared = sharedFetches_[key];
        // An empty slot means that no task has taken this key yet; the first one in becomes the
        // owner and fetches outside the lock.
        if (!shared) {
            shared = std::make_shared<PendingPayload>();
            owner = true;
        }
        fetch = shared;
    }
    if (owner) {
        // The first request of a key fetches for all of them; the others wait for it.
        try {
            // The owner is by then a running task, so the tasks that wait for it do not depend on
            // a free pool thread.
            fetch->SetValue(DownloadUniquePayload(index, token));
        } catch (...) {
            // Stored instead of thrown, so that the waiting tasks fail as well; the owner meets
            // the same error at the Wait below.
            fetch->SetError(std::current_exception());
        }
    }
    Payload payload = fetch->Wait(token);
    {
        std::lock_guard lock(keysMutex_);
        // Only the first task to insert the key adds its size, so a shared payload counts once in
        // memory.
        if (memoryWeights_.emplace(key, std::max<std::int64_t>(requests_[i].File.size, 1)).second) {
            memoryBytes_ += std::max<std::int64_t>(requests_[i].File.size, 1);
        }
    }
    // Counts requests, duplicates included, so that it can reach the number of files.
    const std::int32_t completed = ++completed_;
    if (bundleOpen_) {
        LogDiagnosticsIfDue(PckPhase::PayloadReady);
    } else {
        Report(PckPhase::PayloadReady, completed, requests_[i].DisplayPath, FetchPercent());
    }
    return payload;
}

// Tries the routes from local to remote and marks the result for TakeChecked: content from local
// archives is already checked, bytes from the bundle or the disk cache still need decoding.
PckPayloadPrefetcher::Payload PckPayloadPrefetcher::DownloadUniquePayload(std::int32_t index,
                                                                          std::stop_token token) {
    const PckPayloadRequest& request = requests_[static_cast<std::size_t>(index)];
    ThrowIfStopRequested(token);
    if (context_.Patches) {
        // The digests the last check recorded spare reading entries that an update changed.
        const std::shared_ptr<const LocalHashCache> recorded = context_.HashCache.Held();
        if (auto local = TryLoadPckPayloadFromLocalSources(*context_.Patches, context_.ClientFolder(),
                                                           request, token, recorded.get())) {
            ++localSources_;
            return std::make_shared<RawPckPayload>(RawPckPayload{std::move(*local), false, true});
        }
    }
    if (bundle_) {
        // A null store means that the bundle proved unusable; the payload then goes on to the disk
        // cache and the sources, as does one that the bundle lacks.
        if (PckPayloadBundleStore* store = BundleStore(token)) {
            if (auto bytes = store->TryGet(Json::Text(request.File.hash), request.File.size, token)) {
                ++bundled_;
                return std::make_shared<RawPckPayload>(RawPckPayload{std::move(*bytes), true, false});
            }
        }
    }
    if (auto cached = cache_.TryRead(request, token)) {
        ++diskCacheHits_;
        diskCacheBytes_ += static_cast<std::int64_t>(cached->Data.size());
        return std::make_shared<RawPckPayload>(std::move(*cached));
    }

    // Taken just for the transfer, after the other routes have missed.
    auto slot = downloadGate_->Acquire(GateName, token);
    // Any request of a key may be the one that fetches it; the bytes count once, under the first.
    const std::int32_t reporter = firstOfKey_[static_cast<std::size_t>(index)];
    // The bytes are counted as they come whether or not anything follows the progress: the summary
    // and the session counters take them from here.
    ProgressCallback<DownloadProgress> onProgress(
        [this, reporter](const DownloadProgress& report) { OnPayloadProgress(reporter, report); });
    auto fetched = DownloadPckPayloadRaw(
        context_.Objects, request, &onProgress,
        [this, &request](const std::string&) {
            Report(PckPhase::WaitingForConnection, completed_, request.DisplayPath, FetchPercent());
        },
        token);
    // Longer request lists are not written to the disk cache. The write must come before
    // CheckedPckPayload, which strips the header that a cache entry needs for decoding.
    if (static_cast<std::int32_t>(requests_.size()) <= DiskCacheRequestLimit) {
        cache_.TryWrite(request, fetched.Stored, token);
    }
    ++networkPayloads_;
    // Given back before the bytes are trimmed, so that the next transfer need not wait for that.
    slot.Release();
    // The fetch checked the bytes: the writer takes them as they are.
    return std::make_shared<RawPckPayload>(CheckedPckPayload(std::move(fetched), request.File.size));
}

void PckPayloadPrefetcher::AddDownloaded(std::int64_t bytes) {
    // ResetForUnusableBundle sets this sum back to zero, while the session counter keeps the
    // bytes.
    downloaded_ += bytes;
    if (SessionStats* stats = context_.Stats) {
        stats->AddCdnBytes(bytes);
    }
}

void PckPayloadPrefetcher::OnPayloadProgress(std::int32_t index, const DownloadProgress& report) {
    const auto i = static_cast<std::size_t>(index);
    if (report.TotalBytes > 0) {
        const std::int64_t before = expectedBytes_[i].exchange(report.TotalBytes);
        // Adds the difference alone: with 1000 expected and 400 reported, the total falls by 600,
        // and later reports of 400 change nothing.
        expectedTotal_ += report.TotalBytes - before;
    }
    const std::int64_t received = std::max<std::int64_t>(report.BytesDownloaded, 0);
    const std::int64_t before = downloadedBytes_[i].exchange(received);
    // Reports carry running sums: 300 and then 700 add 300 and 400. A retry that starts again at 0
    // adds nothing at first but lowers the stored value, so bytes transferred twice are counted
    // twice.
    if (received > before) {
        AddDownloaded(received - before);
    }
    Report(PckPhase::DownloadingPayload, completed_, requests_[i].DisplayPath, FetchPercent());
}

PckPayloadBundleStore* PckPayloadPrefetcher::BundleStore(std::stop_token token) {
    // Held while the bundle is downloaded and opened, so one task does the work and the others
    // wait here for its outcome. A null outcome is remembered too; if Create raises, the next
    // caller tries again.
    std::lock_guard lock(bundleMutex_);
    if (bundleCreated_) {
        return bundleStore_.get();
    }
    const PckPayloadBundle& bundle = *bundle_;
    const std::string bundlePath = CleanObjectPath(Json::Text(bundle.path));
    ProgressCallback<DownloadProgress> onProgress(
        [this](const DownloadProgress& report) { OnBundleProgress(report); });
    auto download = [&](const std::string&, const std::filesystem::path& target, std::stop_token stop) {
        // A bundle fetched in advance is moved into place, and the download is skipped.
        if (context_.Objects.TryMovePrefetchedObject(bundlePath, target, bundle.size)) {
            return;
        }
        context_.Objects.DownloadObjectFromSources(bundlePath, target, bundle.size, &onProgress, stop);
    };
    auto stage = [this](std::string_view phase, std::int64_t done, std::int64_t total) {
        std::lock_guard progressLock(bundleProgressMutex_);
        // From here on late download reports are dropped, so they cannot overwrite the display of
        // a later stage.
        bundleProgressDone_ = true;
        if (progress_ == nullptr) {
            return;
        }
        PckContainerProgress report;
        report.Phase = std::string(phase);
        report.Done = static_cast<std::int32_t>(done);
        report.Total = static_cast<std::int32_t>(total);
        // The overall percent stands at the end of the fetch share while StagePercent moves: 30 of
        // 120 gives 25.
        report.Percent = FetchPercentShare;
        report.StagePercent = total > 0 ? static_cast<std::int32_t>(done * 100 / total) : 0;
        progress_->Report(report);
    };
    // The store's bundle file is kept: its work folder is the payload cache, deleted with it.
    bundleStore_ = PckPayloadBundleStore::Create(bundle, cache_.GetDirectory(container_.Path()), download,
                                                 token, stage, true);
    bundleCreated_ = true;
    if (bundleStore_) {
        bundleOpen_ = true;
    } else {
        ResetForUnusableBundle();
    }
    return bundleStore_.get();
}

void PckPayloadPrefetcher::ResetForUnusableBundle() {
    // Per-payload progress starts afresh: what the bundle download counted is no longer ahead.
    std::lock_guard lock(bundleProgressMutex_);
    // Set under the lock before the sums are cleared, so that a late bundle report cannot add its
    // bytes afterwards.
    bundleProgressDone_ = true;
    downloaded_ = 0;
    expectedTotal_ = payloadBytes_;
    stopwatchStart_ = context_.Clock.SteadyNow().time_since_epoch().count();
}

void PckPayloadPrefetcher::OnBundleProgress(const DownloadProgress& report) {
    // Segmented downloads report from several threads.
    std::lock_guard lock(bundleProgressMutex_);
    if (bundleProgressDone_) {
        return;
    }
    // The manifest's size takes precedence; the reported one serves only when the manifest has
    // none.
    const std::int64_t total = bundle_->size > 0 ? bundle_->size : report.TotalBytes;
    const bool known = total > 0;
    std::int64_t received = std::max<std::int64_t>(report.BytesDownloaded, 0);
    if (known) {
        received = std::min(received, total);
    }
    // Reports can overtake each other: after 500, one of 450 is dropped and one of 700 adds 200. A
    // download that starts over adds nothing until it passes the old mark.
    if (received < bundleLastReceived_) {
        return;
    }
    AddDownloaded(received - bundleLastReceived_);
    bundleLastReceived_ = received;
    const std::int32_t percent = known ? static_cast<std::int32_t>(received * 100 / total) : 0;
    const std::string detail =
        known ? ByteSizeFormatter::Format(received) + " / " + ByteSizeFormatter::Format(total)
              : ByteSizeFormatter::Format(received);
    // Half of the bundle stands for half of the fetch share. The total of -1 stops Report from
    // falling back to the payload sum when the size is unknown. The lock is still held here, and
    // Report may take windowMutex_, so the two must not be taken in the reverse order.
    Report(PckPhase::DownloadingBundle, completed_, detail, percent * FetchPercentShare / 100,
           known ? std::optional<std::int64_t>(total) : std::optional<std::int64_t>(-1),
           known ? std::optional<std::int32_t>(percent) : std::nullopt);
}

double PckPayloadPrefetcher::ElapsedSeconds() const {
    const auto start =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopwatchStart_));
    return std::max(0.0, std::chrono::duration<double>(context_.Clock.SteadyNow() - start).count());
}

std::int32_t PckPayloadPrefetcher::FetchPercent() const {
    const auto n = static_cast<std::int32_t>(requests_.size());
    if (n == 0) {
        return FetchPercentShare;
    }
    // The divisor is at least 1, which covers a container of empty files.
    const double bytes = std::clamp(
        static_cast<double>(downloaded_) / static_cast<double>(std::max<std::int64_t>(expectedTotal_, 1)),
        0.0, 1.0);
    const double items = static_cast<double>(std::min<std::int32_t>(completed_, n)) / n;
    // The larger share wins. With 10 of 40 payloads found locally and nothing downloaded, the
    // items give a quarter where the bytes would show no progress.
    return UpdateProgressTexts::InterpolatePercent(0, FetchPercentShare, std::max(bytes, items));
}

void PckPayloadPrefetcher::Report(std::string_view phase, std::int32_t done, const std::string& detail,
                                  std::int32_t percent, std::optional<std::int64_t> totalBytes,
                                  std::optional<std::int32_t> stagePercent) {
    if (progress_ != nullptr) {
        const auto n = static_cast<std::int32_t>(requests_.size());
        const std::int64_t transferred = std::max<std::int64_t>(downloaded_, 0);
        // No argument means the payload sum, a value of 0 or less means unknown; the remainder
        // then becomes -1 and no remaining time is given.
        const std::int64_t total = totalBytes.value_or(expectedTotal_);
        const std::int64_t remaining = total > 0 ? std::max<std::int64_t>(total - transferred, 0) : -1;
        const double elapsed = ElapsedSeconds();
        const double rate = elapsed > 0 ? static_cast<double>(transferred) / elapsed : 0;
        PckContainerProgress report;
        report.Phase = std::string(phase);
        report.Done = std::clamp(done, 0, n);
        report.Total = n;
        report.Detail = detail;
        report.Percent = percent;
        report.Speed = UpdateProgressTexts::FormatSpeed(rate);
        report.SpeedBytesPerSecond = rate;
        // With 300 bytes transferred, 600 left and 100 bytes a second on average, the text stands
        // for 6 seconds.
        if (transferred > 0 && remaining > 0 && rate > 0) {
            report.EtaText =
                UpdateProgressTexts::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(static_cast<double>(remaining) / rate)));
        }
        report.BytesRemaining = remaining;
        report.BytesTransferred = transferred;
        report.TotalBytes = total > 0 ? total : -1;
        report.StagePercent = stagePercent;
        progress_->Report(report);
    }
    // Runs without a progress receiver too, so the log does not depend on a view. It may lock
    // windowMutex_, which callers of Report must not hold.
    LogDiagnosticsIfDue(phase);
}

void PckPayloadPrefetcher::LogDiagnosticsIfDue(std::string_view phase) {
    const auto second = static_cast<std::int64_t>(ElapsedSeconds());
    std::int64_t last = lastDiagnosticsSecond_;
    // At most one line in five seconds: after one at second 12 the next comes at 17 or later. The
    // exchange lets one of several reporting threads win, and the others return.
    if (second < 5 || second - last < 5 || !lastDiagnosticsSecond_.compare_exchange_strong(last, second)) {
        return;
    }
    std::int32_t inWindow = 0;
    std::int64_t windowBytes = 0;
    std::int32_t next = 0;
    {
        // Copied under the lock and logged after it, so that the log does not hold up scheduling.
        std::lock_guard lock(windowMutex_);
        inWindow = inWindow_;
        windowBytes = windowBytes_;
        next = nextIndex_;
    }
    const double elapsed = ElapsedSeconds();
    const double rate = elapsed > 0 ? static_cast<double>(downloaded_) / elapsed : 0;
    const std::int32_t waits = writerWaits_;
    // Nanoseconds to milliseconds: 300,000,000 over 3 waits gives 100.
    const double averageWait = waits > 0 ? static_cast<double>(writerWaitNanoseconds_) / waits / 1e6 : 0;
    Logger::Info(fmt::format(
        "PCK install throughput: phase={}, completed={}/{}, started={}, inWindow={}, ready={}, scheduled={}, "
        "target={}, downloaded={}, speed={}/s, cacheHits={}, bundled={}, localSources={}, "
        "networkPayloads={}, "
        "writerWaits={}, avgWriterWait={:.0f}ms",
        phase, completed_.load(), requests_.size(), next, inWindow, ByteSizeFormatter::Format(memoryBytes_),
        ByteSizeFormatter::Format(windowBytes), ByteSizeFormatter::Format(byteTarget_),
        ByteSizeFormatter::Format(downloaded_), ByteSizeFormatter::Format(static_cast<std::int64_t>(rate)),
        diskCacheHits_.load(), bundled_.load(), localSources_.load(), networkPayloads_.load(), waits,
        averageWait));
}

// The atomics are read one after another and may belong to slightly different moments; the two
// window values are read together and match.
PckPayloadPrefetcher::Counters PckPayloadPrefetcher::Snapshot() const {
    Counters counters;
    counters.Completed = completed_;
    counters.Bundled = bundled_;
    counters.LocalSources = localSources_;
    counters.DiskCacheHits = diskCacheHits_;
    counters.DiskCacheBytes = diskCacheBytes_;
    counters.NetworkPayloads = networkPayloads_;
    counters.Downloaded = downloaded_;
    counters.MemoryBytes = memoryBytes_;
    std::lock_guard lock(windowMutex_);
    counters.InWindow = inWindow_;
    counters.WindowBytes = windowBytes_;
    return counters;
}

void PckPayloadPrefetcher::Dispose() {
    // Set first, so that Schedule refuses new tasks. A later call returns here without waiting for
    // the first to finish.
    if (disposed_.exchange(true)) {
        return;
    }
    bool started = false;
    {
        std::lock_guard lock(windowMutex_);
        started = started_;
    }
    if (started && !requests_.empty()) {
        Logger::Info(fmt::format(
            "PCK payload prefetch summary: completed={}/{}, bundled={}, localSources={}, diskCacheHits={} "
            "({}), "
            "networkPayloads={}, downloaded={}",
            completed_.load(), requests_.size(), bundled_.load(), localSources_.load(), diskCacheHits_.load(),
            ByteSizeFormatter::Format(diskCacheBytes_), networkPayloads_.load(),
            ByteSizeFormatter::Format(std::max<std::int64_t>(downloaded_, 0))));
    }
    // Requested before the wait, which would otherwise last until the queued downloads were
    // complete.
    linked_.RequestStop();
    {
        // The pool runs the queued fetches in turn; each ends at the stop at once.
        std::unique_lock lock(fetchesMutex_);
        fetchesDone_.wait(lock, [this] { return outstandingFetches_ == 0; });
    }
    {
        std::lock_guard lock(bundleMutex_);
        if (bundleStore_) {
            // Comes after the wait, because running fetches read from the store.
            bundleStore_->Dispose();
        }
    }
    std::lock_guard lock(keysMutex_);
    // Lets go of payloads that no request took; a payload already handed out lives on with its
    // holder.
    sharedFetches_.clear();
    memoryWeights_.clear();
    consumedCounts_.clear();
}

}  // namespace QuendaLauncher
