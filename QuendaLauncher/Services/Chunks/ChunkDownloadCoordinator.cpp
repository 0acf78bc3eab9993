#include "QuendaLauncher/Services/Chunks/ChunkDownloadCoordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

using Milliseconds = std::chrono::milliseconds;

std::string_view AsText(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Failures are counted per source and chunk.
std::string FailureKey(const std::string& sourceName, const std::string& hash) {
    return sourceName + ":" + hash;
}

// A hash becomes a cache path and a URL: nothing else than a SHA-256 text may get there. A
// repeated hash would keep the done count below the total, so the run could never end as a
// success.
void CheckHashes(const std::vector<std::string>& hashes) {
    std::unordered_set<std::string_view> seen;
    for (const auto& hash : hashes) {
        if (!ChunkHash::IsValid(hash)) {
            throw ArgumentError("Invalid chunk hash: '" + BoundForMessage(hash, 80) + "'", "hashes");
        }
        if (!seen.insert(hash).second) {
            throw ArgumentError("Repeated chunk hash: '" + hash + "'", "hashes");
        }
    }
}

}  // namespace

// One download run: its token, sink, workers and the number of workers alive per source.
struct ChunkDownloadCoordinator::Run {
    std::stop_token Token;
    IProgress<ChunkSourceProgress>* Progress = nullptr;
    std::int32_t Total = 0;
    std::vector<std::thread> Workers;
    // The sources' names, read once: the take of work compares them under the lock.
    std::vector<std::string> Names;
    std::unique_ptr<std::atomic<int>[]> LiveWorkers;
    std::mutex FailureMutex;
    std::exception_ptr Failure;
    LinkedStopSource* Stop = nullptr;

    // Workers still running when the run ends early (a worker thread that could not start)
    // are stopped and joined, never left to use a run that is gone.
    ~Run() {
        if (Workers.empty()) {
            return;
        }
        Stop->RequestStop();
        for (auto& worker : Workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }
};

ChunkDownloadCoordinator::ChunkDownloadCoordinator(std::int32_t maxParallelDownloads, std::int32_t chunkSize,
                                                   std::optional<std::filesystem::path> diskCacheFolder,
                                                   SessionStats& stats, IClock& clock)
    : maxParallel_(maxParallelDownloads),
      chunkSize_(chunkSize),
      cacheFolder_(std::move(diskCacheFolder)),
      stats_(stats),
      clock_(clock) {
    if (cacheFolder_ && cacheFolder_->empty()) {
        cacheFolder_.reset();
    }
}

ChunkDownloadCoordinator::~ChunkDownloadCoordinator() {
    Dispose();
    // A run on another thread stops at its workers' next turn; its workers and its own end
    // still use this object.
    std::unique_lock lock(mutex_);
    runEnded_.wait(lock, [this] { return !running_; });
}

void ChunkDownloadCoordinator::AddSource(std::shared_ptr<IChunkSource> source) {
    Logger::Info("Added chunk source: " + source->Name() + " (" +
                 std::string(SourceTypeName(source->SourceType())) + ")");
    sources_.push_back(std::move(source));
}

void ChunkDownloadCoordinator::InitializeSources(std::stop_token token) {
    Logger::Info(fmt::format("Initializing {} chunk sources...", sources_.size()));
    std::vector<char> results(sources_.size(), 0);
    std::vector<std::exception_ptr> failures(sources_.size());
    // Declared after what the checks write, so that they are joined first on every way out.
    std::vector<std::jthread> checks;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto source = sources_[i];
        if (source->SourceType() == SourceType::P2P) {
            // Nobody waits for this check, so its failure ends here; disposal stops it.
            backgroundChecks_.emplace_back([source, token](std::stop_token disposal) {
                try {
                    LinkedStopSource stop(token, disposal);
                    const bool available = source->CheckAvailability(stop.Token());
                    Logger::Info(std::string("P2P source ready: available=") +
                                 (available ? "True" : "False"));
                } catch (const std::exception& failure) {
                    Logger::Debug(std::string("P2P source check failed: ") + failure.what());
                }
            });
            continue;
        }
        checks.emplace_back([source, token, &results, &failures, i] {
            try {
                results[i] = source->CheckAvailability(token) ? 1 : 0;
                Logger::Debug(fmt::format("Source {}: available={}, latency={}ms", source->Name(),
                                          results[i] != 0 ? "True" : "False", source->AverageLatencyMs()));
            } catch (...) {
                failures[i] = std::current_exception();
            }
        });
    }
    checks.clear();
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    const auto available = std::count(results.begin(), results.end(), 1);
    Logger::Info(
        fmt::format("Available sources: {}/{} (P2P initializing in background)", available, sources_.size()));
}

std::int32_t ChunkDownloadCoordinator::DoneCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(done_.size());
}

int ChunkDownloadCoordinator::FailureCount(const std::string& key) {
    std::lock_guard lock(mutex_);
    return failures_[key];
}

int ChunkDownloadCoordinator::AddFailure(const std::string& key) {
    std::lock_guard lock(mutex_);
    return ++failures_[key];
}

std::filesystem::path ChunkDownloadCoordinator::CachePath(const std::string& hash) const {
    return *cacheFolder_ / ChunkHash::RelativePath(ToLowerAscii(hash));
}

void ChunkDownloadCoordinator::WriteToDiskCache(const std::string& hash,
                                                const std::vector<std::uint8_t>& data) {
    if (!cacheFolder_) {
        std::lock_guard lock(mutex_);
        memory_[hash] = data;
        return;
    }
    const auto path = CachePath(hash);
    auto temporary = path;
    temporary += ".tmp";
    try {
        Platform::CreateDirectories(path.parent_path());
        Platform::WriteNewFile(temporary, AsText(data), false);
        Platform::ReplaceFile(temporary, path);
    } catch (const std::exception& failure) {
        Logger::Warning(
            fmt::format("Failed to cache chunk {}... to disk: {}", ChunkHash::Short(hash), failure.what()));
        try {
            Platform::RemoveFile(temporary);
        } catch (const std::exception&) {
        }
        // The verified bytes stay where the caller looks first, so the chunk is not lost.
        std::lock_guard lock(mutex_);
        memory_[hash] = data;
    }
}

std::optional<std::vector<std::uint8_t>> ChunkDownloadCoordinator::ReadFromDiskCache(
    const std::string& hash) {
    if (!cacheFolder_ || !ChunkHash::IsValid(hash)) {
        return std::nullopt;
    }
    const auto path = CachePath(hash);
    std::vector<std::uint8_t> data;
    try {
        if (!Platform::FileSize(path)) {
            return std::nullopt;
        }
        const std::string bytes = Platform::ReadFile(path, ChunkHash::MaxChunkBytes);
        data.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& failure) {
        Logger::Warning(fmt::format("Failed to read chunk {}... from disk cache: {}", ChunkHash::Short(hash),
                                    failure.what()));
        return std::nullopt;
    }
    if (!ChunkHash::Matches(hash, data)) {
        // A damaged or altered cache file must never reach the caller: it goes, and the chunk
        // is downloaded again.
        Logger::Warning(
            fmt::format("Cached chunk {}... does not match its hash, deleting it", ChunkHash::Short(hash)));
        try {
            Platform::RemoveFile(path);
        } catch (const std::exception& failure) {
            Logger::Warning(fmt::format("Failed to delete cached chunk {}...: {}", ChunkHash::Short(hash),
                                        failure.what()));
        }
        return std::nullopt;
    }
    return data;
}

std::optional<std::vector<std::uint8_t>> ChunkDownloadCoordinator::FindInMemory(
    const std::string& hash) const {
    std::lock_guard lock(mutex_);
    const auto found = memory_.find(hash);
    if (found == memory_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void ChunkDownloadCoordinator::LogDownloadProgressIfDue(Run& run, const std::string& sourceName,
                                                        std::int64_t downloaded) {
    const std::int64_t now =
        std::chrono::duration_cast<Milliseconds>(clock_.SteadyNow().time_since_epoch()).count();
    std::int64_t previous = lastProgressLogMs_.load();
    if (previous != 0 && now - previous < ProgressLogInterval.count()) {
        return;
    }
    if (!lastProgressLogMs_.compare_exchange_strong(previous, now == 0 ? 1 : now)) {
        return;
    }
    Logger::Info(fmt::format(
        "Chunk download progress: {}/{} chunks, {}/{}, source={}, cdn={} MB, p2p={} MB, cached={}",
        DoneCount(), run.Total, ByteSizeFormatter::Format(downloaded),
        ByteSizeFormatter::Format(totalBytes_.load()), sourceName,
        stats_.CdnDownloadedBytes.load() / 1'048'576, stats_.P2PDownloadedBytes.load() / 1'048'576,
        stats_.CachedChunks.load()));
}

std::vector<std::size_t> ChunkDownloadCoordinator::AvailableCdnSources() const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i]->SourceType() != SourceType::P2P && sources_[i]->IsAvailable()) {
            found.push_back(i);
        }
    }
    return found;
}

int ChunkDownloadCoordinator::CountPermanentlyFailed(const std::vector<std::string>& hashes) {
    const auto cdn = AvailableCdnSources();
    int permanent = 0;
    for (const auto& hash : hashes) {
        {
            std::lock_guard lock(mutex_);
            if (done_.contains(hash)) {
                continue;
            }
        }
        const bool exhausted = std::none_of(cdn.begin(), cdn.end(), [&](std::size_t i) {
            return FailureCount(FailureKey(sources_[i]->Name(), hash)) < MaxFailuresPerSource;
        });
        permanent += exhausted ? 1 : 0;
    }
    return permanent;
}

bool ChunkDownloadCoordinator::ExhaustedOnAllSourcesLocked(Run& run, const std::string& hash) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const auto& source = *sources_[i];
        if (source.SourceType() == SourceType::P2P || !source.IsAvailable()) {
            continue;
        }
        const std::string& name = run.Names[i];
        // A source disabled for wrong content, or with no worker left in this run, will not
        // try the chunk again: waiting for it would keep the asking worker in a loop.
        const auto mismatches = mismatches_.find(name);
        if (mismatches != mismatches_.end() && mismatches->second >= MismatchLimit) {
            continue;
        }
        if (run.LiveWorkers[i].load() <= 0) {
            continue;
        }
        const auto failures = failures_.find(FailureKey(name, hash));
        if (failures == failures_.end() || failures->second < MaxFailuresPerSource) {
            return false;
        }
    }
    return true;
}

std::vector<int> ChunkDownloadCoordinator::ShareWorkers(int budget, const std::vector<std::int64_t>& speeds) {
    std::vector<double> weights;
    double sum = 0;
    for (auto speed : speeds) {
        weights.push_back(static_cast<double>(std::max<std::int64_t>(speed, 1)));
        sum += weights.back();
    }
    std::vector<std::size_t> order(speeds.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    std::vector<int> shares(speeds.size(), 0);
    int assigned = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        // Halves round to even, the default rounding mode.
        int share = k + 1 == order.size()
                        ? budget - assigned
                        : static_cast<int>(std::nearbyint(weights[order[k]] / sum * budget));
        share = std::max(share, 1);
        assigned += share;
        shares[order[k]] = share;
    }
    return shares;
}

void ChunkDownloadCoordinator::StartWorkers(Run& run, std::size_t sourceIndex, int count) {
    for (int i = 0; i < count; ++i) {
        run.LiveWorkers[sourceIndex].fetch_add(1);
        run.Workers.emplace_back([this, &run, sourceIndex] {
            try {
                DownloadWorker(run, sourceIndex);
            } catch (...) {
                std::lock_guard lock(run.FailureMutex);
                if (!run.Failure) {
                    run.Failure = std::current_exception();
                }
                // The run ends with this failure; the other workers need not wait it out.
                run.Stop->RequestStop();
            }
            run.LiveWorkers[sourceIndex].fetch_sub(1);
            // A source without workers no longer keeps a chunk waiting for it.
            std::lock_guard lock(mutex_);
            NotifyWorkChangedLocked();
        });
    }
}

void ChunkDownloadCoordinator::JoinWorkers(Run& run) {
    for (auto& worker : run.Workers) {
        worker.join();
    }
    run.Workers.clear();
}

void ChunkDownloadCoordinator::StartRun(Run& run, LinkedStopSource& stop,
                                        IProgress<ChunkSourceProgress>* progress, std::int32_t total) {
    run.Token = stop.Token();
    run.Progress = progress;
    run.Stop = &stop;
    run.Total = total;
    run.LiveWorkers = std::make_unique<std::atomic<int>[]>(sources_.size());
    for (const auto& source : sources_) {
        run.Names.push_back(source->Name());
    }

    totalChunks_ = run.Total;
    totalBytes_ = static_cast<std::int64_t>(run.Total) * chunkSize_;
    downloadedBytes_ = 0;
    lastProgressLogMs_ = 0;
    std::lock_guard lock(mutex_);
    done_.clear();
    inFlight_.clear();
    memory_.clear();
    failures_.clear();
    sharedQueue_.clear();
    peerQueue_.reset();
}

void ChunkDownloadCoordinator::ResumeFromDiskCache(const Run& run, const std::vector<std::string>& hashes) {
    std::int32_t cached = 0;
    for (const auto& hash : hashes) {
        // Cached chunks are verified before they count: the launcher's own files are built from them.
        if (ReadFromDiskCache(hash)) {
            std::lock_guard lock(mutex_);
            done_.insert(hash);
            ++cached;
        } else {
            std::lock_guard lock(mutex_);
            sharedQueue_.push_back(hash);
        }
    }
    if (cached > 0) {
        Logger::Info(fmt::format("Chunk resume: {}/{} already cached on disk", cached, run.Total));
        stats_.SetCachedChunks(cached);
        downloadedBytes_ += static_cast<std::int64_t>(cached) * chunkSize_;
        ReportProgress(run.Progress, ChunkSourceProgress{run.Total, cached, totalBytes_.load(),
                                                         downloadedBytes_.load(), "disk-cache", 0});
    }
}

std::optional<std::size_t> ChunkDownloadCoordinator::PeerSourceIndex() const {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i]->SourceType() == SourceType::P2P) {
            return i;
        }
    }
    return std::nullopt;
}

std::size_t ChunkDownloadCoordinator::PrepareQueues(std::optional<std::size_t> peerIndex) {
    std::size_t sharedLength = 0;
    std::size_t peerLength = 0;
    {
        std::lock_guard lock(mutex_);
        if (peerIndex) {
            peerQueue_.emplace(sharedQueue_.begin(), sharedQueue_.end());
            peerLength = peerQueue_->size();
        }
        sharedLength = sharedQueue_.size();
    }
    Logger::Info(
        fmt::format("Starting download of {} chunks from {} sources", sharedLength, sources_.size()));
    return peerLength;
}

void ChunkDownloadCoordinator::StartWorkersBySpeed(Run& run, std::optional<std::size_t> peerIndex,
                                                   std::size_t peerQueued) {
    int peerWorkers = 0;
    if (peerIndex) {
        peerWorkers = PeerWorkers;
        StartWorkers(run, *peerIndex, PeerWorkers);
        Logger::Info(
            fmt::format("P2P: {} workers with independent queue ({} chunks)", PeerWorkers, peerQueued));
    }
    const auto cdn = AvailableCdnSources();
    if (!cdn.empty()) {
        std::vector<std::int64_t> speeds;
        for (auto i : cdn) {
            speeds.push_back(sources_[i]->AverageBytesPerSecond());
        }
        const auto shares = ShareWorkers(std::max(maxParallel_ - peerWorkers, 2), speeds);
        for (std::size_t k = 0; k < cdn.size(); ++k) {
            StartWorkers(run, cdn[k], shares[k]);
        }
    }
}

void ChunkDownloadCoordinator::RespawnIfWorkLeft(Run& run, std::optional<std::size_t> peerIndex) {
    if (run.Failure || DoneCount() >= run.Total || run.Token.stop_requested()) {
        return;
    }
    std::size_t sharedLeft = 0;
    std::size_t peerLeft = 0;
    {
        std::lock_guard lock(mutex_);
        sharedLeft = sharedQueue_.size();
        peerLeft = peerQueue_ ? peerQueue_->size() : 0;
    }
    if (sharedLeft > 0 || peerLeft > 0) {
        Logger::Warning(fmt::format("Workers exited with chunks remaining (CDN: {}, P2P: {}), respawning...",
                                    sharedLeft, peerLeft));
        for (const auto i : AvailableCdnSources()) {
            StartWorkers(run, i, 1);
        }
        if (peerLeft > 0 && peerIndex) {
            StartWorkers(run, *peerIndex, PeerWorkers);
        }
        JoinWorkers(run);
    }
}

ChunkDownloadResult ChunkDownloadCoordinator::FinishRun(const Run& run,
                                                        const std::vector<std::string>& hashes,
                                                        std::chrono::steady_clock::time_point started) {
    ChunkDownloadResult result;
    result.TotalChunks = run.Total;
    result.CompletedChunks = DoneCount();
    result.TotalBytes = totalBytes_.load();
    result.DownloadedBytes = downloadedBytes_.load();
    result.Elapsed = std::chrono::duration_cast<Milliseconds>(clock_.SteadyNow() - started);
    result.Success = result.CompletedChunks == result.TotalChunks;
    if (result.Success) {
        Logger::Info(fmt::format("Download completed: {}/{} chunks, {} in {:.1f}s", result.CompletedChunks,
                                 result.TotalChunks, ByteSizeFormatter::Format(result.DownloadedBytes),
                                 std::chrono::duration<double>(result.Elapsed).count()));
    } else {
        Logger::Warning(
            fmt::format("Download finished: {}/{} chunks ({} permanently failed after {} retries)",
                        result.CompletedChunks, result.TotalChunks, CountPermanentlyFailed(hashes),
                        MaxFailuresPerSource));
    }
    return result;
}

ChunkDownloadResult ChunkDownloadCoordinator::DownloadChunks(const std::vector<std::string>& hashes,
                                                             IProgress<ChunkSourceProgress>* progress,
                                                             std::stop_token token) {
    CheckHashes(hashes);
    const auto started = clock_.SteadyNow();
    auto stop = std::make_shared<LinkedStopSource>(token);
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            throw InvalidOperationError("The chunk download coordinator has been disposed.");
        }
        runStop_ = stop;
        running_ = true;
    }
    // Declared before the run's workers, so it ends the run after they have been joined.
    struct RunEnd {
        ChunkDownloadCoordinator& Self;
        ~RunEnd() {
            std::lock_guard lock(Self.mutex_);
            Self.runStop_.reset();
            Self.running_ = false;
            Self.runEnded_.notify_all();
        }
    } runEnd{*this};
    Run run;
    StartRun(run, *stop, progress, static_cast<std::int32_t>(hashes.size()));
    ResumeFromDiskCache(run, hashes);
    const std::optional<std::size_t> peerIndex = PeerSourceIndex();
    const std::size_t peerQueued = PrepareQueues(peerIndex);
    StartWorkersBySpeed(run, peerIndex, peerQueued);
    JoinWorkers(run);
    RespawnIfWorkLeft(run, peerIndex);
    if (run.Failure) {
        std::rethrow_exception(run.Failure);
    }
    return FinishRun(run, hashes, started);
}

ChunkDownloadCoordinator::Turn ChunkDownloadCoordinator::TakeWork(Run& run, std::size_t sourceIndex) {
    const bool isPeer = sources_[sourceIndex]->SourceType() == SourceType::P2P;
    std::lock_guard lock(mutex_);
    Turn turn;
    // A hash another worker holds comes back to the queue or becomes done; one this source has
    // failed too often is for the other sources, until none of them can try it either.
    auto takeFrom = [&](std::deque<std::string>& queue) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (inFlight_.contains(*it)) {
                continue;
            }
            const auto failures = failures_.find(FailureKey(run.Names[sourceIndex], *it));
            if (failures != failures_.end() && failures->second >= MaxFailuresPerSource &&
                !ExhaustedOnAllSourcesLocked(run, *it)) {
                continue;
            }
            turn.Hash = std::move(*it);
            queue.erase(it);
            inFlight_.insert(*turn.Hash);
            return true;
        }
        return false;
    };
    if (takeFrom(isPeer ? *peerQueue_ : sharedQueue_) || (!isPeer && peerQueue_ && takeFrom(*peerQueue_))) {
        return turn;
    }
    turn.Complete = static_cast<std::int32_t>(done_.size()) >= run.Total;
    turn.WorkChanged = workChanged_.get_token();
    return turn;
}

void ChunkDownloadCoordinator::NotifyWorkChangedLocked() {
    workChanged_.request_stop();
    workChanged_ = std::stop_source();
}

// A worker's state between its turns, and the steps of one turn. A step that ends the turn says
// whether the worker takes its next turn or leaves the run.
class ChunkDownloadCoordinator::Worker {
public:
    enum class Then { NextTurn, Leave };

    Worker(ChunkDownloadCoordinator& self, Run& run, std::size_t sourceIndex)
        : self_(self),
          run_(run),
          source_(*self.sources_[sourceIndex]),
          isPeer_(source_.SourceType() == SourceType::P2P),
          name_(run.Names[sourceIndex]) {}
    // However the worker leaves, the hash it holds is free for the others.
    ~Worker() { LetGo(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Frees the hash held since the last turn for the other workers.
    void LetGo() {
        if (!held_.empty()) {
            std::lock_guard lock(self_.mutex_);
            LetGoLocked();
        }
    }

    // Nothing for this worker now: it sleeps until the work changes (a hash comes back, a chunk
    // is done, a worker leaves) or the run stops, and leaves when nothing has come for the idle
    // limit.
    Then WaitForWork(const std::stop_token& workChanged) {
        const auto now = self_.clock_.SteadyNow();
        if (idleSince_ == Never) {
            idleSince_ = now;
        }
        const auto idle = now - idleSince_;
        if (idle >= IdleLimit) {
            return Then::Leave;
        }
        LinkedStopSource until(run_.Token, workChanged);
        self_.clock_.WaitFor(IdleLimit - idle, until.Token());
        if (run_.Token.stop_requested()) {
            throw CancelledError();
        }
        return Then::NextTurn;
    }

    // The hash just taken: no other worker takes it until it is let go or put back.
    std::string Hold(std::string&& hash) {
        idleSince_ = Never;
        held_ = hash;
        return std::move(hash);
    }

    // One held chunk, from its source's state to what the download brought.
    Then WorkOn(const std::string& hash) {
        if (self_.DoneCount() >= run_.Total) {
            return Then::Leave;
        }
        if (isPeer_ && YieldsForLowSuccessRate(hash)) {
            return Then::Leave;
        }
        if (!source_.IsAvailable()) {
            return WaitForSource(hash);
        }
        unavailableSince_ = Never;
        if (IsDone(hash) || TakeFromDiskCache(hash)) {
            return Then::NextTurn;
        }
        const std::string key = FailureKey(name_, hash);
        if (self_.FailureCount(key) >= MaxFailuresPerSource) {
            PassOnFailedChunk(hash);
            return Then::NextTurn;
        }
        Downloaded got = Download(hash);
        if (got.Stopped) {
            return Then::Leave;
        }
        if (!got.Failed && !got.Data.empty()) {
            return TakeDownloaded(hash, key, got.Data);
        }
        BackOff(hash, key, got.Failed);
        return Then::NextTurn;
    }

private:
    // What one download brought: the chunk's bytes, none when it failed or they were too many.
    struct Downloaded {
        std::vector<std::uint8_t> Data;
        bool Failed = false;
        bool Stopped = false;  // the run stopped during the download
    };

    // The peer source hands its work to the CDN when too few of its downloads bring anything.
    bool YieldsForLowSuccessRate(const std::string& hash) {
        const auto attempts = self_.peerAttempts_.load();
        const auto successes = self_.peerSuccesses_.load();
        if (attempts >= 10 && attempts * 0.05 > successes) {
            PutBack(hash);
            YieldQueueToShared();
            Logger::Info(fmt::format(
                "P2P: adaptive disable \u2014 success rate {}/{} below threshold, yielding to CDN", successes,
                attempts));
            return true;
        }
        return false;
    }

    // The source is down: the chunk goes back. A CDN worker leaves; a peer worker asks again
    // after a pause, until the source has been down for the idle limit.
    Then WaitForSource(const std::string& hash) {
        PutBack(hash);
        if (!isPeer_) {
            Logger::Debug("Source " + name_ + " became unavailable, worker exiting");
            return Then::Leave;
        }
        // A peer source that never comes up must not hold its workers for ever.
        const auto now = self_.clock_.SteadyNow();
        if (unavailableSince_ == Never) {
            unavailableSince_ = now;
        } else if (now - unavailableSince_ > IdleLimit) {
            YieldQueueToShared();
            Logger::Info("P2P: source unavailable for too long, yielding to CDN");
            return Then::Leave;
        }
        // The source tells nobody when it comes up: it is asked again after a pause.
        Pause(Milliseconds(2000));
        return Then::NextTurn;
    }

    bool IsDone(const std::string& hash) const {
        std::lock_guard lock(self_.mutex_);
        return self_.done_.contains(hash);
    }

    // Whether the disk cache holds the chunk; it is counted done if no one has done so.
    bool TakeFromDiskCache(const std::string& hash) {
        if (!self_.ReadFromDiskCache(hash)) {
            return false;
        }
        std::int32_t doneCount = 0;
        {
            std::lock_guard lock(self_.mutex_);
            // The worker that wrote the file held the chunk until it was done, so a file found
            // here is counted once.
            if (!self_.done_.insert(hash).second) {
                return true;
            }
            doneCount = static_cast<std::int32_t>(self_.done_.size());
            self_.NotifyWorkChangedLocked();
        }
        const std::int64_t total = self_.downloadedBytes_ += self_.chunkSize_;
        self_.ChunkDownloaded.Emit(ChunkDownloadedEvent{hash, "disk-cache", self_.chunkSize_});
        self_.ProgressChanged.Emit(
            ChunkDownloadProgressArgs{doneCount, run_.Total, total, self_.totalBytes_.load()});
        ReportProgress(run_.Progress,
                       ChunkSourceProgress{run_.Total, doneCount, self_.totalBytes_.load(), total,
                                           "disk-cache", source_.AverageBytesPerSecond()});
        return true;
    }

    // A chunk this source has failed too often is for the other sources, until none of them can
    // try it either.
    void PassOnFailedChunk(const std::string& hash) {
        bool exhausted = false;
        {
            std::lock_guard lock(self_.mutex_);
            exhausted = self_.ExhaustedOnAllSourcesLocked(run_, hash);
            if (!exhausted) {
                // For the other sources' workers; this source's workers pass it by from now on.
                self_.sharedQueue_.push_back(hash);
                self_.NotifyWorkChangedLocked();
            }
        }
        if (exhausted) {
            Logger::Warning(
                fmt::format("Chunk {}... exceeded {} retries on ALL sources, skipping permanently",
                            ChunkHash::Short(hash), MaxFailuresPerSource));
        }
    }

    Downloaded Download(const std::string& hash) {
        Downloaded got;
        try {
            got.Data = source_.DownloadChunk(hash, run_.Token);
        } catch (const CancelledError&) {
            if (isPeer_) {
                ++self_.peerAttempts_;
            }
            if (run_.Token.stop_requested()) {
                got.Stopped = true;
                return got;
            }
            // A source's own time-out is a failure like any other, not the end of the run.
            got.Failed = true;
        } catch (const std::exception& failure) {
            Logger::Debug(fmt::format("Source {} failed for chunk {}...: {}", name_, ChunkHash::Short(hash),
                                      failure.what()));
            got.Failed = true;
        }
        if (isPeer_ && !got.Failed) {
            ++self_.peerAttempts_;
        }
        if (got.Data.size() > ChunkHash::MaxChunkBytes) {
            Logger::Warning(fmt::format("Chunk {}... from {} is larger than {} bytes, discarding",
                                        ChunkHash::Short(hash), name_, ChunkHash::MaxChunkBytes));
            got.Data.clear();
        }
        return got;
    }

    // Bytes that match the hash are the chunk; others count against the source.
    Then TakeDownloaded(const std::string& hash, const std::string& key,
                        const std::vector<std::uint8_t>& data) {
        if (isPeer_) {
            ++self_.peerSuccesses_;
        }
        const std::string actual = ChunkHash::Sha256HexOf(data);
        if (!EqualsIgnoringAsciiCase(actual, hash)) {
            return RejectWrongContent(hash, key, actual);
        }
        self_.StoreVerifiedChunk(run_, source_, hash, data);
        return Then::NextTurn;
    }

    // The chunk goes back for another try; a source that keeps sending wrong content is disabled,
    // and its worker leaves.
    Then RejectWrongContent(const std::string& hash, const std::string& key, const std::string& actual) {
        int mismatches = 0;
        {
            std::lock_guard lock(self_.mutex_);
            mismatches = ++self_.mismatches_[name_];
        }
        Logger::Warning(fmt::format("Chunk hash mismatch from {}: expected {}..., got {}... ({}/{})", name_,
                                    ChunkHash::Short(hash), ChunkHash::Short(actual), mismatches,
                                    MismatchLimit));
        if (mismatches >= MismatchLimit) {
            Logger::Warning(
                fmt::format("Source {} disabled: too many hash mismatches ({}), likely wrong content", name_,
                            mismatches));
            PutBack(hash);
            return Then::Leave;
        }
        self_.AddFailure(key);
        PutBack(hash);
        return Then::NextTurn;
    }

    // Nothing obtained: the failure is counted and the chunk goes back after a pause.
    void BackOff(const std::string& hash, const std::string& key, bool failed) {
        const int failures = self_.AddFailure(key);
        if (isPeer_) {
            if (!failed) {
                Pause(Milliseconds(500));
            }
            std::lock_guard lock(self_.mutex_);
            self_.sharedQueue_.push_back(hash);
            // The peer tries a chunk at most three times; then the CDN alone has it, so a chunk
            // that no one holds cannot keep the peer workers busy for ever.
            if (failures < MaxFailuresPerSource) {
                OwnQueueLocked().push_back(hash);
            }
            LetGoLocked();
            return;
        }
        Pause(Milliseconds(std::min(200 << std::min(failures - 1, 3), 800)));
        PutBack(hash);
    }

    std::deque<std::string>& OwnQueueLocked() { return isPeer_ ? *self_.peerQueue_ : self_.sharedQueue_; }

    void LetGoLocked() {
        self_.inFlight_.erase(held_);
        held_.clear();
        self_.NotifyWorkChangedLocked();
    }

    void PutBack(const std::string& hash) {
        std::lock_guard lock(self_.mutex_);
        OwnQueueLocked().push_back(hash);
        LetGoLocked();
    }

    // A real delay (a back-off, a pause before asking an unavailable source again).
    void Pause(Milliseconds duration) {
        if (!self_.clock_.WaitFor(duration, run_.Token)) {
            throw CancelledError();
        }
    }

    // Moves the own queue's hashes to the CDN workers, in order.
    void YieldQueueToShared() {
        std::lock_guard lock(self_.mutex_);
        auto& own = OwnQueueLocked();
        for (auto& hash : own) {
            if (!hash.empty()) {
                self_.sharedQueue_.push_back(std::move(hash));
            }
        }
        own.clear();
        self_.NotifyWorkChangedLocked();
    }

    // Since when the worker has found nothing to take, and since when its source is down;
    // Never while that is not so.
    static constexpr auto Never = std::chrono::steady_clock::time_point::max();

    ChunkDownloadCoordinator& self_;
    Run& run_;
    IChunkSource& source_;
    const bool isPeer_;
    const std::string& name_;
    std::chrono::steady_clock::time_point idleSince_ = Never;
    std::chrono::steady_clock::time_point unavailableSince_ = Never;
    // The hash this worker holds: no other worker takes it until it is let go or put back.
    std::string held_;
};

void ChunkDownloadCoordinator::DownloadWorker(Run& run, std::size_t sourceIndex) {
    Worker worker(*this, run, sourceIndex);
    while (!run.Token.stop_requested()) {
        worker.LetGo();
        auto turn = TakeWork(run, sourceIndex);
        if (!turn.Hash) {
            if (turn.Complete || worker.WaitForWork(turn.WorkChanged) == Worker::Then::Leave) {
                return;
            }
            continue;
        }
        const std::string hash = worker.Hold(std::move(*turn.Hash));
        if (!hash.empty() && worker.WorkOn(hash) == Worker::Then::Leave) {
            return;
        }
    }
}

void ChunkDownloadCoordinator::StoreVerifiedChunk(Run& run, IChunkSource& source, const std::string& hash,
                                                  const std::vector<std::uint8_t>& data) {
    const std::string name = source.Name();
    {
        std::lock_guard lock(mutex_);
        mismatches_.erase(name);
    }
    WriteToDiskCache(hash, data);
    std::int32_t doneCount = 0;
    {
        std::lock_guard lock(mutex_);
        done_.insert(hash);
        doneCount = static_cast<std::int32_t>(done_.size());
        NotifyWorkChangedLocked();
    }
    stats_.SetCachedChunks(doneCount);
    const auto length = static_cast<std::int64_t>(data.size());
    const std::int64_t total = downloadedBytes_ += length;
    if (source.SourceType() == SourceType::P2P) {
        stats_.AddP2PBytes(length);
    } else {
        stats_.AddCdnBytes(length);
    }
    source.RecordTransfer(length, std::max(source.AverageLatencyMs(), 1));
    ChunkDownloaded.Emit(ChunkDownloadedEvent{hash, name, static_cast<std::int32_t>(length)});
    LogDownloadProgressIfDue(run, name, total);
    ReportProgress(run.Progress, ChunkSourceProgress{run.Total, doneCount, totalBytes_.load(), total, name,
                                                     source.AverageBytesPerSecond()});
    ProgressChanged.Emit(ChunkDownloadProgressArgs{doneCount, run.Total, total, totalBytes_.load()});
}

void ChunkDownloadCoordinator::Dispose() {
    std::shared_ptr<LinkedStopSource> stop;
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            return;
        }
        disposed_ = true;
        stop = runStop_;
        memory_.clear();
        sharedQueue_.clear();
        inFlight_.clear();
        done_.clear();
        failures_.clear();
    }
    if (stop) {
        stop->RequestStop();
    }
    backgroundChecks_.clear();
}

}  // namespace QuendaLauncher
