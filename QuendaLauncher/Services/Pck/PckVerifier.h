#pragma once
// Reads what an archive holds and checks it: its index, its inner files against the expected
// list (through the hash cache), and a written archive before it may replace a live one.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

// How much of the machine a verification uses to read, inflate and hash inner files.
struct PckVerifyOptions {
    // Threads that read and hash; 0 means one per processor, 1 checks on the calling thread.
    unsigned Workers = 0;
    // Stored plus content bytes of the entries that workers read ahead of the results; one
    // entry is always let through, however large.
    std::uint64_t BytesInFlight = std::uint64_t{128} << 20;
};

class PckVerifier {
public:
    // The clock times the phases in the log and spaces the hash cache's checkpoints.
    PckVerifier(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives, IClock& clock);

    PckVerifyOptions Options() const;
    // May change while the verifier is in use: each verification reads the options once.
    void SetOptions(const PckVerifyOptions& options);

    // The archive's index in entry-table order.
    std::vector<PckIndexEntry> ReadPckIndex(const std::filesystem::path& archivePath, std::stop_token token);
    // Checks the container's inner files against the expected list and returns those needing
    // repair; with reportExtras, inner files the list does not name are among them.
    std::vector<FileHashInfo> VerifyPckFiles(const std::filesystem::path& archivePath,
                                             const std::string& containerName,
                                             const std::vector<FileHashInfo>& expected,
                                             LocalHashCache* hashCache, const PckVerifyProgress& progress,
                                             const HashCacheCheckpoint& checkpoint, bool reportExtras,
                                             std::stop_token token);
    // The last check before a written archive replaces a live one: it opens, lists at least one
    // entry and, when encrypted, its first entries decrypt. Damage fails with InvalidDataError.
    void ValidateWrittenArchive(const std::filesystem::path& archivePath, std::stop_token token);

    // Whether a failure means damaged archive content: its innermost cause is a cryptographic
    // error, exactly an invalid-data error, or an input/output error.
    static bool IsArchiveDamage(const std::exception& failure);
    // "pck:" + container name with "/" separators, lower-cased, "|", normalised inner path,
    // lower-cased.
    static std::string HashCacheKey(std::string_view containerName, std::string_view innerPath);
    // Ties cached digests to the exact .pck and .pkx files (lengths and last-write times).
    static std::uint64_t ArchiveStamp(const std::filesystem::path& archivePath);
    // The same mix from facts already read: the .pck's length and last-write ticks, then the
    // .pkx's when it exists.
    static std::uint64_t MixArchiveStamp(std::uint64_t length, std::uint64_t ticks,
                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> pkx);
    // Ties a cached digest to the archive stamp and the entry's sizes.
    static std::uint64_t EntryStamp(std::uint64_t archiveStamp,
                                    const Quenda::Data::Pck::PckArchiveFileInfo& entry);
    static std::uint64_t EntryStamp(std::uint64_t archiveStamp, const Quenda::Data::Pck::PckFileEntry& entry);

private:
    // "pck:" + container name with "/" separators, lower-cased, "|": the part of the key that a
    // verification shares between all entries.
    static std::string HashCacheKeyPrefix(std::string_view containerName);
    static std::uint64_t StampOf(std::uint64_t archiveStamp, std::uint64_t size, std::uint64_t storedSize,
                                 bool compressed);

    std::vector<FileHashInfo> Verify(const std::filesystem::path& archivePath,
                                     const std::string& containerName,
                                     const std::vector<FileHashInfo>& expected, LocalHashCache* hashCache,
                                     const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
                                     bool reportExtras, const std::stop_token& token);

    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives_;
    IClock& clock_;
    std::atomic<unsigned> workers_{PckVerifyOptions{}.Workers};
    std::atomic<std::uint64_t> bytesInFlight_{PckVerifyOptions{}.BytesInFlight};
};

}  // namespace QuendaLauncher
