/*
 * Judges whether installed .pck/.pkx archives match a manifest, trying the cheapest evidence
 * first. CheckPckContainerFast compares a cached content digest with the target's, then with the
 * reference release's, and after that reads the archive index and verifies inner files. The cached
 * marks are bound to archive size and stamp, so a changed archive no longer finds its mark.
 * PckCheckedContainers carries stamps and before-repair flags from one check to the next under a
 * mutex. Whole-archive hashing and the stale-archive marks are separate paths that reuse the same
 * size and stamp helpers. Paths are compared ignoring case and separator style, and guild icons
 * are left out of digests and comparisons.
 */
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/GuildIconPaths.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "QuendaLauncher/Services/Update/Containers/StaleArchiveSizes.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

// The prefix keeps content marks and stale marks apart among the text keys of a LocalHashCache.
// Changing a prefix orphans the marks already stored, so the archives they cover are checked
// again.
constexpr std::string_view ContentMarkPrefix = "pck-content-v1:";
constexpr std::string_view StaleMarkPrefix = "stale-archive-checked-v1:";
constexpr std::size_t HashBlock = std::size_t{1} << 20;

std::string Upper(std::string_view text) {
    return ToUpperInvariant(text);
}

bool IsGuildIcon(std::string_view innerPath) {
    return GuildIconPaths::IsGuildIconPath(innerPath);
}

// Adds the file to whatever the hasher already holds, so successive calls hash the files as one
// concatenated stream. The caller supplies the block so that it can be reused, and it must not be
// empty. A read of 0 bytes ends the file, and the stop token is looked at before each block.
void FeedFile(Sha256Hasher& hasher, const fs::path& path, std::vector<std::uint8_t>& block,
              const std::stop_token& token) {
    const Platform::Descriptor file = Platform::OpenFile(path, Platform::OpenMode::Read);
    for (;;) {
        ThrowIfStopRequested(token);
        const std::size_t got =
            Platform::ReadSome(file.Get(), reinterpret_cast<char*>(block.data()), block.size(), path);
        if (got == 0) {
            return;
        }
        // Only the first bytes up to the read count are new; the rest of the block may still hold
        // data of an earlier read.
        hasher.Add(std::span(block.data(), got));
    }
}

}  // namespace

std::string PckContainerCurrentState::ToString() const {
    return fmt::format("PckContainerCurrentState {{ IsCurrent = {}, Reason = {}, HashSeconds = {} }}",
                       IsCurrent ? "True" : "False", Reason, HashSeconds);
}

std::string PckFastCheckResult::ToString() const {
    std::string issues;
    for (const FileHashInfo& issue : Issues) {
        issues += (issues.empty() ? "" : "; ") + issue.ToString();
    }
    return fmt::format(
        "PckFastCheckResult {{ Issues = [{}], Reason = {}, IndexEntries = {}, InnerReads = {} }}", issues,
        Reason, IndexEntries, InnerReads);
}

// Each method here upper-cases its key, so callers may pass any case. Separators are not changed,
// so the key should come from ContainerKey. The lock covers one call, not a sequence of calls.
void PckCheckedContainers::RecordStamp(std::string_view containerKey, std::int64_t stamp) {
    std::lock_guard lock(mutex_);
    stamps_[Upper(containerKey)] = stamp;
}

// Returns a copy made under the lock; nullopt means the container was never recorded or has been
// forgotten.
std::optional<std::int64_t> PckCheckedContainers::StampOf(std::string_view containerKey) const {
    std::lock_guard lock(mutex_);
    const auto found = stamps_.find(Upper(containerKey));
    return found == stamps_.end() ? std::nullopt : std::optional(found->second);
}

void PckCheckedContainers::ForgetStamp(std::string_view containerKey) {
    std::lock_guard lock(mutex_);
    stamps_.erase(Upper(containerKey));
}

// The flag is independent of the stamp: ForgetStamp leaves it in place, and adding it twice has no
// further effect.
void PckCheckedContainers::AddCheckedBeforeRepair(std::string_view containerKey) {
    std::lock_guard lock(mutex_);
    beforeRepair_.insert(Upper(containerKey));
}

void PckCheckedContainers::RemoveCheckedBeforeRepair(std::string_view containerKey) {
    std::lock_guard lock(mutex_);
    beforeRepair_.erase(Upper(containerKey));
}

bool PckCheckedContainers::WasCheckedBeforeRepair(std::string_view containerKey) const {
    std::lock_guard lock(mutex_);
    return beforeRepair_.contains(Upper(containerKey));
}

PckContainerState::PckContainerState(IPckPatchService& patches, PckCheckedContainers& checked,
                                     fs::path clientFolder)
    : patches_(patches), checked_(checked), clientFolder_(std::move(clientFolder)) {}

// Changes separators only, as in "Data\A.pck" to "Data/A.pck". Case is kept for display, so
// comparisons have to fold it themselves.
std::string PckContainerState::ContainerKey(std::string_view manifestPath) {
    std::string key(manifestPath);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// For a key that is empty or all slashes the search finds nothing, and the cap at the key's size
// erases everything, leaving "". Otherwise "\Gfx\A.dds" becomes "Gfx/A.dds".
std::string PckContainerState::InnerKey(std::string_view innerPath) {
    std::string key = ContainerKey(innerPath);
    key.erase(0, std::min(key.find_first_not_of('/'), key.size()));
    return key;
}

std::string PckContainerState::HintKey(std::string_view manifestPath) {
    return Upper(ContainerKey(manifestPath));
}

// Path and hash are lower-cased and the hash is trimmed, so manifests that differ only in spelling
// give the same digest. Path "\Gfx\A.dds", hash " AB12 " and size 10 become the line
// "gfx/a.dds|ab12|10". Stored marks are compared with this value, so any change to the line format
// invalidates them.
std::string PckContainerState::BuildPckContentDigest(const PckContainerEntry& container) {
    std::vector<std::string> lines;
    for (const PckInnerFileEntry& file : container.Files()) {
        if (IsGuildIcon(file.InnerPath())) {
            continue;
        }
        lines.push_back(fmt::format("{}|{}|{}", ToLowerInvariant(InnerKey(file.InnerPath())),
                                    ToLowerInvariant(Trim(Json::Text(file.hash))), file.size));
    }
    // Sorting makes the digest independent of the order in which the manifest lists its files.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    return Sha256Hex(text);
}

std::string PckContainerState::ContentMarkKey(std::string_view manifestPath) {
    return std::string(ContentMarkPrefix) + ToLowerInvariant(ContainerKey(manifestPath));
}

// Built from the file name without its folder, unlike the content mark, which uses the whole
// manifest path.
std::string PckContainerState::StaleMarkKey(const fs::path& pckPath) {
    return std::string(StaleMarkPrefix) + ToLowerInvariant(pckPath.filename().string());
}

// Throws when the .pck is missing, because file_size is called without an error code. A missing
// .pkx is normal and adds nothing: 3000 bytes plus a 500-byte .pkx give 3500, and without it 3000.
std::int64_t PckContainerState::LocalArchiveSize(const fs::path& pckPath) {
    auto size = static_cast<std::int64_t>(fs::file_size(pckPath));
    const fs::path pkx = Quenda::Data::Pck::PckPathUtils::GetPkxPath(pckPath);
    std::error_code error;
    if (fs::is_regular_file(pkx, error)) {
        size += static_cast<std::int64_t>(fs::file_size(pkx));
    }
    return size;
}

std::int64_t PckContainerState::ArchiveStamp(const fs::path& pckPath) {
    return static_cast<std::int64_t>(PckVerifier::ArchiveStamp(pckPath));
}

// Call this only once the archive is known to match the container, since later checks accept the
// mark without reading the archive. The stamp is taken here, so it describes the archive as it is
// at the time of writing the mark.
void PckContainerState::WritePckContentMark(const PckContainerEntry& container, const fs::path& pckPath,
                                            LocalHashCache& cache, std::int64_t pairSize) {
    std::string digest = BuildPckContentDigest(container);
    // Logged before the Set call because the digest is moved into the cache there.
    Logger::Debug(
        fmt::format("PCK content mark updated: {}, digest={}", container.Path(), digest.substr(0, 16)));
    cache.Set(ContentMarkKey(container.Path()), std::move(digest), pairSize, ArchiveStamp(pckPath));
}

// A found mark tells which content the archive was verified as, not that it fits this container;
// the caller still has to compare it with a digest.
std::optional<std::string> PckContainerState::TryGetPckContentMark(const PckContainerEntry& container,
                                                                   const LocalHashCache& cache,
                                                                   std::int64_t pairSize,
                                                                   std::int64_t stamp) {
    return cache.TryGet(ContentMarkKey(container.Path()), pairSize, stamp);
}

// Sorts the container's files into issues (absent or of another size) and files whose content must
// be read (right size and listed in toReadUpper). A file of the wrong size is never queued for
// reading, since its size already condemns it. toReadUpper must hold upper-cased inner keys,
// otherwise nothing matches and the files pass on size alone.
PckIndexComparison PckContainerState::CompareContainerIndex(const PckContainerEntry& container,
                                                            const std::vector<PckIndexEntry>& index,
                                                            const std::set<std::string>& toReadUpper) {
    const std::string containerKey = ContainerKey(container.Path());
    std::unordered_map<std::string, std::int64_t> sizes;
    std::vector<std::string> order;  // inner keys in order of first appearance
    for (const PckIndexEntry& entry : index) {
        std::string key = InnerKey(entry.InnerPath);
        // For a path that occurs twice in the index the last size wins, while the order list keeps
        // only its first appearance, so an extra file is reported once.
        if (sizes.insert_or_assign(Upper(key), entry.Size).second) {
            order.push_back(std::move(key));
        }
    }
    PckIndexComparison result;
    std::unordered_set<std::string> expected;
    for (const PckInnerFileEntry& file : container.Files()) {
        const std::string key = InnerKey(file.InnerPath());
        expected.insert(Upper(key));
        if (IsGuildIcon(key)) {
            continue;
        }
        FileHashInfo info{std::string(Json::Text(file.hash)), key, containerKey, file.size};
        const auto found = sizes.find(Upper(key));
        if (found == sizes.end()) {
            ++result.Missing;
            result.Issues.push_back(std::move(info));
        } else if (found->second != file.size) {
            ++result.SizeMismatches;
            result.Issues.push_back(std::move(info));
        } else if (toReadUpper.contains(Upper(key))) {
            result.ToRead.push_back(std::move(info));
        }
    }
    // Walks the order list instead of the hash map, so extras are reported in index order.
    for (const std::string& key : order) {
        if (!expected.contains(Upper(key)) && !IsGuildIcon(key)) {
            ++result.Extra;
            // An extra has no manifest data; the empty hash and absent size set it apart from a
            // missing or wrong-sized file.
            result.Issues.push_back({std::string(), key, containerKey, std::nullopt});
        }
    }
    return result;
}

// Lists what must change to turn the reference's content into the target's: new or changed files
// with the target's hash and size, then dropped files with an empty hash and no size. With
// reference files a and b, and a target holding a changed b and a new c, the result is b, c, a.
std::vector<FileHashInfo> PckContainerState::DiffPckContainerFiles(const PckContainerEntry& reference,
                                                                   const PckContainerEntry& target) {
    const std::string containerKey = ContainerKey(target.Path());
    std::unordered_map<std::string, const PckInnerFileEntry*> byKey;
    for (const PckInnerFileEntry& file : reference.Files()) {
        byKey[Upper(InnerKey(file.InnerPath()))] = &file;
    }
    std::vector<FileHashInfo> diff;
    std::unordered_set<std::string> targetKeys;
    for (const PckInnerFileEntry& file : target.Files()) {
        const std::string key = InnerKey(file.InnerPath());
        targetKeys.insert(Upper(key));
        if (IsGuildIcon(key)) {
            continue;
        }
        const auto found = byKey.find(Upper(key));
        if (found != byKey.end() && found->second->size == file.size &&
            EqualsIgnoringAsciiCase(Json::Text(found->second->hash), Json::Text(file.hash))) {
            continue;
        }
        diff.push_back({std::string(Json::Text(file.hash)), key, containerKey, file.size});
    }
    // Keeps a path listed twice in the reference from being reported as removed twice.
    std::unordered_set<std::string> removed;
    for (const PckInnerFileEntry& file : reference.Files()) {
        const std::string key = InnerKey(file.InnerPath());
        if (!targetKeys.contains(Upper(key)) && !IsGuildIcon(key) && removed.insert(Upper(key)).second) {
            diff.push_back({std::string(), key, containerKey, std::nullopt});
        }
    }
    return diff;
}

// The size table is consulted first, so the cache lookup is made only for matching archives.
// Because the lookup includes size and stamp, an archive altered after its check counts as
// unchecked again.
bool PckContainerState::IsUncheckedStaleArchive(const fs::path& pckPath, const LocalHashCache& cache) {
    if (!StaleArchiveSizes::MatchesFile(pckPath)) {
        return false;
    }
    return !cache.TryGet(StaleMarkKey(pckPath), LocalArchiveSize(pckPath), ArchiveStamp(pckPath)).has_value();
}

void PckContainerState::MarkStaleArchiveChecked(const fs::path& pckPath, LocalHashCache& cache) {
    const std::string key = StaleMarkKey(pckPath);
    // The stored hash carries no information about the archive; IsUncheckedStaleArchive only asks
    // whether an entry exists for this key, size and stamp.
    cache.Set(key, Sha256Hex(key), LocalArchiveSize(pckPath), ArchiveStamp(pckPath));
}

bool PckContainerState::HasUncheckedStaleArchive(const fs::path& clientFolder, const fs::path& cacheFile) {
    try {
        std::unique_ptr<LocalHashCache> cache;
        for (const fs::path& folder : {clientFolder, clientFolder / "ridazar"}) {
            for (const StaleArchiveSizes::Row& row : StaleArchiveSizes::Rows()) {
                const fs::path pck = folder / row.FileName;
                if (!StaleArchiveSizes::MatchesFile(pck)) {
                    continue;
                }
                // Loaded on the first size match and then kept for the rest of the scan, so a
                // client without such archives never pays for reading the cache file.
                if (!cache) {
                    cache = LocalHashCache::Load(cacheFile);
                }
                if (IsUncheckedStaleArchive(pck, *cache)) {
                    return true;
                }
            }
        }
    } catch (const std::exception& failure) {
        // An exception from any archive ends the whole scan, so the archives after it are not
        // looked at.
        Logger::Warning(fmt::format("Stale archive check skipped: {}", failure.what()));
    }
    return false;
}

// Both files go through one hasher, .pck first; swapping them would give a different hash. The
// .pkx is optional, and its absence leaves the hash of the .pck alone.
std::string PckContainerState::ComputeInstalledPckArchiveHash(const fs::path& clientFolder,
                                                              std::string_view manifestPath,
                                                              std::stop_token token) {
    // Outside text never leaves the client folder.
    const fs::path path = ResolveUnderRoot(clientFolder, manifestPath);
    Sha256Hasher hasher;
    std::vector<std::uint8_t> block(HashBlock);
    FeedFile(hasher, path, block, token);
    const std::string name = path.filename().string();
    if (EndsWithIgnoringAsciiCase(name, ".pck")) {
        const fs::path pkx = Quenda::Data::Pck::PckPathUtils::GetPkxPath(path);
        std::error_code error;
        if (fs::is_regular_file(pkx, error)) {
            FeedFile(hasher, pkx, block, token);
        }
    }
    return hasher.FinishHex();
}

// Answers from the cheapest test that can decide: manifest data present, then total size, then the
// full hash. HashSeconds stays 0 unless the archive was hashed. A missing .pck is not reported as
// a state; the size query throws.
PckContainerCurrentState PckContainerState::GetInstalledPckContainerCurrentState(
    const PckContainerEntry& container, std::stop_token token) {
    const std::string_view expectedHash = Json::Text(container.archiveHash);
    if (container.ArchiveSize() <= 0 || expectedHash.empty()) {
        return {false, "missing-manifest-archive-hash", 0};
    }
    const fs::path pck = ResolveUnderRoot(clientFolder_, container.Path());
    const std::int64_t local = LocalArchiveSize(pck);
    // Archives of different length cannot be the same bytes, so an expected 3500 against an actual
    // 3400 is settled without reading them.
    if (local != container.ArchiveSize()) {
        return {false,
                fmt::format("archive-size-mismatch expected={} actual={}", container.ArchiveSize(), local),
                0};
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string hash = ComputeInstalledPckArchiveHash(clientFolder_, container.Path(), token);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (EqualsIgnoringAsciiCase(hash, expectedHash)) {
        return {true, "archive-hash-computed-match", seconds};
    }
    return {false, "archive-hash-computed-mismatch", seconds};
}

// Returns the issues that separate the installed archive from the container, with a reason naming
// the evidence used. An IndexEntries of -1 shows that a mark settled it and the archive was not
// opened. pairSize is used for both looking up and writing the mark, so it must be the combined
// size that LocalArchiveSize gives.
PckFastCheckResult PckContainerState::CheckPckContainerFast(
    const ChunkManifest& target, const PckContainerEntry& container, const fs::path& pckPath,
    std::int64_t pairSize, LocalHashCache& cache, const ReferenceManifest& reference,
    const PckCheckHints& hints, std::stop_token token) {
    const std::string key = ContainerKey(container.Path());
    const std::int64_t stamp = ArchiveStamp(pckPath);
    const std::string expected = BuildPckContentDigest(container);
    const std::optional<std::string> stored = TryGetPckContentMark(container, cache, pairSize, stamp);
    const auto hinted = hints.find(Upper(key));
    const std::vector<FileHashInfo>* hintList = hinted == hints.end() ? nullptr : &hinted->second;
    // The presence of an entry counts, even with an empty list: it rules out both mark shortcuts.
    const bool hasHints = hintList != nullptr;
    // The mark of a repair that started on a checked archive serves the one check after that
    // repair, whichever way this check goes: a later one reads the archive for itself.
    const bool checkedBeforeRepair = checked_.WasCheckedBeforeRepair(key);
    checked_.RemoveCheckedBeforeRepair(key);

    // Hints name files touched since, so a mark alone may not settle the container then.
    if (!hasHints && stored && EqualsIgnoringAsciiCase(*stored, expected)) {
        checked_.RecordStamp(key, stamp);
        return {{}, "content-mark", -1, 0};
    }

    const ChunkManifest* referenceManifest = reference ? reference() : nullptr;
    const PckContainerEntry* referenceContainer = nullptr;
    // Diffing the target against itself would yield nothing, so the same manifest object does not
    // serve as a reference.
    if (referenceManifest != nullptr && referenceManifest != &target) {
        for (const PckContainerEntry& candidate : Json::Items(referenceManifest->pckContainers)) {
            if (EqualsIgnoringAsciiCase(ContainerKey(candidate.Path()), key)) {
                referenceContainer = &candidate;
                break;
            }
        }
    }
    std::vector<FileHashInfo> diff = referenceContainer
                                         ? DiffPckContainerFiles(*referenceContainer, container)
                                         : std::vector<FileHashInfo>{};
    // The archive is known to hold exactly the reference's content, so the manifest difference is
    // the list of issues. If the reference mark matches and the target changes three files, those
    // three are returned without opening the archive. No new mark is written, as the archive does
    // not match the target yet.
    if (!hasHints && referenceContainer && stored &&
        EqualsIgnoringAsciiCase(*stored, BuildPckContentDigest(*referenceContainer))) {
        checked_.RecordStamp(key, stamp);
        return {std::move(diff), fmt::format("installed-v{}-mark-diff", referenceManifest->Version()), -1, 0};
    }

    const std::vector<PckIndexEntry> index = patches_.ReadPckIndex(pckPath, token);
    std::set<std::string> toRead;
    for (const FileHashInfo& entry : diff) {
        toRead.insert(Upper(InnerKey(entry.Path)));
    }
    if (hintList) {
        for (const FileHashInfo& entry : *hintList) {
            toRead.insert(Upper(InnerKey(entry.Path)));
        }
    }
    // Selective reading needs both hints and a check that preceded the repair. Without either,
    // nothing vouches for the untouched files, so every file of matching size is read.
    const bool readAll = !hasHints || !checkedBeforeRepair;
    if (readAll) {
        for (const PckInnerFileEntry& file : container.Files()) {
            toRead.insert(Upper(InnerKey(file.InnerPath())));
        }
    }
    PckIndexComparison comparison = CompareContainerIndex(container, index, toRead);
    std::vector<FileHashInfo> issues = std::move(comparison.Issues);
    if (!comparison.ToRead.empty()) {
        std::vector<FileHashInfo> bad =
            patches_.VerifyPckFiles(pckPath, std::string(container.Path()), comparison.ToRead, &cache, token);
        issues.insert(issues.end(), std::make_move_iterator(bad.begin()), std::make_move_iterator(bad.end()));
    }
    // The stamp records that the archive was checked, even when issues were found; only a check
    // without issues earns the content mark below.
    checked_.RecordStamp(key, stamp);
    if (issues.empty()) {
        WritePckContentMark(container, pckPath, cache, pairSize);
    }
    // One missing file and two of wrong size in a full read give "index(missing=1 extra=0 size=2,
    // read all)". Content mismatches found by reading are not counted here.
    std::string reason =
        fmt::format("index(missing={} extra={} size={}{})", comparison.Missing, comparison.Extra,
                    comparison.SizeMismatches, readAll ? ", read all" : "");
    return {std::move(issues), std::move(reason), static_cast<std::int32_t>(index.size()),
            static_cast<std::int32_t>(comparison.ToRead.size())};
}

}  // namespace QuendaLauncher
