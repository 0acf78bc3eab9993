#include "QuendaLauncher/Services/Pck/PckPatchService.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Quenda.Data.Pck/PckErrors.h"
#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Update/GuildIconService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using PckSupport::OpenedArchive;
using PckSupport::WithLauncherCancellation;

namespace {

constexpr std::uint64_t kStampPrime = 0x100000001B3ULL;
constexpr std::uint64_t kStampSeed = 0x44BD2BD473CCF799ULL;
constexpr std::size_t kSampleLimit = 20;
constexpr std::size_t kDigestBufferSize = 1 << 20;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// The cause of a failure one level in: the library's own inner error, or the launcher's.
std::exception_ptr CauseOf(const std::exception& failure) {
    if (const auto* pck = dynamic_cast<const Pck::PckError*>(&failure); pck != nullptr && pck->Inner()) {
        return pck->Inner();
    }
    return InnerFailure(failure);
}

const std::exception& Innermost(const std::exception& failure) {
    const std::exception* current = &failure;
    for (int depth = 0; depth < 64; ++depth) {
        const std::exception* cause = ExceptionObject(CauseOf(*current));
        if (cause == nullptr) {
            break;
        }
        current = cause;
    }
    return *current;
}

std::string HexSha256(std::span<const std::uint8_t> bytes) {
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Streams one file through the shared buffer into its own digest and the archive's.
std::string HashFileInto(const fs::path& path, std::vector<std::uint8_t>& buffer, Sha256Hasher& archive,
                         const std::stop_token& token) {
    Platform::Descriptor fd(Platform::OpenForReading(path));
    Sha256Hasher file;
    for (;;) {
        ThrowIfStopRequested(token);
        const std::size_t count =
            Platform::ReadSome(fd.Get(), reinterpret_cast<char*>(buffer.data()), buffer.size(), path);
        if (count == 0) {
            break;
        }
        const auto block = std::span<const std::uint8_t>(buffer).first(count);
        file.Add(block);
        archive.Add(block);
    }
    return file.FinishHex();
}

std::string KeyValue(std::string_view key, std::string_view value) {
    return fmt::format(", {}={}", key, value);
}

std::string FlagText(bool value) {
    return value ? "True" : "False";
}

// Expected files by normalised path in upper case, so that any letter case matches.
std::unordered_map<std::string, const FileHashInfo*> ExpectedByKey(
    const std::vector<FileHashInfo>& expected) {
    std::unordered_map<std::string, const FileHashInfo*> byKey;
    byKey.reserve(expected.size());
    for (const FileHashInfo& file : expected) {
        if (!byKey.emplace(ToUpperInvariant(PckPatchService::NormalizeInnerPath(file.Path)), &file).second) {
            throw ArgumentError("The expected file list names an inner file twice: " + file.Path, "expected");
        }
    }
    return byKey;
}

}  // namespace

// ----- records -----

std::string PckIndexEntry::ToString() const {
    return fmt::format("PckIndexEntry {{ InnerPath = {}, Size = {} }}", InnerPath, Size);
}

std::string RepairedFileInfo::ToString() const {
    return fmt::format(
        "RepairedFileInfo {{ InnerPath = {}, LoadData = std::function<Bytes(std::stop_token)>, Size = {} }}",
        InnerPath, Size);
}

PckContainerUnreadableError::PckContainerUnreadableError(std::string archivePath, int failedReads,
                                                         int attemptedReads, std::string sample)
    : IoError(
          fmt::format("PCK container is not decryptable as a whole: {}; failedReads={}, attemptedReads={}, "
                      "sample={}",
                      archivePath, failedReads, attemptedReads, sample)),
      archivePath_(std::move(archivePath)),
      failedReads_(failedReads),
      attemptedReads_(attemptedReads),
      sample_(std::move(sample)) {}

// ----- the service -----

PckPatchService::PckPatchService(std::shared_ptr<Pck::PckArchiveService> archives,
                                 Pck::PckContentKeyProvider contentKeys)
    : archives_(std::move(archives)), contentKeys_(std::move(contentKeys)) {
    if (!archives_) {
        throw ArgumentError("The archive service is required.", "archives");
    }
}

std::string PckPatchService::NormalizeInnerPath(std::string_view path) {
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    const std::size_t start = normal.find_first_not_of('/');
    return start == std::string::npos ? std::string() : normal.substr(start);
}

bool PckPatchService::IsArchiveDamage(const std::exception& failure) {
    const std::exception& cause = Innermost(failure);
    if (const auto* pck = dynamic_cast<const Pck::PckError*>(&cause)) {
        switch (pck->Kind()) {
            case Pck::PckErrorKind::Cryptographic:
            case Pck::PckErrorKind::InvalidData:
            case Pck::PckErrorKind::Io:
            case Pck::PckErrorKind::FileNotFound:  // input/output errors, as a missing file is
            case Pck::PckErrorKind::EndOfData:     // and a stream that ends too soon
                return true;
            default:
                return false;
        }
    }
    if (dynamic_cast<const IoError*>(&cause) != nullptr ||
        dynamic_cast<const fs::filesystem_error*>(&cause) != nullptr) {
        return true;
    }
    // Exactly invalid data: a mismatch found by a check of our own is not damage of the reading.
    return typeid(cause) == typeid(InvalidDataError);
}

std::string PckPatchService::HashCacheKey(std::string_view containerName, std::string_view innerPath) {
    std::string container(containerName);
    std::replace(container.begin(), container.end(), '\\', '/');
    return "pck:" + ToLowerInvariant(container) + "|" + ToLowerInvariant(NormalizeInnerPath(innerPath));
}

std::uint64_t PckPatchService::ArchiveStamp(const fs::path& archivePath) {
    const auto facts = [](const fs::path& path) {
        const auto length = static_cast<std::uint64_t>(fs::file_size(path));
        const auto ticks = LocalHashCache::LastWriteTicks(path);
        if (!ticks) {
            throw IoError("Could not read the last-write time of '" + path.string() + "'", nullptr, 0, path);
        }
        return std::pair{length, static_cast<std::uint64_t>(*ticks)};
    };
    const auto [length, ticks] = facts(archivePath);
    std::uint64_t h = ((length ^ kStampSeed) * kStampPrime) ^ ticks;
    const fs::path pkx = Pck::PckPathUtils::GetPkxPath(archivePath);
    std::error_code error;
    if (fs::exists(pkx, error)) {
        const auto [pkxLength, pkxTicks] = facts(pkx);
        h = ((pkxLength ^ (h * kStampPrime)) * kStampPrime) ^ pkxTicks;
    }
    return h;
}

std::uint64_t PckPatchService::EntryStamp(std::uint64_t archiveStamp, const Pck::PckArchiveFileInfo& entry) {
    std::uint64_t h = (archiveStamp ^ kStampSeed) * kStampPrime;
    h = (h ^ static_cast<std::uint64_t>(entry.Size)) * kStampPrime;
    h = (h ^ static_cast<std::uint64_t>(entry.StoredSize)) * kStampPrime;
    return h ^ (entry.IsCompressed ? 1u : 0u);
}

std::string PckPatchService::GetLogicalArchiveName(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string upper = ToUpperInvariant(name);
    if (upper.ends_with(".PCK.NEW") || upper.ends_with(".PCK.OLD")) {
        return name.substr(0, name.size() - 4);
    }
    return name;
}

// ----- listing and verification -----

std::vector<PckIndexEntry> PckPatchService::ReadPckIndex(const fs::path& archivePath, std::stop_token token) {
    return WithLauncherCancellation(token, [&] {
        OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
        std::vector<PckIndexEntry> index;
        for (const auto& row : archives_->GetFileList(opened.Archive)) {
            index.push_back(PckIndexEntry{NormalizeInnerPath(row.Path), row.Size});
        }
        return index;
    });
}

std::vector<FileHashInfo> PckPatchService::VerifyPckFiles(
    const fs::path& archivePath, const std::string& containerName, const std::vector<FileHashInfo>& expected,
    LocalHashCache* hashCache, const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
    std::stop_token token) {
    return VerifyPckFilesCore(archivePath, containerName, expected, hashCache, progress, checkpoint, true,
                              token);
}

std::vector<FileHashInfo> PckPatchService::VerifyPckFiles(const fs::path& archivePath,
                                                          const std::string& containerName,
                                                          const std::vector<FileHashInfo>& expected,
                                                          LocalHashCache* hashCache, std::stop_token token) {
    return VerifyPckFilesCore(archivePath, containerName, expected, hashCache, {}, {}, false,
                              std::move(token));
}

std::vector<FileHashInfo> PckPatchService::VerifyPckFilesCore(
    const fs::path& archivePath, const std::string& containerName, const std::vector<FileHashInfo>& expected,
    LocalHashCache* hashCache, const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
    bool reportExtras, std::stop_token token) {
    return WithLauncherCancellation(token, [&] {
        return Verify(archivePath, containerName, expected, hashCache, progress, checkpoint, reportExtras,
                      token);
    });
}

std::vector<FileHashInfo> PckPatchService::Verify(
    const fs::path& archivePath, const std::string& containerName, const std::vector<FileHashInfo>& expected,
    LocalHashCache* hashCache, const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
    bool reportExtras, const std::stop_token& token) {
    const auto started = Clock::now();
    OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
    const double openSeconds = SecondsSince(started);
    const auto listStarted = Clock::now();
    const std::vector<Pck::PckArchiveFileInfo> listing = archives_->GetFileList(opened.Archive);
    const double listSeconds = SecondsSince(listStarted);

    const auto expectedByKey = ExpectedByKey(expected);
    const int expectedCount = static_cast<int>(expectedByKey.size());
    const std::uint64_t archiveStamp = ArchiveStamp(archivePath);
    std::unordered_set<std::string> seen;
    seen.reserve(listing.size());
    std::vector<FileHashInfo> problems;
    std::vector<std::string> missingSample;
    std::vector<std::string> damagedSample;

    struct ExactCheck {
        const Pck::PckArchiveFileInfo* Entry;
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

    int cacheHits = 0;
    int cacheMismatches = 0;
    int extras = 0;
    int sizeMismatches = 0;
    for (const Pck::PckArchiveFileInfo& entry : listing) {
        ThrowIfStopRequested(token);
        std::string key = NormalizeInnerPath(entry.Path);
        std::string folded = ToUpperInvariant(key);
        if (GuildIconService::IsGuildIconPath(key)) {
            seen.insert(std::move(folded));
            continue;
        }
        const auto found = expectedByKey.find(folded);
        if (found == expectedByKey.end()) {
            if (reportExtras) {
                ++extras;
                problems.push_back(FileHashInfo{std::string(), key, containerName, std::nullopt});
            }
            continue;
        }
        seen.insert(std::move(folded));
        const FileHashInfo& wanted = *found->second;
        if (wanted.Size && *wanted.Size != entry.Size) {
            ++sizeMismatches;
            problems.push_back(wanted);
            continue;
        }
        if (hashCache == nullptr) {
            queue.push_back(ExactCheck{&entry, &wanted, std::move(key), std::string(), 0});
            continue;
        }
        std::string cacheKey = HashCacheKey(containerName, key);
        const std::uint64_t stamp = EntryStamp(archiveStamp, entry);
        const auto cached = hashCache->TryGet(cacheKey, entry.Size, static_cast<std::int64_t>(stamp));
        if (cached) {
            ++cacheHits;
            if (!EqualsIgnoringAsciiCase(*cached, wanted.Hash)) {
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
    for (const FileHashInfo& file : expected) {
        const std::string key = NormalizeInnerPath(file.Path);
        if (seen.contains(ToUpperInvariant(key))) {
            continue;
        }
        ++missing;
        advance(key);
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
    const auto exactStarted = Clock::now();
    auto lastCheckpoint = Clock::now();
    double extractSeconds = 0;
    double hashSeconds = 0;
    std::int64_t bytesRead = 0;
    int checksDone = 0;
    int succeededReads = 0;
    int failedReads = 0;  // each one a damaged file
    // One pair of buffers serves every read, so a pass allocates only for its largest entry.
    Pck::PckReadBuffers buffers;
    for (const ExactCheck& check : queue) {
        ThrowIfStopRequested(token);
        // Only reading and hashing can find damage; a failing progress sink or checkpoint is the
        // caller's and must not mark a good file for repair.
        std::string digest;
        try {
            const auto readStarted = Clock::now();
            const auto content = archives_->ReadFile(opened.Archive, check.Entry->Path, buffers, token);
            extractSeconds += SecondsSince(readStarted);
            bytesRead += static_cast<std::int64_t>(content.size());
            ++succeededReads;
            const auto hashStarted = Clock::now();
            digest = HexSha256(content);
            hashSeconds += SecondsSince(hashStarted);
        } catch (const std::exception& failure) {
            if (!IsArchiveDamage(failure)) {
                throw;
            }
            ++failedReads;
            if (damagedSample.size() < kSampleLimit) {
                damagedSample.push_back(check.InnerPath + ": " + Innermost(failure).what());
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

        const bool good = EqualsIgnoringAsciiCase(digest, check.Expected->Hash);
        if (!check.CacheKey.empty()) {
            hashCache->Set(check.CacheKey, std::move(digest), check.Entry->Size,
                           static_cast<std::int64_t>(check.Stamp));
        }
        if (!good) {
            problems.push_back(*check.Expected);
        }
        ++checksDone;
        advance(check.InnerPath);
        const bool milestone = checksDone == 1000 || checksDone % 10000 == 0;
        if (hashCache != nullptr && checkpoint &&
            (milestone || Clock::now() - lastCheckpoint >= std::chrono::seconds(30))) {
            checkpoint(*hashCache);
            lastCheckpoint = Clock::now();
        }
        if (milestone) {
            const double elapsed = SecondsSince(exactStarted);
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
    const double total = SecondsSince(started);
    Logger::Debug(
        fmt::format("PCK verify done: {}, corrupted={}, exact={}/{}, cacheHits={}, read={}, total={:.1f}s, "
                    "open={:.3f}s, list={:.3f}s, extract={:.1f}s, hash={:.1f}s, rate={:.0f} expected files/s",
                    containerName, problems.size(), checksDone, queued, cacheHits,
                    ByteSizeFormatter::Format(bytesRead), total, openSeconds, listSeconds, extractSeconds,
                    hashSeconds, total > 0 ? expectedCount / total : 0.0));
    return problems;
}

// ----- write log -----

void PckPatchService::LogPckWriteStart(const fs::path& archivePath, std::string_view mode,
                                       std::optional<bool> isAesEncrypted, std::optional<int> totalFiles,
                                       int upserts, int removals) {
    std::string line = "PCK write start: launcherVersion=" + AppConfiguration::LauncherVersion();
    line += KeyValue("mode", mode);
    line += KeyValue("path", archivePath.string());
    line += KeyValue("isAesEncrypted", isAesEncrypted ? FlagText(*isAesEncrypted) : "unknown");
    line += KeyValue("totalFiles", totalFiles ? std::to_string(*totalFiles) : "unknown");
    line += KeyValue("upserts", std::to_string(upserts));
    line += KeyValue("removals", std::to_string(removals));
    Logger::Info(line);
}

void PckPatchService::LogPckWriteComplete(const fs::path& archivePath, std::string_view mode,
                                          std::stop_token token) {
    ThrowIfStopRequested(token);
    const Pck::PckArchiveInfo info = Pck::PckArchiveReader::Open(archivePath);
    const fs::path pkx = Pck::PckPathUtils::GetPkxPath(archivePath);
    const auto pckSize = Platform::FileSize(archivePath);
    const auto pkxSize = Platform::FileSize(pkx);
    const WrittenArchiveHashes hashes =
        ComputeWrittenArchiveHashes(pckSize ? std::optional(archivePath) : std::nullopt,
                                    pkxSize ? std::optional(pkx) : std::nullopt, std::move(token));
    std::string line = "PCK write complete: launcherVersion=" + AppConfiguration::LauncherVersion();
    line += KeyValue("mode", mode);
    line += KeyValue("path", archivePath.string());
    line += KeyValue("isAesEncrypted", FlagText(info.IsAesEncrypted));
    line += KeyValue("files", std::to_string(info.Entries.size()));
    line += KeyValue("pckSize", std::to_string(pckSize.value_or(0)));
    line += KeyValue("pckHash", hashes.PckHash);
    line += KeyValue("pkxSize", std::to_string(pkxSize.value_or(0)));
    line += KeyValue("pkxHash", hashes.PkxHash);
    line += KeyValue("archiveHash", hashes.ArchiveHash);
    Logger::Info(line);
}

WrittenArchiveHashes PckPatchService::ComputeWrittenArchiveHashes(const std::optional<fs::path>& pckPath,
                                                                  const std::optional<fs::path>& pkxPath,
                                                                  std::stop_token token) {
    if (!pckPath) {
        return WrittenArchiveHashes{"missing", pkxPath ? "unknown" : "none", "missing"};
    }
    Sha256Hasher archive;
    std::vector<std::uint8_t> buffer(kDigestBufferSize);
    WrittenArchiveHashes hashes;
    hashes.PckHash = HashFileInto(*pckPath, buffer, archive, token);
    hashes.PkxHash = pkxPath ? HashFileInto(*pkxPath, buffer, archive, token) : std::string("none");
    hashes.ArchiveHash = archive.FinishHex();
    return hashes;
}

// ----- progress adapter -----

ThrottledPckSaveProgress::ThrottledPckSaveProgress(Pck::PckSaveProgressSink inner,
                                                   const fs::path& archivePath, Milliseconds elapsed)
    : inner_(std::move(inner)), archiveName_(archivePath.filename().string()), elapsed_(std::move(elapsed)) {
    if (!elapsed_) {
        elapsed_ = [started = Clock::now()] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        };
    }
}

void ThrottledPckSaveProgress::Report(const Pck::PckSaveProgress& value) {
    std::lock_guard lock(mutex_);
    const std::int64_t t = elapsed_();
    const bool final = value.Percent >= 100 || EqualsIgnoringAsciiCase(value.Phase, "done");
    const bool forward = value.Phase != lastPhase_ || final ||
                         (value.Percent != lastPercent_ && t - lastForward_ >= 100) ||
                         (value.CurrentFile != lastFile_ && t - lastForward_ >= 250);
    if (forward) {
        lastPhase_ = value.Phase;
        lastFile_ = value.CurrentFile;
        lastPercent_ = value.Percent;
        lastForward_ = t;
        if (inner_) {
            inner_(value);
        }
    }
    if (t - lastLog_ > 29'999) {
        const double seconds = static_cast<double>(t) / 1000.0;
        Logger::Info(
            fmt::format("PCK save throughput: archive={}, phase={}, processed={}/{}, percent={}, "
                        "speed={:.0f} files/s, current={}",
                        archiveName_, value.Phase, value.Processed, value.Total, value.Percent,
                        seconds > 0 ? value.Processed / seconds : 0.0, value.CurrentFile));
        lastLog_ = t;
    }
}

Pck::PckSaveProgressSink ThrottledPckSaveProgress::Sink() {
    return [this](const Pck::PckSaveProgress& value) { Report(value); };
}

}  // namespace QuendaLauncher
