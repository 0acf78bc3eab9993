#pragma once
// An archive opened for change: its index as opened, the entry list the next save writes, and
// the few records that the archive service and the two save engines share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "PckArchiveReader.h"
#include "PckFormat.h"
#include "PckWrittenDigests.h"

namespace Quenda::Data::Pck {

struct PckArchiveCreateOptions;

// The content a save takes for one modified path.
struct PckPendingEntryData {
    Bytes Data;
    bool Compress = true;
    // Set when Data is not the content but a zlib stream of it, which the caller has inflated
    // and checked to give exactly this many bytes of the right content. A full save then stores
    // the stream as it is, without compressing the content again, when a reader takes it for
    // compressed (see IsStorableZlibStream); otherwise the content it inflates to is saved.
    std::optional<std::uint32_t> InflatedSize;
};

// Turns pending data that holds a zlib stream into the content it inflates to (InflatedSize
// cleared); plain content is left as it is. InvalidData when the stream does not inflate to
// exactly InflatedSize bytes.
void InflatePendingStream(PckPendingEntryData& data);

// One report of a save's progress.
struct PckSaveProgress {
    std::string Phase;
    std::string CurrentFile;
    int Processed = 0;
    int Total = 0;
    int Percent = 0;
};

// One listing row.
struct PckArchiveFileInfo {
    std::string Path;
    std::string Name;
    std::string Directory;
    std::string Extension;
    std::int64_t Size = 0;
    std::int64_t StoredSize = 0;
    bool IsCompressed = false;
};

using PckSaveProgressSink = std::function<void(const PckSaveProgress&)>;
// Sends one report to the sink when there is one.
inline void ReportSaveProgress(const PckSaveProgressSink& sink, std::string phase, std::string file,
                               int processed, int total, int percent) {
    if (sink) {
        sink(PckSaveProgress{std::move(phase), std::move(file), processed, total, percent});
    }
}
// The caller's content of a modified path (normalised), or none.
using PckContentProvider = std::function<std::optional<Bytes>(const std::string&, std::stop_token)>;
// The same in the engines' shape.
using PckPendingDataProvider =
    std::function<std::optional<PckPendingEntryData>(const std::string&, std::stop_token)>;

// Normalised inner paths compared without regard to letter case, kept in the order added.
class PckPathSet {
public:
    PckPathSet() = default;
    PckPathSet(std::initializer_list<std::string> paths) {
        for (const auto& path : paths) {
            Add(path);
        }
    }
    // Normalises the path; false when an equal path is already held.
    bool Add(std::string_view path);
    bool Contains(std::string_view path) const;
    // The held spelling of an equal path, or none.
    const std::string* Find(std::string_view path) const;
    const std::vector<std::string>& Items() const { return items_; }
    std::size_t Size() const { return items_.size(); }

private:
    std::vector<std::string> items_;
    std::unordered_map<std::string, std::size_t> keys_;  // folded path -> position in items_
};

// The path lookup cache of an archive: valid while built from the current list at its length.
struct ExactIndex {
    const std::vector<PckFileEntry>* Source = nullptr;
    std::size_t Count = 0;
    std::unordered_map<std::string, std::size_t> Map;  // folded normalised path -> list position
};

class PckMutableArchive {
public:
    PckMutableArchive() = default;
    ~PckMutableArchive();
    PckMutableArchive(const PckMutableArchive&) = delete;
    PckMutableArchive& operator=(const PckMutableArchive&) = delete;
    PckMutableArchive(PckMutableArchive&&) = default;
    PckMutableArchive& operator=(PckMutableArchive&&) = default;

    // Builds the archive from an opened index.
    static PckMutableArchive FromInfo(PckArchiveInfo info);

    PckArchiveInfo Info;
    std::filesystem::path Path;
    std::string Description;
    std::uint32_t Version = 0;
    int AlgorithmId = 0;
    bool IsAesEncrypted = false;
    std::optional<Bytes> ContentKey;
    std::vector<PckFileEntry> Entries;
    // Where the key of the archive comes from when a save re-reads it.
    PckContentKeyProvider Keys;
    // The digests of the files the last save wrote, taken after it, when it was a full save asked
    // to take them.
    std::shared_ptr<PckWrittenDigester> WrittenDigests;

    // The first entry whose normalised path equals this one (any letter case), or none. The
    // pointer is valid until the list changes.
    PckFileEntry* FindEntry(std::string_view normalisedPath);
    bool RemoveEntry(std::string_view normalisedPath);
    void ApplyCreateOptions(const PckArchiveCreateOptions& options);
    void SetAlgorithmId(int algorithmId);
    void SetEncryption(bool encrypt, const std::optional<Bytes>& key);
    // Re-seeds the archive from the index of the file a save produced.
    void Reload(PckArchiveInfo info);
    void Dispose();

    static PckFileEntry CloneEntry(const PckFileEntry& entry) { return entry.Clone(); }

private:
    void SeedFromInfo();
    std::optional<ExactIndex> lookup_;
};

// Overwrites key material before it is dropped.
void Wipe(std::optional<Bytes>& key);

// The cancellation error, when the token asks for it.
void ThrowIfCancelled(const std::stop_token& token);

}  // namespace Quenda::Data::Pck
