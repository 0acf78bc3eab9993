#pragma once
// The full save: every entry written again into temporary files beside the target (modified
// paths from the provider, compressed ahead of the writer on worker threads; the others copied
// as stored bytes), the result reopened and checked entry by entry, then swapped into place with
// backups.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "PckMultipartTempWriter.h"
#include "PckMutableArchive.h"

namespace Quenda::Data::Pck {

// How a full save runs; the file it writes does not depend on the threads or the budget.
struct PckStreamSaveOptions {
    PckStreamSaveOptions() = default;
    // Not explicit: the writer's options alone still describe a save, with the defaults below.
    PckStreamSaveOptions(const PckTempWriterOptions& writer) : TempWriter(writer) {}

    PckTempWriterOptions TempWriter;
    // Threads that compress (and encrypt) modified entries ahead of the writer and check their
    // stored bytes in the result; 0 takes the processor count, 1 prepares and checks each entry
    // on the saving thread when it gets there.
    unsigned Threads = 0;
    // Content and stored bytes of modified entries held ahead of the writer at most; an entry
    // larger than this is still written, alone.
    std::uint64_t PendingBudget = std::uint64_t{64} << 20;
    // Digest the written files while they are checked and committed, for a caller that reports
    // them (PckMutableArchive::WrittenDigests).
    bool DigestWrittenFiles = false;
};

class PckArchiveSaveEngine {
public:
    static void StreamSave(PckMutableArchive& archive, const PckPathSet& modified,
                           const PckPendingDataProvider& provider,
                           const std::optional<std::filesystem::path>& outputPath,
                           const PckSaveProgressSink& progress, std::stop_token token,
                           const PckStreamSaveOptions& options = {});
    // Rewrites the archive with nothing modified.
    static void Save(PckMutableArchive& archive, const std::optional<std::filesystem::path>& outputPath,
                     const PckSaveProgressSink& progress, std::stop_token token);

    // Copies of the archive's entries plus a new one per modified path it lacks, sorted by
    // normalised path without regard to case (stable). Two entries of one path fail.
    static std::vector<PckFileEntry> BuildWorkingList(const PckMutableArchive& archive,
                                                      const PckPathSet& modified);
    // The most room the index and both trailer copies of a split archive can take in the main
    // file: every record stored plain, with its AES record when encrypted.
    static std::int64_t WorstCaseIndexRoom(std::size_t entryCount, bool encrypted);
    static PckFileEntry CloneEntry(const PckFileEntry& entry) { return entry.Clone(); }
};

// The path the format stores for an inner path: GBK, at most 259 bytes, read back as text.
std::string StoredPathOf(std::string_view normalisedPath);

}  // namespace Quenda::Data::Pck
