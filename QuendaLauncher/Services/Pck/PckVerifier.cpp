#include "QuendaLauncher/Services/Pck/PckVerifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckParallel.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/GuildIconPaths.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace PckSupport;

namespace {

constexpr int kValidationSampleCount = 3;

constexpr std::uint64_t kStampPrime = 0x100000001B3ULL;
constexpr std::uint64_t kStampSeed = 0x44BD2BD473CCF799ULL;
constexpr std::size_t kSampleLimit = 20;

std::string Join(const std::vector<std::string>& items, std::string_view separator,
                 std::size_t limit = SIZE_MAX) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i > 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

// A listed entry's path as the expected map keys it: what PckPathUtils::Normalize and then
// PckNames::NormalizeInnerPath make of it, in one pass: every separator "/", none leading.
std::string InnerKeyOf(std::string_view path) {
    std::string key(path.substr(std::min(path.find_first_not_of("/\\"), path.size())));
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// Hexadecimal digests without regard to case; both are usually lower case already.
bool SameDigest(std::string_view a, std::string_view b) {
    return a == b || EqualsIgnoringAsciiCase(a, b);
}

std::string HexSha256(std::span<const std::uint8_t> bytes) {
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Positions in the expected list by normalised path in upper case, so that any letter case
// matches.
std::unordered_map<std::string, std::size_t> ExpectedByKey(const std::vector<FileHashInfo>& expected) {
    std::unordered_map<std::string, std::size_t> byKey;
    byKey.reserve(expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const FileHashInfo& file = expected[i];
        if (!byKey.emplace(ToUpperInvariant(PckNames::NormalizeInnerPath(file.Path)), i).second) {
            throw ArgumentError("The expected file list names an inner file twice: " + file.Path, "expected");
        }
    }
    return byKey;
}

// What a worker hands back for one exact check.
struct Digested {
    std::string Digest;
    std::int64_t Length = 0;
    double ReadSeconds = 0;
    double HashSeconds = 0;
};

// Read buffers that workers borrow for one entry at a time. Buffers grown past the limit are
// freed after use, so that what stays allocated between reads is bounded by the budget too.
class ReadBufferPool {
public:
    explicit ReadBufferPool(std::uint64_t keepLimit) : keepLimit_(keepLimit) {}

    std::unique_ptr<Pck::PckReadBuffers> Acquire() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) {
            return std::make_unique<Pck::PckReadBuffers>();
        }
        auto buffers = std::move(free_.back());
        free_.pop_back();
        return buffers;
    }

    void Release(std::unique_ptr<Pck::PckReadBuffers> buffers) {
        if (buffers->Stored.capacity() + buffers->Content.capacity() > keepLimit_) {
            return;
        }
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffers));
    }

private:
    std::uint64_t keepLimit_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Pck::PckReadBuffers>> free_;
};

}  // namespace

PckVerifier::PckVerifier(std::shared_ptr<Pck::PckArchiveService> archives, IClock& clock)
    : archives_(std::move(archives)), clock_(clock) {
    if (!archives_) {
        throw ArgumentError("The archive service is required.", "archives");
    }
}

PckVerifyOptions PckVerifier::Options() const {
    return PckVerifyOptions{workers_.load(), bytesInFlight_.load()};
}

void PckVerifier::SetOptions(const PckVerifyOptions& options) {
    workers_ = options.Workers;
    bytesInFlight_ = options.BytesInFlight;
}

bool PckVerifier::IsArchiveDamage(const std::exception& failure) {
    const std::exception& cause = InnermostFailure(failure);
    // Input/output failures (a missing file and a stream that ends too soon among them) are damage.
    if (dynamic_cast<const IoError*>(&cause) != nullptr ||
        dynamic_cast<const fs::filesystem_error*>(&cause) != nullptr) {
        return true;
    }
    // Data the archive library could not read, or exactly invalid data: a mismatch found by a
    // check of our own is not damage of the reading.
    return typeid(cause) == typeid(InvalidDataError) ||
           (dynamic_cast<const ArchiveFailure*>(&cause) != nullptr &&
            dynamic_cast<const InvalidDataError*>(&cause) != nullptr);
}

std::string PckVerifier::HashCacheKey(std::string_view containerName, std::string_view innerPath) {
    return HashCacheKeyPrefix(containerName) + ToLowerInvariant(PckNames::NormalizeInnerPath(innerPath));
}

std::string PckVerifier::HashCacheKeyPrefix(std::string_view containerName) {
    std::string container(containerName);
    std::replace(container.begin(), container.end(), '\\', '/');
    return "pck:" + ToLowerInvariant(container) + "|";
}

std::uint64_t PckVerifier::ArchiveStamp(const fs::path& archivePath) {
    const auto facts = [](const fs::path& path) {
        const auto length = static_cast<std::uint64_t>(fs::file_size(path));
        const auto ticks = LocalHashCache::LastWriteTicks(path);
        if (!ticks) {
            throw IoError("Could not read the last-write time of '" + path.string() + "'", nullptr, 0, path);
        }
        return std::pair{length, static_cast<std::uint64_t>(*ticks)};
    };
    const auto [length, ticks] = facts(archivePath);
    const fs::path pkx = Pck::PckPathUtils::GetPkxPath(archivePath);
    std::error_code error;
    return MixArchiveStamp(length, ticks, fs::exists(pkx, error) ? std::optional(facts(pkx)) : std::nullopt);
}

std::uint64_t PckVerifier::MixArchiveStamp(std::uint64_t length, std::uint64_t ticks,
                                           std::optional<std::pair<std::uint64_t, std::uint64_t>> pkx) {
    std::uint64_t h = ((length ^ kStampSeed) * kStampPrime) ^ ticks;
    if (pkx) {
        h = ((pkx->first ^ (h * kStampPrime)) * kStampPrime) ^ pkx->second;
    }
    return h;
}

std::uint64_t PckVerifier::EntryStamp(std::uint64_t archiveStamp, const Pck::PckArchiveFileInfo& entry) {
    return StampOf(archiveStamp, static_cast<std::uint64_t>(entry.Size),
                   static_cast<std::uint64_t>(entry.StoredSize), entry.IsCompressed);
}

std::uint64_t PckVerifier::EntryStamp(std::uint64_t archiveStamp, const Pck::PckFileEntry& entry) {
    return StampOf(archiveStamp, entry.Size, entry.StoredLength(), entry.IsCompressed());
}

std::uint64_t PckVerifier::StampOf(std::uint64_t archiveStamp, std::uint64_t size, std::uint64_t storedSize,
                                   bool compressed) {
    std::uint64_t h = (archiveStamp ^ kStampSeed) * kStampPrime;
    h = (h ^ size) * kStampPrime;
    h = (h ^ storedSize) * kStampPrime;
    return h ^ (compressed ? 1u : 0u);
}

std::vector<PckIndexEntry> PckVerifier::ReadPckIndex(const fs::path& archivePath, std::stop_token token) {
    return WithLauncherCancellation(token, [&] {
        OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
        std::vector<PckIndexEntry> index;
        for (const auto& row : archives_->GetFileList(opened.Archive)) {
            index.push_back(PckIndexEntry{PckNames::NormalizeInnerPath(row.Path), row.Size});
        }
        return index;
    });
}

std::vector<FileHashInfo> PckVerifier::VerifyPckFiles(
    const fs::path& archivePath, const std::string& containerName, const std::vector<FileHashInfo>& expected,
    LocalHashCache* hashCache, const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
    bool reportExtras, std::stop_token token) {
    return WithLauncherCancellation(token, [&] {
        return Verify(archivePath, containerName, expected, hashCache, progress, checkpoint, reportExtras,
                      token);
    });
}

namespace {

// The archive's entries in table order with their normalised inner paths: what this check
// needs of the library's file list, without the names and extensions it does not use.
struct Listed {
    const Pck::PckFileEntry* Entry;
    std::string Key;
};

std::vector<Listed> ListEntries(const Pck::PckMutableArchive& archive) {
    std::vector<Listed> listing;
    listing.reserve(archive.Entries.size());
    for (const Pck::PckFileEntry& entry : archive.Entries) {
        listing.push_back(Listed{&entry, InnerKeyOf(entry.Path)});
    }
    return listing;
}

// When the verification started, and how long opening and listing the archive took.
struct VerifyTimes {
    std::chrono::steady_clock::time_point Started;
    double OpenSeconds = 0;
    double ListSeconds = 0;
};

// What the verification was asked, as its steps share it.
struct VerifyRequest {
    const std::string& ContainerName;
    const std::vector<FileHashInfo>& Expected;
    LocalHashCache* HashCache;
    bool ReportExtras;
    const std::stop_token& Token;
};

// The expected files checked so far, each reported to the caller's sink as it is done.
struct ProgressCount {
    const PckVerifyProgress& Sink;
    int Total = 0;
    int Done = 0;

    void Advance(const std::string& innerPath) {
        ++Done;
        if (Sink) {
            Sink(Done, Total, innerPath);
        }
    }
};

// An expected entry that only reading and hashing its content can decide.
struct ExactCheck {
    const Pck::PckFileEntry* Entry;
    const FileHashInfo* Expected;
    std::string InnerPath;  // normalised
    std::string CacheKey;   // empty without a cache
    std::uint64_t Stamp;
};

// What the listing decides against the expected list before any content is read.
struct VerifyPlan {
    std::vector<ExactCheck> Queue;
    // Whether the archive lists each expected file, by its position in the expected list.
    std::vector<char> Seen;
    int CacheHits = 0;
    int CacheMismatches = 0;
    int Extras = 0;
    int SizeMismatches = 0;
};

// Matches each listed entry with the expected file of its path. Extras, size mismatches and
// digests the hash cache holds are decided here; the other expected entries are queued for an
// exact check, and their keys move from the listing into the queue.
VerifyPlan PlanChecks(const VerifyRequest& request,
                      const std::unordered_map<std::string, std::size_t>& expectedByKey,
                      const std::string& cacheKeyPrefix, std::uint64_t archiveStamp,
                      std::vector<Listed>& listing, std::vector<FileHashInfo>& problems) {
    VerifyPlan plan;
    plan.Seen.assign(request.Expected.size(), 0);
    LocalHashCache* const hashCache = request.HashCache;
    for (Listed& row : listing) {
        ThrowIfStopRequested(request.Token);
        const Pck::PckFileEntry& entry = *row.Entry;
        std::string& key = row.Key;
        const auto found = expectedByKey.find(ToUpperInvariant(key));
        if (found != expectedByKey.end()) {
            plan.Seen[found->second] = 1;
        }
        if (GuildIconPaths::IsGuildIconPath(key)) {
            continue;
        }
        if (found == expectedByKey.end()) {
            if (request.ReportExtras) {
                ++plan.Extras;
                problems.push_back(FileHashInfo{std::string(), key, request.ContainerName, std::nullopt});
            }
            continue;
        }
        const FileHashInfo& wanted = request.Expected[found->second];
        const auto size = static_cast<std::int64_t>(entry.Size);
        if (wanted.Size && *wanted.Size != size) {
            ++plan.SizeMismatches;
            problems.push_back(wanted);
            continue;
        }
        if (hashCache == nullptr) {
            plan.Queue.push_back(ExactCheck{&entry, &wanted, std::move(key), std::string(), 0});
            continue;
        }
        std::string cacheKey = cacheKeyPrefix + ToLowerInvariant(key);
        const std::uint64_t stamp = PckVerifier::EntryStamp(archiveStamp, entry);
        const auto cached = hashCache->TryGet(cacheKey, size, static_cast<std::int64_t>(stamp));
        if (cached) {
            ++plan.CacheHits;
            if (!SameDigest(*cached, wanted.Hash)) {
                ++plan.CacheMismatches;
                problems.push_back(wanted);
            }
            continue;
        }
        plan.Queue.push_back(ExactCheck{&entry, &wanted, std::move(key), std::move(cacheKey), stamp});
    }
    return plan;
}

// The expected files the archive does not list, the first of them named for the log.
struct MissingFiles {
    int Count = 0;
    std::vector<std::string> Sample;
};

// Every expected file the archive does not list needs repair, and counts as checked.
MissingFiles CollectMissing(const std::vector<FileHashInfo>& expected, const std::vector<char>& seen,
                            ProgressCount& progress, std::vector<FileHashInfo>& problems) {
    MissingFiles missing;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (seen[i] != 0) {
            continue;
        }
        const FileHashInfo& file = expected[i];
        ++missing.Count;
        progress.Advance(PckNames::NormalizeInnerPath(file.Path));
        if (missing.Sample.size() < kSampleLimit) {
            missing.Sample.push_back(file.Path);
        }
        problems.push_back(file);
    }
    return missing;
}

void LogOpen(const VerifyRequest& request, std::size_t listed, int expectedCount, const VerifyTimes& times) {
    Logger::Debug(fmt::format(
        "PCK verify open: {}, actualEntries={}, expectedEntries={}, cacheEntries={}, "
        "open={:.3f}s, list={:.3f}s",
        request.ContainerName, listed, expectedCount,
        request.HashCache != nullptr ? request.HashCache->Count() : 0, times.OpenSeconds, times.ListSeconds));
}

void LogPlan(const std::string& containerName, const VerifyPlan& plan, const MissingFiles& missing) {
    Logger::Debug(
        fmt::format("PCK verify plan: {}, exactChecks={}, innerCacheHits={}, innerCacheMismatches={}, "
                    "missing={}, extra={}, sizeMismatch={}",
                    containerName, plan.Queue.size(), plan.CacheHits, plan.CacheMismatches, missing.Count,
                    plan.Extras, plan.SizeMismatches));
    if (missing.Count > 0) {
        Logger::Warning(fmt::format("PCK missing files in {}: {} total, sample: {}", containerName,
                                    missing.Count, Join(missing.Sample, ", ")));
    }
}

// What the exact checks read and how long reading and hashing took.
struct ExactTally {
    double ExtractSeconds = 0;
    double HashSeconds = 0;
    std::int64_t BytesRead = 0;
    int ChecksDone = 0;
    int SucceededReads = 0;
    int FailedReads = 0;  // each one a damaged file
    std::vector<std::string> DamagedSample;
};

// Reads, inflates and hashes the queued entries. Workers read and hash ahead; the results are
// taken in queue order, so that progress, log lines, cache stores and problems come exactly as
// from one thread.
class ExactChecks {
public:
    ExactChecks(IClock& clock, const VerifyRequest& request, const HashCacheCheckpoint& checkpoint,
                const std::vector<ExactCheck>& queue, ProgressCount& progress,
                std::vector<FileHashInfo>& problems)
        : clock_(clock),
          request_(request),
          checkpoint_(checkpoint),
          queue_(queue),
          progress_(progress),
          problems_(problems),
          queued_(static_cast<int>(queue.size())),
          threshold_(std::clamp(queued_, 3, 16)),
          started_(clock.SteadyNow()),
          lastCheckpoint_(clock.SteadyNow()) {}

    void Run(Pck::PckMutableArchive& archive, const PckVerifyOptions& options) {
        // Each entry is found as a read through the archive service finds it, here on this
        // thread: the archive's lookup is built on first use and is not safe to build from
        // several threads.
        std::vector<const Pck::PckFileEntry*> toRead;
        toRead.reserve(queue_.size());
        for (const ExactCheck& check : queue_) {
            toRead.push_back(archive.FindEntry(check.InnerPath));
        }
        if (!archive.Info.ContentKey && archive.ContentKey) {
            archive.Info.ContentKey = archive.ContentKey;
        }
        const Pck::PckArchiveInfo& info = archive.Info;
        const unsigned workers =
            static_cast<unsigned>(std::min<std::size_t>(Pck::ResolveThreads(options.Workers), queue_.size()));
        ReadBufferPool buffers(options.BytesInFlight / std::max(workers, 1u));
        Pck::OrderedPipeline<Digested> pipeline(
            queue_.size(), workers, options.BytesInFlight,
            [&](std::size_t i) {
                return std::uint64_t{queue_[i].Entry->StoredLength()} + queue_[i].Entry->Size;
            },
            [&](std::size_t i) { return ReadAndHash(info, toRead[i], queue_[i].InnerPath, buffers); });
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const ExactCheck& check = queue_[i];
            ThrowIfStopRequested(request_.Token);
            // Only reading and hashing can find damage; a failing progress sink or checkpoint is
            // the caller's and must not mark a good file for repair.
            std::string digest;
            try {
                Digested read = pipeline.Take(i);
                tally_.ExtractSeconds += read.ReadSeconds;
                tally_.BytesRead += read.Length;
                ++tally_.SucceededReads;
                tally_.HashSeconds += read.HashSeconds;
                digest = std::move(read.Digest);
            } catch (const std::exception& failure) {
                if (!PckVerifier::IsArchiveDamage(failure)) {
                    throw;
                }
                TakeDamaged(check, failure);
                continue;
            }
            TakeDigest(check, std::move(digest));
        }
    }

    const ExactTally& Tally() const { return tally_; }

private:
    // On a worker, or on this thread with one worker.
    Digested ReadAndHash(const Pck::PckArchiveInfo& info, const Pck::PckFileEntry* entry,
                         const std::string& innerPath, ReadBufferPool& buffers) const {
        ThrowIfStopRequested(request_.Token);
        auto held = buffers.Acquire();
        Digested result;
        const auto readStarted = clock_.SteadyNow();
        const auto content = CallArchiveLibrary([&] {
            if (entry == nullptr) {
                throw Pck::PckError(Pck::PckErrorKind::FileNotFound,
                                    "File not found in archive: " + Pck::PckPathUtils::Normalize(innerPath));
            }
            const auto stored = Pck::PckArchiveReader::ReadStoredData(info.Path, info, *entry, held->Stored);
            return Pck::PckArchiveReader::DecodeStoredData(info, *entry, stored, held->Content);
        });
        result.ReadSeconds = SecondsSince(clock_, readStarted);
        result.Length = static_cast<std::int64_t>(content.size());
        const auto hashStarted = clock_.SteadyNow();
        result.Digest = HexSha256(content);
        result.HashSeconds = SecondsSince(clock_, hashStarted);
        buffers.Release(std::move(held));
        return result;
    }

    // A damaged entry needs repair. When no read has succeeded and enough have failed, the
    // container itself is unreadable and the verification ends.
    void TakeDamaged(const ExactCheck& check, const std::exception& failure) {
        ++tally_.FailedReads;
        if (tally_.DamagedSample.size() < kSampleLimit) {
            tally_.DamagedSample.push_back(check.InnerPath + ": " + InnermostFailure(failure).what());
        }
        problems_.push_back(*check.Expected);
        progress_.Advance(check.InnerPath);
        const int failedReads = tally_.FailedReads;
        const int attemptedReads = failedReads + tally_.SucceededReads;
        if (tally_.SucceededReads == 0 && queued_ >= 3 && failedReads >= threshold_) {
            const std::string sample = Join(tally_.DamagedSample, "; ", 3);
            Logger::Error(
                fmt::format("PCK container unreadable: {}, failedReads={}, attemptedReads={}, "
                            "threshold={}, sample={}",
                            request_.ContainerName, failedReads, attemptedReads, threshold_, sample));
            throw PckContainerUnreadableError(request_.ContainerName, failedReads, attemptedReads, sample);
        }
    }

    // A read entry's digest goes to the hash cache and decides the entry; the cache is
    // checkpointed and the progress logged at their milestones.
    void TakeDigest(const ExactCheck& check, std::string&& digest) {
        const bool good = SameDigest(digest, check.Expected->Hash);
        if (!check.CacheKey.empty()) {
            request_.HashCache->Set(check.CacheKey, std::move(digest),
                                    static_cast<std::int64_t>(check.Entry->Size),
                                    static_cast<std::int64_t>(check.Stamp));
        }
        if (!good) {
            problems_.push_back(*check.Expected);
        }
        ++tally_.ChecksDone;
        progress_.Advance(check.InnerPath);
        const bool milestone = tally_.ChecksDone == 1000 || tally_.ChecksDone % 10000 == 0;
        CheckpointIfDue(milestone);
        if (milestone) {
            LogProgress();
        }
    }

    void CheckpointIfDue(bool milestone) {
        if (request_.HashCache != nullptr && checkpoint_ &&
            (milestone || clock_.SteadyNow() - lastCheckpoint_ >= std::chrono::seconds(30))) {
            checkpoint_(*request_.HashCache);
            lastCheckpoint_ = clock_.SteadyNow();
        }
    }

    void LogProgress() const {
        const double elapsed = SecondsSince(clock_, started_);
        Logger::Debug(
            fmt::format("PCK verify exact progress: {}, exact={}/{}, read={}, elapsed={:.1f}s, "
                        "extract={:.1f}s, hash={:.1f}s, rate={:.0f} files/s",
                        request_.ContainerName, tally_.ChecksDone, queued_,
                        ByteSizeFormatter::Format(tally_.BytesRead), elapsed, tally_.ExtractSeconds,
                        tally_.HashSeconds, elapsed > 0 ? tally_.ChecksDone / elapsed : 0.0));
    }

    IClock& clock_;
    const VerifyRequest& request_;
    const HashCacheCheckpoint& checkpoint_;
    const std::vector<ExactCheck>& queue_;
    ProgressCount& progress_;
    std::vector<FileHashInfo>& problems_;
    const int queued_;
    const int threshold_;
    const std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastCheckpoint_;
    ExactTally tally_;
};

void LogDone(IClock& clock, const std::string& containerName, std::size_t problems, const VerifyPlan& plan,
             const ExactTally& tally, const VerifyTimes& times, int expectedCount) {
    if (tally.FailedReads > 0) {
        Logger::Warning(fmt::format("PCK damaged files in {}: {} total, sample: {}", containerName,
                                    tally.FailedReads, Join(tally.DamagedSample, ", ")));
    }
    const double total = SecondsSince(clock, times.Started);
    Logger::Debug(
        fmt::format("PCK verify done: {}, corrupted={}, exact={}/{}, cacheHits={}, read={}, total={:.1f}s, "
                    "open={:.3f}s, list={:.3f}s, extract={:.1f}s, hash={:.1f}s, rate={:.0f} expected files/s",
                    containerName, problems, tally.ChecksDone, plan.Queue.size(), plan.CacheHits,
                    ByteSizeFormatter::Format(tally.BytesRead), total, times.OpenSeconds, times.ListSeconds,
                    tally.ExtractSeconds, tally.HashSeconds, total > 0 ? expectedCount / total : 0.0));
}

}  // namespace

std::vector<FileHashInfo> PckVerifier::Verify(const fs::path& archivePath, const std::string& containerName,
                                              const std::vector<FileHashInfo>& expected,
                                              LocalHashCache* hashCache, const PckVerifyProgress& progress,
                                              const HashCacheCheckpoint& checkpoint, bool reportExtras,
                                              const std::stop_token& token) {
    VerifyTimes times{clock_.SteadyNow()};
    OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
    times.OpenSeconds = SecondsSince(clock_, times.Started);
    const auto listStarted = clock_.SteadyNow();
    std::vector<Listed> listing = ListEntries(opened.Archive);
    times.ListSeconds = SecondsSince(clock_, listStarted);

    const VerifyRequest request{containerName, expected, hashCache, reportExtras, token};
    const auto expectedByKey = ExpectedByKey(expected);
    const int expectedCount = static_cast<int>(expectedByKey.size());
    const std::uint64_t archiveStamp = ArchiveStamp(archivePath);
    LogOpen(request, listing.size(), expectedCount, times);

    std::vector<FileHashInfo> problems;
    const VerifyPlan plan = PlanChecks(request, expectedByKey, HashCacheKeyPrefix(containerName),
                                       archiveStamp, listing, problems);
    ProgressCount progressCount{progress, expectedCount};
    const MissingFiles missing = CollectMissing(expected, plan.Seen, progressCount, problems);
    LogPlan(containerName, plan, missing);

    ExactChecks exact(clock_, request, checkpoint, plan.Queue, progressCount, problems);
    exact.Run(opened.Archive, Options());
    LogDone(clock_, containerName, problems.size(), plan, exact.Tally(), times, expectedCount);
    return problems;
}

void PckVerifier::ValidateWrittenArchive(const fs::path& archivePath, std::stop_token token) {
    WithLauncherCancellation(token, [&] {
        OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
        const std::string failed =
            "PCK .new archive validation failed before replacement: " + archivePath.string();
        try {
            const std::vector<Pck::PckArchiveFileInfo> entries = archives_->GetFileList(opened.Archive);
            if (entries.empty()) {
                throw InvalidDataError(failed + " contains 0 files");
            }
            if (!opened.Archive.IsAesEncrypted) {
                Logger::Info(
                    fmt::format("PCK .new validation skipped: path={}, isAesEncrypted=False, files={}",
                                archivePath.string(), entries.size()));
                return;
            }
            // Decrypting and inflating a few entries shows the key and the tables agree; the whole
            // content is checked by the verification that follows the update.
            Pck::PckReadBuffers buffers;
            int sampled = 0;
            for (const auto& entry : entries) {
                if (sampled == kValidationSampleCount) {
                    break;
                }
                ThrowIfStopRequested(token);
                CallArchiveLibrary(
                    [&] { return archives_->ReadFile(opened.Archive, entry.Path, buffers, token); });
                ++sampled;
            }
            Logger::Info(
                fmt::format("PCK .new validation ok: path={}, isAesEncrypted=True, sampledFiles={}, files={}",
                            archivePath.string(), sampled, entries.size()));
        } catch (const std::exception& failure) {
            if (!IsArchiveDamage(failure)) {
                throw;
            }
            throw InvalidDataError(failed, std::current_exception());
        }
    });
}

}  // namespace QuendaLauncher
