#pragma once
// What the update engine knows about the archives of an installed client: the content mark that
// lets a verification skip an archive it already found intact, the fast check (mark, then the
// installed release's mark, then the index with selective inner reads), the exact state by
// whole-archive hash, and the stale-archive mark of archives that must be read in full once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

class IPckPatchService;

struct PckContainerCurrentState {
    bool IsCurrent = false;
    std::string Reason;
    double HashSeconds = 0;  // 0 when the archive was not hashed

    friend bool operator==(const PckContainerCurrentState&, const PckContainerCurrentState&) = default;
    std::string ToString() const;
};

struct PckFastCheckResult {
    std::vector<FileHashInfo> Issues;  // empty when the container is intact
    std::string Reason;
    std::int32_t IndexEntries = -1;  // -1 when the index was not read
    std::int32_t InnerReads = 0;

    friend bool operator==(const PckFastCheckResult&, const PckFastCheckResult&) = default;
    std::string ToString() const;
};

struct PckIndexComparison {
    std::vector<FileHashInfo> Issues;
    std::vector<FileHashInfo> ToRead;
    std::int32_t Missing = 0;
    std::int32_t Extra = 0;
    std::int32_t SizeMismatches = 0;
};

// Which containers this process has checked, and at which archive stamp; a repair that starts
// on an archive still at that stamp may trust the check. Keys ignore case.
class PckCheckedContainers {
public:
    void RecordStamp(std::string_view containerKey, std::int64_t stamp);
    std::optional<std::int64_t> StampOf(std::string_view containerKey) const;
    void ForgetStamp(std::string_view containerKey);
    void AddCheckedBeforeRepair(std::string_view containerKey);
    void RemoveCheckedBeforeRepair(std::string_view containerKey);
    bool WasCheckedBeforeRepair(std::string_view containerKey) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> stamps_;  // by upper-cased key
    std::unordered_set<std::string> beforeRepair_;          // upper-cased keys
};

// Touched-file hints of a synchronisation: container key (upper-cased) → its touched inner files.
using PckCheckHints = std::unordered_map<std::string, std::vector<FileHashInfo>>;

class PckContainerState {
public:
    using ReferenceManifest = std::function<const ChunkManifest*()>;

    PckContainerState(IPckPatchService& patches, PckCheckedContainers& checked,
                      std::filesystem::path clientFolder);

    // The container's manifest path with "/" separators.
    static std::string ContainerKey(std::string_view manifestPath);
    // An inner path with "/" separators and no leading "/".
    static std::string InnerKey(std::string_view innerPath);
    // The hint map's key of a container.
    static std::string HintKey(std::string_view manifestPath);
    // SHA-256 (lower-case hex) over the sorted "inner key|hash|size" lines, guild icons left out.
    static std::string BuildPckContentDigest(const PckContainerEntry& container);
    static std::string ContentMarkKey(std::string_view manifestPath);
    static std::string StaleMarkKey(const std::filesystem::path& pckPath);
    // The .pck length plus its .pkx length when the .pkx exists.
    static std::int64_t LocalArchiveSize(const std::filesystem::path& pckPath);
    // Mixed from the lengths and last-write times of the .pck and its .pkx.
    static std::int64_t ArchiveStamp(const std::filesystem::path& pckPath);

    static void WritePckContentMark(const PckContainerEntry& container, const std::filesystem::path& pckPath,
                                    LocalHashCache& cache, std::int64_t pairSize);
    static std::optional<std::string> TryGetPckContentMark(const PckContainerEntry& container,
                                                           const LocalHashCache& cache, std::int64_t pairSize,
                                                           std::int64_t stamp);
    static PckIndexComparison CompareContainerIndex(const PckContainerEntry& container,
                                                    const std::vector<PckIndexEntry>& index,
                                                    const std::set<std::string>& toReadUpper);
    static std::vector<FileHashInfo> DiffPckContainerFiles(const PckContainerEntry& reference,
                                                           const PckContainerEntry& target);

    static bool IsUncheckedStaleArchive(const std::filesystem::path& pckPath, const LocalHashCache& cache);
    static void MarkStaleArchiveChecked(const std::filesystem::path& pckPath, LocalHashCache& cache);
    // Whether the client folder (or its "ridazar" folder) holds a stale-sized archive without a
    // stale mark in the cache file. Never fails: a failure logs a warning and answers false.
    static bool HasUncheckedStaleArchive(const std::filesystem::path& clientFolder,
                                         const std::filesystem::path& cacheFile);

    // SHA-256 of the .pck bytes followed by the .pkx bytes (a path not ending in ".pck" is hashed
    // alone), streamed in 1 MiB blocks.
    static std::string ComputeInstalledPckArchiveHash(const std::filesystem::path& clientFolder,
                                                      std::string_view manifestPath, std::stop_token token);

    PckFastCheckResult CheckPckContainerFast(const ChunkManifest& target, const PckContainerEntry& container,
                                             const std::filesystem::path& pckPath, std::int64_t pairSize,
                                             LocalHashCache& cache, const ReferenceManifest& reference,
                                             const PckCheckHints& hints, std::stop_token token);
    PckContainerCurrentState GetInstalledPckContainerCurrentState(const PckContainerEntry& container,
                                                                  std::stop_token token);

    PckCheckedContainers& Checked() { return checked_; }

private:
    IPckPatchService& patches_;
    PckCheckedContainers& checked_;
    std::filesystem::path clientFolder_;
};

}  // namespace QuendaLauncher
