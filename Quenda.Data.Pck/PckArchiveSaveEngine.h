#pragma once
// The full save: every entry written again into temporary files beside the target (modified
// paths from the provider, the others copied as stored bytes), the result reopened and checked
// entry by entry, then swapped into place with backups.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "PckMultipartTempWriter.h"
#include "PckMutableArchive.h"

namespace Quenda::Data::Pck {

class PckArchiveSaveEngine {
public:
    static void StreamSave(PckMutableArchive& archive, const PckPathSet& modified,
                           const PckPendingDataProvider& provider,
                           const std::optional<std::filesystem::path>& outputPath,
                           const PckSaveProgressSink& progress, std::stop_token token,
                           const PckTempWriterOptions& options = {});
    // Rewrites the archive with nothing modified.
    static void Save(PckMutableArchive& archive, const std::optional<std::filesystem::path>& outputPath,
                     const PckSaveProgressSink& progress, std::stop_token token);

    // Copies of the archive's entries plus a new one per modified path it lacks, sorted by
    // normalised path without regard to case (stable). Two entries of one path fail.
    static std::vector<PckFileEntry> BuildWorkingList(const PckMutableArchive& archive,
                                                      const PckPathSet& modified);
    // Zlib when strictly shorter and compression is allowed, else the content.
    static Bytes PrepareStoredData(const PckPendingEntryData& data);
    // The most room the index and both trailer copies of a split archive can take in the main
    // file: every record stored plain, with its AES record when encrypted.
    static std::int64_t WorstCaseIndexRoom(std::size_t entryCount, bool encrypted);
    static PckFileEntry CloneEntry(const PckFileEntry& entry) { return entry.Clone(); }
};

// The path the format stores for an inner path: GBK, at most 259 bytes, read back as text.
std::string StoredPathOf(std::string_view normalisedPath);

}  // namespace Quenda::Data::Pck
