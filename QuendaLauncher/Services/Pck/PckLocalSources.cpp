#include "QuendaLauncher/Services/Pck/PckLocalSources.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

namespace {

// No inner file of an archive is larger than its 32-bit size field allows, so a loose file read
// without an expected size is bounded by that.
constexpr std::uint64_t kLargestInnerFile = std::numeric_limits<std::uint32_t>::max();

// Paths of archives meet ignoring letter case.
std::string SourceKey(const fs::path& archivePath) {
    return ToUpperInvariant(archivePath.string());
}

std::string IndexKey(std::string_view innerPath) {
    return ToUpperInvariant(PckNames::NormalizeInnerPath(innerPath));
}

// "<stem>.<anything>.<kind><ext>", letters in any case, as a Windows wildcard would match.
bool MatchesSideFile(const std::string& name, const std::string& stem, const std::string& suffix) {
    const std::string upper = ToUpperInvariant(name);
    const std::string head = ToUpperInvariant(stem) + ".";
    const std::string tail = ToUpperInvariant(suffix);
    return upper.size() >= head.size() + tail.size() && upper.starts_with(head) && upper.ends_with(tail);
}

// Whether a check recorded another digest than the wanted one for this entry of the archive as
// it is now. Anything unknown or unreadable says no: the entry is then read and checked.
bool RecordedAsOther(const RecordedDigests& recorded, const fs::path& archivePath, std::string_view innerPath,
                     const Pck::PckFileEntry& entry, std::string_view wantedSha256) {
    if (recorded.Cache == nullptr || recorded.ContainerName.empty() || IsBlank(wantedSha256)) {
        return false;
    }
    std::uint64_t archiveStamp = 0;
    try {
        archiveStamp = PckVerifier::ArchiveStamp(archivePath);
    } catch (const std::exception&) {
        return false;
    }
    const auto digest = recorded.Cache->TryGet(
        PckVerifier::HashCacheKey(recorded.ContainerName, innerPath), static_cast<std::int64_t>(entry.Size),
        static_cast<std::int64_t>(PckVerifier::EntryStamp(archiveStamp, entry)));
    return digest && !EqualsIgnoringAsciiCase(*digest, wantedSha256);
}

}  // namespace

// ----- gates and sources -----

bool StoppableGate::EnterOrAwaitLeave(const std::stop_token& token) {
    std::unique_lock lock(mutex_);
    if (!held_) {
        held_ = true;
        return true;
    }
    const std::uint64_t seen = leaves_;
    if (!free_.wait(lock, token, [&] { return leaves_ != seen; })) {
        throw CancelledError();
    }
    return false;
}

void StoppableGate::Leave() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        ++leaves_;
    }
    // Every waiter looks again: those that only wanted what the holder opened go on at once
    // instead of passing the gate one after another.
    free_.notify_all();
}

const Pck::PckFileEntry* LocalArchiveSource::Find(std::string_view innerPath) const {
    const auto found = Index.find(IndexKey(innerPath));
    return found == Index.end() ? nullptr : &Archive.Entries[found->second];
}

// ----- the lookups -----

PckLocalSources::PckLocalSources(std::shared_ptr<Pck::PckArchiveService> archives)
    : archives_(std::move(archives)) {}

std::optional<Pck::Bytes> PckLocalSources::TryLoadInnerFileFromLocalSources(
    const fs::path& gameFolder, const fs::path& archivePath, std::string_view innerPath,
    std::int64_t expectedSize, std::string_view expectedSha256, std::stop_token token,
    const RecordedDigests& recorded) {
    ThrowIfStopRequested(token);
    // The inner path comes from a manifest: it must not lead out of the game folder.
    std::optional<fs::path> loose;
    try {
        loose = ResolveUnderRoot(gameFolder, PckNames::NormalizeInnerPath(innerPath));
    } catch (const InvalidDataError& failure) {
        Logger::Debug(fmt::format("PCK local loose source skipped: {} ({})", BoundForMessage(innerPath),
                                  failure.what()));
    }
    if (loose) {
        if (auto bytes = TryLoadExpectedLooseFile(*loose, expectedSize, expectedSha256, token)) {
            return bytes;
        }
    }
    for (const fs::path& candidate : GetLocalArchiveCandidates(archivePath)) {
        ThrowIfStopRequested(token);
        // The cache records digests of the live archive only.
        const bool live = candidate == archivePath;
        if (auto bytes =
                TryLoadExpectedInnerFileFromArchive(candidate, innerPath, expectedSize, expectedSha256, token,
                                                    live ? recorded : RecordedDigests{})) {
            return bytes;
        }
    }
    return std::nullopt;
}

std::optional<Pck::Bytes> PckLocalSources::TryLoadExpectedLooseFile(const fs::path& filePath,
                                                                    std::int64_t expectedSize,
                                                                    std::string_view expectedSha256,
                                                                    std::stop_token token) {
    ThrowIfStopRequested(token);
    try {
        std::error_code error;
        if (!fs::is_regular_file(filePath, error)) {
            return std::nullopt;
        }
        if (IsBlank(expectedSha256)) {
            Logger::Debug("PCK local loose source skipped: " + filePath.string() + " (no expected hash)");
            return std::nullopt;
        }
        if (expectedSize >= 0 && fs::file_size(filePath) != static_cast<std::uintmax_t>(expectedSize)) {
            return std::nullopt;
        }
        Pck::Bytes bytes = Platform::ReadFileBytes(
            filePath, expectedSize >= 0 ? static_cast<std::uint64_t>(expectedSize) : kLargestInnerFile);
        ThrowIfStopRequested(token);
        if (!MatchesExpected(bytes, expectedSize, expectedSha256)) {
            return std::nullopt;
        }
        Logger::Debug("PCK local source hit: loose file " + filePath.string());
        return bytes;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& failure) {
        Logger::Debug(
            fmt::format("PCK local loose source skipped: {} ({})", filePath.string(), failure.what()));
        return std::nullopt;
    }
}

std::optional<Pck::Bytes> PckLocalSources::TryLoadExpectedInnerFileFromArchive(
    const fs::path& archivePath, std::string_view innerPath, std::int64_t expectedSize,
    std::string_view expectedSha256, std::stop_token token, const RecordedDigests& recorded) {
    try {
        return PckSupport::WithLauncherCancellation(token, [&]() -> std::optional<Pck::Bytes> {
            const std::shared_ptr<LocalArchiveSource> source = GetLocalArchiveSource(archivePath, token);
            if (!source) {
                return std::nullopt;
            }
            const Pck::PckFileEntry* entry = source->Find(innerPath);
            if (entry == nullptr || (expectedSize >= 0 && entry->Size != expectedSize)) {
                return std::nullopt;
            }
            if (RecordedAsOther(recorded, archivePath, innerPath, *entry, expectedSha256)) {
                return std::nullopt;
            }
            ThrowIfStopRequested(token);
            // Each read opens the files anew, so readers of one source need no turns.
            Pck::Bytes bytes = Pck::PckArchiveReader::ReadContent(source->Archive.Info, *entry);
            if (!MatchesExpected(bytes, expectedSize, expectedSha256)) {
                return std::nullopt;
            }
            Logger::Debug(fmt::format("PCK local source hit: {} from {}", innerPath, archivePath.string()));
            std::lock_guard lock(sourcesMutex_);
            unusableSources_.erase(SourceKey(archivePath));
            return bytes;
        });
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& failure) {
        RememberUnusable(archivePath);
        Logger::Warning(
            fmt::format("PCK local source unreadable ({}): {}", archivePath.string(), failure.what()));
        return std::nullopt;
    }
}

std::shared_ptr<LocalArchiveSource> PckLocalSources::GetLocalArchiveSource(const fs::path& archivePath,
                                                                           std::stop_token token) {
    const std::optional<std::string> stamp = GetFileStamp(archivePath);
    if (!stamp) {
        return nullptr;
    }
    const std::string key = SourceKey(archivePath);
    const auto cached = [&]() -> std::shared_ptr<LocalArchiveSource> {
        const auto found = localSources_.find(key);
        return found != localSources_.end() && found->second->Stamp == *stamp ? found->second : nullptr;
    };
    const auto failedBefore = [&] {
        const auto failed = unusableSources_.find(key);
        return failed != unusableSources_.end() && failed->second == *stamp;
    };
    // Requests that find the archive being opened wait for that, not for the gate in turn: each
    // look in the cache again whenever the gate is left.
    for (;;) {
        std::shared_ptr<LocalArchiveSource> replaced;  // let go outside the lock
        {
            std::lock_guard lock(sourcesMutex_);
            if (failedBefore()) {
                return nullptr;
            }
            if (auto source = cached()) {
                return source;
            }
            if (const auto found = localSources_.find(key); found != localSources_.end()) {
                replaced = std::move(found->second);
                localSources_.erase(found);
            }
        }
        replaced.reset();
        if (sourceGate_.EnterOrAwaitLeave(token)) {
            break;
        }
    }
    const StoppableGate::Held held(sourceGate_);
    {
        // Another request may have opened it just before this one took the gate, or found that
        // it fails.
        std::lock_guard lock(sourcesMutex_);
        if (failedBefore()) {
            return nullptr;
        }
        if (auto source = cached()) {
            return source;
        }
    }
    auto source = std::make_shared<LocalArchiveSource>();
    source->Stamp = *stamp;
    try {
        source->Archive = PckSupport::WithLauncherCancellation(token, [&] {
            // Opened as a reader: the archive may be the one a container install is writing
            // at this moment, so its journal's temporary files are not this lookup's to sweep.
            return archives_->OpenArchive(PckWorkingPaths::FullPath(archivePath), token);
        });
        Pck::PckMutableArchive& archive = source->Archive;
        if (!archive.Info.ContentKey && archive.ContentKey) {
            archive.Info.ContentKey = archive.ContentKey;  // what the reads decrypt with
        }
        for (std::size_t i = 0; i < archive.Entries.size(); ++i) {
            source->Index.insert_or_assign(IndexKey(Pck::PckPathUtils::Normalize(archive.Entries[i].Path)),
                                           i);
        }
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Remembered while the gate is still held, so that the requests waiting for it find the
        // failure and do not open the archive again each in turn.
        RememberUnusable(archivePath);
        throw;
    }
    std::shared_ptr<LocalArchiveSource> replaced;  // let go outside the lock
    {
        std::lock_guard lock(sourcesMutex_);
        replaced = std::exchange(localSources_[key], source);
    }
    replaced.reset();
    Logger::Debug(
        fmt::format("PCK local source indexed: {} ({} entries)", archivePath.string(), source->Index.size()));
    return source;
}

void PckLocalSources::RememberUnusable(const fs::path& archivePath) {
    if (const auto stamp = GetFileStamp(archivePath)) {
        std::lock_guard lock(sourcesMutex_);
        unusableSources_.insert_or_assign(SourceKey(archivePath), *stamp);
    }
}

void PckLocalSources::DisposeLocalSources() {
    std::unordered_map<std::string, std::shared_ptr<LocalArchiveSource>> forgotten;
    {
        std::lock_guard lock(sourcesMutex_);
        forgotten.swap(localSources_);
    }
    // Each source closes here, or when the last reader still using it lets it go.
}

// ----- stamps, candidates, matching -----

std::optional<std::string> PckLocalSources::GetFileStamp(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t length = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> ticks = LocalHashCache::LastWriteTicks(path);
    if (!ticks) {
        return std::nullopt;
    }
    return fmt::format("{}:{}", length, *ticks);
}

std::vector<fs::path> PckLocalSources::GetLocalArchiveCandidates(const fs::path& archivePath) {
    const PckWorkingPaths paths = PckWorkingPaths::For(archivePath);
    const fs::path& full = paths.LivePck;
    std::vector<fs::path> candidates{paths.StagedPck, full, paths.BackupPck};
    const fs::path folder = full.parent_path();
    std::error_code error;
    if (!folder.empty() && fs::is_directory(folder, error)) {
        const std::string stem = full.stem().string();
        const std::string extension = full.extension().string();
        std::vector<fs::path> stages;
        std::vector<fs::path> backups;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error)) {
                continue;
            }
            const std::string name = it->path().filename().string();
            if (MatchesSideFile(name, stem, ".stage" + extension)) {
                stages.push_back(it->path());
            } else if (MatchesSideFile(name, stem, ".bak" + extension)) {
                backups.push_back(it->path());
            }
        }
        // The listing order of a folder is not stable across file systems; names are.
        std::sort(stages.begin(), stages.end());
        std::sort(backups.begin(), backups.end());
        candidates.insert(candidates.end(), stages.begin(), stages.end());
        candidates.insert(candidates.end(), backups.begin(), backups.end());
    }
    std::vector<fs::path> unique;
    std::unordered_set<std::string> seen;
    for (fs::path& candidate : candidates) {
        if (!IsBlank(candidate.string()) && seen.insert(SourceKey(candidate)).second) {
            unique.push_back(std::move(candidate));
        }
    }
    return unique;
}

bool PckLocalSources::MatchesExpected(std::span<const std::uint8_t> bytes, std::int64_t expectedSize,
                                      std::string_view expectedSha256) {
    if (expectedSize >= 0 && static_cast<std::uint64_t>(expectedSize) != bytes.size()) {
        return false;
    }
    if (IsBlank(expectedSha256)) {
        return true;
    }
    const std::string digest =
        Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return EqualsIgnoringAsciiCase(digest, expectedSha256);
}

}  // namespace QuendaLauncher
