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

std::vector<FileHashInfo> PckVerifier::Verify(const fs::path& archivePath, const std::string& containerName,
                                              const std::vector<FileHashInfo>& expected,
                                              LocalHashCache* hashCache, const PckVerifyProgress& progress,
                                              const HashCacheCheckpoint& checkpoint, bool reportExtras,
                                              const std::stop_token& token) {
    const auto started = clock_.SteadyNow();
    OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
    const double openSeconds = SecondsSince(clock_, started);
    const auto listStarted = clock_.SteadyNow();
    // The archive's entries in table order with their normalised inner paths: what this check
    // needs of the library's file list, without the names and extensions it does not use.
    struct Listed {
        const Pck::PckFileEntry* Entry;
        std::string Key;
    };
    std::vector<Listed> listing;
    listing.reserve(opened.Archive.Entries.size());
    for (const Pck::PckFileEntry& entry : opened.Archive.Entries) {
        listing.push_back(Listed{&entry, InnerKeyOf(entry.Path)});
    }
    const double listSeconds = SecondsSince(clock_, listStarted);

    const auto expectedByKey = ExpectedByKey(expected);
    const int expectedCount = static_cast<int>(expectedByKey.size());
    const std::uint64_t archiveStamp = ArchiveStamp(archivePath);
    // Whether the archive lists each expected file, by its position in the expected list.
    std::vector<char> seen(expected.size(), 0);
    std::vector<FileHashInfo> problems;
    std::vector<std::string> missingSample;
    std::vector<std::string> damagedSample;

    struct ExactCheck {
        const Pck::PckFileEntry* Entry;
        const FileHashInfo* Expected;
        std::string InnerPath;  // normalised
        std::string CacheKey;   // empty without a cache
        std::uint64_t Stamp;
    };
    std::vector<ExactCheck> queue;

    Logger::Debug(
        fmt::format("PCK verify open: {}, actualEntries={}, expectedEntries={}, cacheEntries={}, "
                    "open={:.3f}s, list={:.3f}s",
                    containerName, listing.size(), expectedCount,
                    hashCache != nullptr ? hashCache->Count() : 0, openSeconds, listSeconds));

    const std::string cacheKeyPrefix = HashCacheKeyPrefix(containerName);
    int cacheHits = 0;
    int cacheMismatches = 0;
    int extras = 0;
    int sizeMismatches = 0;
    for (Listed& row : listing) {
        ThrowIfStopRequested(token);
        const Pck::PckFileEntry& entry = *row.Entry;
        std::string& key = row.Key;
        const auto found = expectedByKey.find(ToUpperInvariant(key));
        if (found != expectedByKey.end()) {
            seen[found->second] = 1;
        }
        if (GuildIconPaths::IsGuildIconPath(key)) {
            continue;
        }
        if (found == expectedByKey.end()) {
            if (reportExtras) {
                ++extras;
                problems.push_back(FileHashInfo{std::string(), key, containerName, std::nullopt});
            }
            continue;
        }
        const FileHashInfo& wanted = expected[found->second];
        const auto size = static_cast<std::int64_t>(entry.Size);
        if (wanted.Size && *wanted.Size != size) {
            ++sizeMismatches;
            problems.push_back(wanted);
            continue;
        }
        if (hashCache == nullptr) {
            queue.push_back(ExactCheck{&entry, &wanted, std::move(key), std::string(), 0});
            continue;
        }
        std::string cacheKey = cacheKeyPrefix + ToLowerInvariant(key);
        const std::uint64_t stamp = EntryStamp(archiveStamp, entry);
        const auto cached = hashCache->TryGet(cacheKey, size, static_cast<std::int64_t>(stamp));
        if (cached) {
            ++cacheHits;
            if (!SameDigest(*cached, wanted.Hash)) {
                ++cacheMismatches;
                problems.push_back(wanted);
            }
            continue;
        }
        queue.push_back(ExactCheck{&entry, &wanted, std::move(key), std::move(cacheKey), stamp});
    }

    int done = 0;
    const auto advance = [&](const std::string& innerPath) {
        ++done;
        if (progress) {
            progress(done, expectedCount, innerPath);
        }
    };
    int missing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (seen[i] != 0) {
            continue;
        }
        const FileHashInfo& file = expected[i];
        ++missing;
        advance(PckNames::NormalizeInnerPath(file.Path));
        if (missingSample.size() < kSampleLimit) {
            missingSample.push_back(file.Path);
        }
        problems.push_back(file);
    }

    const int queued = static_cast<int>(queue.size());
    Logger::Debug(
        fmt::format("PCK verify plan: {}, exactChecks={}, innerCacheHits={}, innerCacheMismatches={}, "
                    "missing={}, extra={}, sizeMismatch={}",
                    containerName, queued, cacheHits, cacheMismatches, missing, extras, sizeMismatches));
    if (missing > 0) {
        Logger::Warning(fmt::format("PCK missing files in {}: {} total, sample: {}", containerName, missing,
                                    Join(missingSample, ", ")));
    }

    const int threshold = std::clamp(queued, 3, 16);
    const auto exactStarted = clock_.SteadyNow();
    auto lastCheckpoint = clock_.SteadyNow();
    double extractSeconds = 0;
    double hashSeconds = 0;
    std::int64_t bytesRead = 0;
    int checksDone = 0;
    int succeededReads = 0;
    int failedReads = 0;  // each one a damaged file

    // Each entry is found as a read through the archive service finds it, here on this thread:
    // the archive's lookup is built on first use and is not safe to build from several threads.
    std::vector<const Pck::PckFileEntry*> toRead;
    toRead.reserve(queue.size());
    for (const ExactCheck& check : queue) {
        toRead.push_back(opened.Archive.FindEntry(check.InnerPath));
    }
    if (!opened.Archive.Info.ContentKey && opened.Archive.ContentKey) {
        opened.Archive.Info.ContentKey = opened.Archive.ContentKey;
    }
    const Pck::PckArchiveInfo& info = opened.Archive.Info;
    const PckVerifyOptions options = Options();
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(Pck::ResolveThreads(options.Workers), queue.size()));
    ReadBufferPool buffers(options.BytesInFlight / std::max(workers, 1u));
    // Workers read, inflate and hash ahead; the results are taken below in queue order, so that
    // progress, log lines, cache stores and problems come exactly as from one thread.
    Pck::OrderedPipeline<Digested> pipeline(
        queue.size(), workers, options.BytesInFlight,
        [&](std::size_t i) { return std::uint64_t{queue[i].Entry->StoredLength()} + queue[i].Entry->Size; },
        [&](std::size_t i) {
            ThrowIfStopRequested(token);
            auto held = buffers.Acquire();
            Digested result;
            const auto readStarted = clock_.SteadyNow();
            const auto content = CallArchiveLibrary([&] {
                if (toRead[i] == nullptr) {
                    throw Pck::PckError(
                        Pck::PckErrorKind::FileNotFound,
                        "File not found in archive: " + Pck::PckPathUtils::Normalize(queue[i].InnerPath));
                }
                const auto stored =
                    Pck::PckArchiveReader::ReadStoredData(info.Path, info, *toRead[i], held->Stored);
                return Pck::PckArchiveReader::DecodeStoredData(info, *toRead[i], stored, held->Content);
            });
            result.ReadSeconds = SecondsSince(clock_, readStarted);
            result.Length = static_cast<std::int64_t>(content.size());
            const auto hashStarted = clock_.SteadyNow();
            result.Digest = HexSha256(content);
            result.HashSeconds = SecondsSince(clock_, hashStarted);
            buffers.Release(std::move(held));
            return result;
        });
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const ExactCheck& check = queue[i];
        ThrowIfStopRequested(token);
        // Only reading and hashing can find damage; a failing progress sink or checkpoint is the
        // caller's and must not mark a good file for repair.
        std::string digest;
        try {
            Digested read = pipeline.Take(i);
            extractSeconds += read.ReadSeconds;
            bytesRead += read.Length;
            ++succeededReads;
            hashSeconds += read.HashSeconds;
            digest = std::move(read.Digest);
        } catch (const std::exception& failure) {
            if (!IsArchiveDamage(failure)) {
                throw;
            }
            ++failedReads;
            if (damagedSample.size() < kSampleLimit) {
                damagedSample.push_back(check.InnerPath + ": " + InnermostFailure(failure).what());
            }
            problems.push_back(*check.Expected);
            advance(check.InnerPath);
            if (succeededReads == 0 && queued >= 3 && failedReads >= threshold) {
                const std::string sample = Join(damagedSample, "; ", 3);
                Logger::Error(
                    fmt::format("PCK container unreadable: {}, failedReads={}, attemptedReads={}, "
                                "threshold={}, sample={}",
                                containerName, failedReads, failedReads + succeededReads, threshold, sample));
                throw PckContainerUnreadableError(containerName, failedReads, failedReads + succeededReads,
                                                  sample);
            }
            continue;
        }

        const bool good = SameDigest(digest, check.Expected->Hash);
        if (!check.CacheKey.empty()) {
            hashCache->Set(check.CacheKey, std::move(digest), static_cast<std::int64_t>(check.Entry->Size),
                           static_cast<std::int64_t>(check.Stamp));
        }
        if (!good) {
            problems.push_back(*check.Expected);
        }
        ++checksDone;
        advance(check.InnerPath);
        const bool milestone = checksDone == 1000 || checksDone % 10000 == 0;
        if (hashCache != nullptr && checkpoint &&
            (milestone || clock_.SteadyNow() - lastCheckpoint >= std::chrono::seconds(30))) {
            checkpoint(*hashCache);
            lastCheckpoint = clock_.SteadyNow();
        }
        if (milestone) {
            const double elapsed = SecondsSince(clock_, exactStarted);
            Logger::Debug(
                fmt::format("PCK verify exact progress: {}, exact={}/{}, read={}, elapsed={:.1f}s, "
                            "extract={:.1f}s, hash={:.1f}s, rate={:.0f} files/s",
                            containerName, checksDone, queued, ByteSizeFormatter::Format(bytesRead), elapsed,
                            extractSeconds, hashSeconds, elapsed > 0 ? checksDone / elapsed : 0.0));
        }
    }

    if (failedReads > 0) {
        Logger::Warning(fmt::format("PCK damaged files in {}: {} total, sample: {}", containerName,
                                    failedReads, Join(damagedSample, ", ")));
    }
    const double total = SecondsSince(clock_, started);
    Logger::Debug(
        fmt::format("PCK verify done: {}, corrupted={}, exact={}/{}, cacheHits={}, read={}, total={:.1f}s, "
                    "open={:.3f}s, list={:.3f}s, extract={:.1f}s, hash={:.1f}s, rate={:.0f} expected files/s",
                    containerName, problems.size(), checksDone, queued, cacheHits,
                    ByteSizeFormatter::Format(bytesRead), total, openSeconds, listSeconds, extractSeconds,
                    hashSeconds, total > 0 ? expectedCount / total : 0.0));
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
