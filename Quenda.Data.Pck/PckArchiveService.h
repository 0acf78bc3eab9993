#pragma once
// The archive library's face towards the launcher: opens archives for change, lists, reads and
// removes entries, creates new archives, and saves by full rewrite or by append. It keeps no
// state of its own beyond its options; all per-archive state is in the PckMutableArchive.

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <cstdint>

#include "PckArchiveAppendSaveEngine.h"
#include "PckArchiveSaveEngine.h"
#include "PckMutableArchive.h"
#include "PckWriter.h"

namespace Quenda::Data::Pck {

// Memory that reads of entry content reuse.
struct PckReadBuffers {
    Bytes Stored;
    Bytes Content;
};

class PckArchiveService {
public:
    // writer decides where a full save places stored bytes (the default is the format's own rule:
    // a .pkx only past the main file's limit) and how many threads prepare entries within what
    // budget. appendMemoryLimit bounds the new content an append holds at once; past it the
    // append declines.
    explicit PckArchiveService(PckContentKeyProvider keys = {}, PckStreamSaveOptions writer = {},
                               std::uint64_t appendMemoryLimit = DefaultAppendMemoryLimit)
        : keys_(std::move(keys)), writer_(writer), appendMemoryLimit_(appendMemoryLimit) {}
    PckArchiveService(const PckArchiveService& other)
        : keys_(other.keys_), writer_(other.writer_), appendMemoryLimit_(other.AppendMemoryLimit()) {}
    PckArchiveService& operator=(const PckArchiveService& other) {
        keys_ = other.keys_;
        writer_ = other.writer_;
        appendMemoryLimit_ = other.AppendMemoryLimit();
        return *this;
    }

    std::uint64_t AppendMemoryLimit() const { return appendMemoryLimit_.load(); }
    // May change while the service is in use: each append reads it once, when it starts.
    void SetAppendMemoryLimit(std::uint64_t bytes) { appendMemoryLimit_ = bytes; }

    PckMutableArchive CreateArchive(const std::filesystem::path& path,
                                    const std::optional<PckArchiveCreateOptions>& options,
                                    std::stop_token token);
    // Settles what a stopped save of this archive left before reading its index.
    PckMutableArchive OpenArchive(const std::filesystem::path& path, std::stop_token token);
    std::vector<PckArchiveFileInfo> GetFileList(const PckMutableArchive& archive) const;
    Bytes ReadFile(PckMutableArchive& archive, std::string_view innerPath, std::stop_token token);
    // The same through buffers the caller keeps across reads, so that a pass over many entries
    // allocates only for its largest one. The content stays valid until the next read.
    std::span<const std::uint8_t> ReadFile(PckMutableArchive& archive, std::string_view innerPath,
                                           PckReadBuffers& buffers, std::stop_token token);
    void DeleteFile(PckMutableArchive& archive, std::string_view innerPath, std::stop_token token);
    void StreamSaveArchive(PckMutableArchive& archive, const std::vector<std::string>& modifiedPaths,
                           const PckContentProvider& provider,
                           const std::optional<std::filesystem::path>& outputPath,
                           const PckSaveProgressSink& progress, std::stop_token token);
    // The same with each entry's data in the engines' shape, which may be a zlib stream that
    // the caller has checked (PckPendingEntryData::InflatedSize).
    void StreamSaveArchiveEntries(PckMutableArchive& archive, const std::vector<std::string>& modifiedPaths,
                                  const PckPendingDataProvider& provider,
                                  const std::optional<std::filesystem::path>& outputPath,
                                  const PckSaveProgressSink& progress, std::stop_token token);
    // Appended, or declined (nothing written) with the reason.
    PckAppendResult TryAppendStreamSaveArchive(PckMutableArchive& archive,
                                               const std::vector<std::string>& modifiedPaths,
                                               const PckContentProvider& provider,
                                               const std::optional<std::filesystem::path>& outputPath,
                                               const PckSaveProgressSink& progress, std::stop_token token);
    // The same with each entry's data in the engines' shape; a checked zlib stream is stored
    // without compressing its content again.
    PckAppendResult TryAppendStreamSaveArchiveEntries(PckMutableArchive& archive,
                                                      const std::vector<std::string>& modifiedPaths,
                                                      const PckPendingDataProvider& provider,
                                                      const std::optional<std::filesystem::path>& outputPath,
                                                      const PckSaveProgressSink& progress,
                                                      std::stop_token token);

private:
    PckContentKeyProvider keys_;
    PckStreamSaveOptions writer_;
    std::atomic<std::uint64_t> appendMemoryLimit_;
};

}  // namespace Quenda::Data::Pck
