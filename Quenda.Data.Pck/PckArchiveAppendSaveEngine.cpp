#include "PckArchiveAppendSaveEngine.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "PckArchiveSaveEngine.h"
#include "PckErrors.h"
#include "PckFileHandle.h"
#include "PckRecordWriter.h"
#include "PckSaveRecovery.h"
#include "PckText.h"
#include "PckWriter.h"

namespace Quenda::Data::Pck {
namespace {

constexpr std::uint64_t kLimit = OverflowLimit;

bool FileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::uint64_t FileLength(const std::filesystem::path& path) {
    return PckFileHandle(path).Length();
}

}  // namespace

std::array<std::uint8_t, HeadSize> PckArchiveAppendSaveEngine::BuildHead(std::uint32_t packageSize) {
    std::array<std::uint8_t, HeadSize> head{};
    WriteU32(&head[0], HeadGuard);
    WriteU32(&head[4], packageSize);
    WriteU32(&head[8], HeadGuard2);
    return head;
}

std::vector<PckArchiveAppendSaveEngine::ValidationExpectation> PckArchiveAppendSaveEngine::BuildExpectations(
    const PckMutableArchive& archive, const std::vector<PckFileEntry>& working, const PreparedMap& prepared) {
    std::vector<ValidationExpectation> expectations;
    for (const auto& [key, data] : prepared) {
        if (data.StoredIsCheckedStream) {
            expectations.push_back(ValidationExpectation{key, nullptr, true, &data.Stored, data.DataLength});
        } else {
            expectations.push_back(ValidationExpectation{key, &data.Data, true});
        }
    }
    std::unordered_set<std::string> kept;
    for (const auto& entry : working) {
        kept.insert(FoldCase(PckPathUtils::Normalize(entry.Path)));
    }
    for (const auto& entry : archive.Info.Entries) {
        const std::string path = PckPathUtils::Normalize(entry.Path);
        if (!kept.contains(FoldCase(path))) {
            expectations.push_back(ValidationExpectation{path, nullptr, false});
        }
    }
    return expectations;
}

PckArchiveInfo PckArchiveAppendSaveEngine::Validate(const std::filesystem::path& path,
                                                    std::size_t expectedCount,
                                                    const std::vector<ValidationExpectation>& expectations,
                                                    const std::optional<Bytes>& fallbackKey,
                                                    const PckContentKeyProvider& keys) {
    PckArchiveInfo info = PckArchiveReader::Open(path, keys);
    // A key the archive's own provider does not give is lent for the check only: its copy is
    // wiped however the check ends, and the archive read goes back without it.
    bool lent = false;
    struct KeyWiper {
        std::optional<Bytes>& Key;
        const bool& Lent;
        ~KeyWiper() {
            if (Lent) {
                Wipe(Key);
            }
        }
    } wiper{info.ContentKey, lent};
    if (info.Entries.size() != expectedCount || info.FileCount != expectedCount) {
        ThrowValidationFailure(path, fmt::format("expected {} entries, got {}/{}.", expectedCount,
                                                 info.Entries.size(), info.FileCount));
    }
    if (info.IsAesEncrypted && !info.ContentKey && fallbackKey) {
        info.ContentKey = fallbackKey;
        lent = true;
    }
    std::unordered_map<std::string, const PckFileEntry*> byPath;
    for (const auto& entry : info.Entries) {
        byPath.emplace(FoldCase(PckPathUtils::Normalize(entry.Path)), &entry);
    }
    for (const auto& expectation : expectations) {
        // A new path is looked up as the index keeps it (GBK, cut to its room); paths that should
        // be absent come from an index already.
        const auto found = byPath.find(
            FoldCase(expectation.ShouldExist ? StoredPathOf(expectation.Path) : expectation.Path));
        if (!expectation.ShouldExist) {
            if (found != byPath.end()) {
                ThrowValidationFailure(path, fmt::format("file '{}' should be absent.", expectation.Path));
            }
            continue;
        }
        if (found == byPath.end()) {
            ThrowValidationFailure(path, fmt::format("file '{}' not found.", expectation.Path));
        }
        if (expectation.Data != nullptr &&
            PckArchiveReader::ReadContent(info, *found->second) != *expectation.Data) {
            ThrowValidationFailure(path, fmt::format("extracted data mismatch for '{}'.", expectation.Path));
        }
        if (expectation.Stored != nullptr) {
            // The stream was found to inflate to the content before it was written, so the
            // entry reads as that content when the index places exactly those bytes under it.
            const PckFileEntry& entry = *found->second;
            if (entry.Size != expectation.Size || !entry.IsCompressed() ||
                entry.StoredLength() != expectation.Stored->size() ||
                PckArchiveReader::ReadStoredData(path, info, entry) != *expectation.Stored) {
                ThrowValidationFailure(path,
                                       fmt::format("extracted data mismatch for '{}'.", expectation.Path));
            }
        }
    }
    if (lent) {
        Wipe(info.ContentKey);
        lent = false;
    }
    return info;
}

namespace {

using PreparedPendingData = PckArchiveAppendSaveEngine::PreparedPendingData;
using AppendWritePlan = PckArchiveAppendSaveEngine::AppendWritePlan;

// Why an append declines, or none while it may go on.
using Decline = std::optional<std::string>;

// Everything an append writes and where, worked out before the first byte is written.
struct AppendLayout {
    std::filesystem::path Main;
    std::filesystem::path Pkx;
    bool Split = false;
    // The files' lengths before the append.
    std::uint64_t MainLength = 0;
    std::uint64_t PkxLength = 0;
    // The new stored bytes, as archive offsets (past the split boundary in the .pkx).
    std::uint64_t DataStart = 0;
    std::uint64_t DataEnd = 0;
    std::vector<AppendWritePlan> Plans;
    std::vector<PckFileEntryAes> Aes;  // every entry's record in table order, when encrypted
    PckKeys Keys;
    PckMemoryWriter Index;  // the entry table, then the AES table when encrypted
    // A split archive whose table is in the main file gets the new table where the old one
    // was; otherwise the table and the trailer follow the new data.
    bool IndexInMain = false;
    std::uint32_t TableOffset = 0;
    std::array<std::uint8_t, TrailerSize> Trailer{};
    std::uint64_t FinalLength = 0;
    std::uint32_t PackageSize = 0;  // what the head records

    bool IndexInPkx() const { return Split && !IndexInMain; }
};

// The new content by path, in the order it was fetched.
struct PreparedContent {
    PckArchiveAppendSaveEngine::PreparedMap Items;
    std::unordered_map<std::string, std::size_t> At;  // positions in Items by folded path
};

// Declines what no new content could make appendable: another output, a missing key, or a
// single-part archive whose data already reaches the split boundary.
Decline CheckArchive(const PckMutableArchive& archive, const std::optional<std::filesystem::path>& outputPath,
                     AppendLayout& layout) {
    const std::filesystem::path requested = outputPath.value_or(archive.Path);
    if (!EqualsIgnoreCase(requested.string(), archive.Path.string())) {
        return fmt::format("output path differs from archive path ({} vs {})", requested.string(),
                           archive.Path.string());
    }
    // A path that differs only in letter case names the archive itself.
    layout.Main = archive.Path;
    if (archive.IsAesEncrypted && !archive.ContentKey) {
        return "archive is AES encrypted and no key is loaded";
    }
    layout.Pkx = PckPathUtils::GetPkxPath(layout.Main);
    layout.Split = FileExists(layout.Pkx);
    if (!layout.Split) {
        for (const auto& entry : archive.Info.Entries) {
            if (entry.Offset >= kLimit ||
                static_cast<std::uint64_t>(entry.Offset) + entry.StoredLength() > kLimit) {
                return "single-part archive already holds data past the split boundary";
            }
        }
    }
    return std::nullopt;
}

// One entry's new content as the append stores it: the caller's checked stream as it is, or
// the content compressed when that is smaller; encrypted when the archive is.
PreparedPendingData PrepareEntry(const PckMutableArchive& archive, PckPendingEntryData& content) {
    const bool encrypt = archive.IsAesEncrypted;
    PreparedPendingData item;
    std::optional<Bytes> compressed;
    if (content.InflatedSize && IsStorableZlibStream(content.Data, *content.InflatedSize)) {
        // The caller's checked stream is stored as it is, on its word, as a full save takes
        // it. Encrypted, its content is needed for the check of what was written; otherwise
        // that check compares the stream itself.
        compressed = std::move(content.Data);
        if (encrypt) {
            content.Data = InflateZlibExactly(*compressed, *content.InflatedSize);
        } else {
            item.StoredIsCheckedStream = true;
            content.Data.clear();
        }
    } else {
        InflatePendingStream(content);
        if (content.Compress) {
            compressed = CompressIfSmaller(content.Data);
        }
    }
    item.DataLength = item.StoredIsCheckedStream
                          ? *content.InflatedSize
                          : CheckedU32(static_cast<std::uint64_t>(content.Data.size()));
    item.Data = std::move(content.Data);
    if (compressed) {
        item.Stored = std::move(*compressed);
    } else {
        item.StoredIsData = true;
    }
    if (encrypt) {
        auto [cipher, record] = PckWriter::EncryptEntry(*archive.ContentKey, item.StoredBytes());
        item.Stored = std::move(cipher);
        item.StoredIsData = false;
        item.Aes = record;
    }
    item.StoredLength = CheckedU32(static_cast<std::uint64_t>(item.StoredBytes().size()));
    return item;
}

// Fetches and prepares every modified path's content; declines once it holds more than limit.
Decline PrepareContent(const PckMutableArchive& archive, const PckPathSet& modified,
                       const PckPendingDataProvider& provider, const std::stop_token& token,
                       std::uint64_t limit, PreparedContent& prepared) {
    std::uint64_t held = 0;
    for (const auto& path : modified.Items()) {
        ThrowIfCancelled(token);
        std::optional<PckPendingEntryData> content = provider(path, token);
        if (!content) {
            throw PckError(PckErrorKind::InvalidData, fmt::format("Missing modified data for '{}'.", path));
        }
        PreparedPendingData item = PrepareEntry(archive, *content);
        held += item.Data.size() + item.Stored.size();
        if (held > limit) {
            return fmt::format("new content needs more memory than an append may hold ({} bytes)", limit);
        }
        prepared.At.emplace(FoldCase(path), prepared.Items.size());
        prepared.Items.emplace_back(path, std::move(item));
    }
    return std::nullopt;
}

// Gives each new entry its place after the data already present and keeps the others where
// they are; declines when the new data would pass the offsets the archive can hold.
Decline PlaceData(const PckMutableArchive& archive, const std::vector<PckFileEntry>& working,
                  const PreparedContent& prepared, const std::stop_token& token, AppendLayout& layout) {
    const bool encrypt = archive.IsAesEncrypted;
    const bool split = layout.Split;
    layout.MainLength = FileLength(layout.Main);
    layout.PkxLength = split ? FileLength(layout.Pkx) : 0;
    std::uint64_t position = split ? kLimit + layout.PkxLength : layout.MainLength;
    layout.DataStart = position;
    layout.Plans.reserve(working.size());
    const auto& oldAes = archive.Info.AesRecords;
    for (std::size_t i = 0; i < working.size(); ++i) {
        ThrowIfCancelled(token);
        PckFileEntry entry = working[i];
        const std::string path = PckPathUtils::Normalize(entry.Path);
        const auto found = prepared.At.find(FoldCase(path));
        AppendWritePlan plan;
        if (found != prepared.At.end()) {
            const PreparedPendingData& data = prepared.Items[found->second].second;
            if (split && position + data.StoredLength > 0xFFFFFFFFull) {
                return fmt::format("split archive would pass the 4 GB offset limit at {}", position);
            }
            if (!split && position + data.StoredLength > kLimit) {
                return fmt::format("appending would cross the split boundary at {} (+{})", position,
                                   data.StoredLength);
            }
            entry.Offset = static_cast<std::uint32_t>(position);
            entry.Size = data.DataLength;
            entry.CompressedSize = data.StoredLength;
            plan.Prepared = &data;
            plan.IsNew = true;
            if (encrypt) {
                layout.Aes.push_back(*data.Aes);
            }
            position += data.StoredLength;
        } else if (encrypt) {
            const bool known =
                oldAes && entry.Index >= 0 && static_cast<std::size_t>(entry.Index) < oldAes->size();
            layout.Aes.push_back(known ? (*oldAes)[static_cast<std::size_t>(entry.Index)]
                                       : PckFileEntryAes{});
        }
        entry.Index = static_cast<std::int32_t>(i);
        entry.Path = path;
        plan.Entry = std::move(entry);
        layout.Plans.push_back(std::move(plan));
    }
    layout.DataEnd = position;
    return std::nullopt;
}

// The new entry table, and the AES table after it when the archive is encrypted.
void BuildIndex(const PckMutableArchive& archive, AppendLayout& layout) {
    std::vector<PckWriter::FileEntryRecord> records;
    records.reserve(layout.Plans.size());
    for (const auto& plan : layout.Plans) {
        records.push_back(PckWriter::FileEntryRecord{plan.Entry.Path, plan.Entry.Offset, plan.Entry.Size,
                                                     plan.Entry.CompressedSize});
    }
    layout.Keys = PckWriter::GetKeys(archive.AlgorithmId);
    EnsureGbkAvailable();
    PckWriter::WriteEntryTable(layout.Index, records, layout.Keys);
    if (archive.IsAesEncrypted) {
        PckWriter::WriteAesTable(layout.Index, layout.Aes);
    }
}

// Places the index and the trailer and sizes the head; declines when they do not fit where
// they must go.
Decline PlaceIndex(const PckMutableArchive& archive, AppendLayout& layout) {
    const std::uint64_t oldTable = archive.Info.EntryTableOffset;
    layout.IndexInMain = layout.Split && oldTable < kLimit;
    layout.TableOffset =
        layout.IndexInMain ? static_cast<std::uint32_t>(oldTable) : CheckedU32(layout.DataEnd);
    const std::uint32_t tableOffset = layout.TableOffset;
    const std::uint64_t tableLength = layout.Index.Data.size();
    if (layout.IndexInMain && (tableOffset < HeadSize || tableOffset + tableLength > kLimit - TrailerSize)) {
        return fmt::format("entry table does not fit before the split trailer (table at {}, trailer at {})",
                           tableOffset, kLimit - TrailerSize);
    }
    const std::string description =
        archive.Description.empty() ? std::string(DefaultDescription) : archive.Description;
    layout.Trailer =
        PckWriter::BuildTrailer(layout.Keys, archive.Version, tableOffset, archive.IsAesEncrypted,
                                description, static_cast<std::uint32_t>(layout.Plans.size()));
    layout.FinalLength = layout.DataEnd + tableLength + TrailerSize;
    if (!layout.Split && layout.FinalLength > kLimit) {
        return fmt::format("final length {} would cross the split boundary {}", layout.FinalLength, kLimit);
    }
    if (layout.IndexInPkx() && layout.FinalLength > 0xFFFFFFFFull) {
        return fmt::format("split archive would pass the 4 GB offset limit at {}", layout.FinalLength);
    }
    layout.PackageSize =
        layout.IndexInMain ? static_cast<std::uint32_t>(kLimit) : CheckedU32(layout.FinalLength);
    return std::nullopt;
}

// What the append will overwrite: the head, and for a table rewritten in place in the main
// file the old table's room and the trailer; the lengths undo the rest.
PckAppendUndo RecordUndo(const AppendLayout& layout) {
    PckAppendUndo undo;
    undo.MainLength = layout.MainLength;
    undo.HasPkx = layout.Split;
    undo.PkxLength = layout.PkxLength;
    PckFileHandle main(layout.Main);
    {
        PckAppendUndo::Region head{0, Bytes(HeadSize)};
        if (main.ReadAt(0, head.Data) != HeadSize) {
            throw PckError(PckErrorKind::InvalidData,
                           fmt::format("Failed to read safe header from '{}'.", layout.Main.string()));
        }
        undo.Regions.push_back(std::move(head));
    }
    if (layout.IndexInMain) {
        // Only what the new index and trailer overwrite: the old index region and the trailer.
        PckAppendUndo::Region table{layout.TableOffset, Bytes(layout.Index.Data.size())};
        table.Data.resize(main.ReadAt(layout.TableOffset, table.Data));
        PckAppendUndo::Region tail{kLimit - TrailerSize, Bytes(TrailerSize)};
        tail.Data.resize(main.ReadAt(tail.Offset, tail.Data));
        undo.Regions.push_back(std::move(table));
        undo.Regions.push_back(std::move(tail));
    }
    return undo;
}

// Writes the new entries' stored bytes one after another in table order, each reported as it
// is written.
struct BlobWriter {
    const std::vector<AppendWritePlan>& Plans;
    const PckSaveProgressSink& Progress;
    const std::stop_token& Token;
    int Total = 1;

    // Returns the offset past the last byte written.
    std::uint64_t Write(PckFileHandle& file, std::uint64_t at) const {
        int blobs = 0;
        for (const auto& plan : Plans) {
            if (!plan.IsNew) {
                continue;
            }
            ThrowIfCancelled(Token);
            const auto stored = plan.Prepared->StoredBytes();
            file.WriteAt(at, stored);
            at += stored.size();
            ++blobs;
            ReportSaveProgress(Progress, "Writing", plan.Entry.Path, blobs, Total, 5 + (70 * blobs) / Total);
        }
        return at;
    }
};

// The table at the offset given, the trailer right after it.
void WriteIndexAndTrailer(PckFileHandle& file, std::uint64_t at, const AppendLayout& layout) {
    file.WriteAt(at, layout.Index.Data);
    file.WriteAt(at + layout.Index.Data.size(), layout.Trailer);
}

// The head that makes what was written the archive's, synced.
void WriteHead(PckFileHandle& main, const AppendLayout& layout) {
    main.WriteAt(0, PckArchiveAppendSaveEngine::BuildHead(layout.PackageSize));
    main.Sync();
    PckSaveSteps::Reach("append-head-written");
}

// A single-part archive: data, table and trailer after the old end, synced, then the head that
// makes them the archive's.
void WriteSinglePart(const AppendLayout& layout, const BlobWriter& blobs) {
    PckFileHandle main(layout.Main);
    main.SetLength(layout.FinalLength);
    WriteIndexAndTrailer(main, blobs.Write(main, layout.DataStart), layout);
    main.Sync();
    PckSaveSteps::Reach("append-data-written");
    WriteHead(main, layout);
}

// A split archive with its table in the main file: data at the .pkx's end, synced, then the
// table and the trailer where the old ones were.
void WriteSplitIndexInMain(const AppendLayout& layout, const BlobWriter& blobs) {
    {
        PckFileHandle pkx(layout.Pkx);
        pkx.SetLength(layout.DataEnd - kLimit);
        blobs.Write(pkx, layout.DataStart - kLimit);
        pkx.Sync();
    }
    PckSaveSteps::Reach("append-data-written");
    PckFileHandle main(layout.Main);
    main.WriteAt(layout.TableOffset, layout.Index.Data);
    main.WriteAt(kLimit - TrailerSize, layout.Trailer);
    main.Sync();
    PckSaveSteps::Reach("append-index-written");
}

// A split archive with its table in the .pkx: data, table and trailer at the .pkx's end,
// synced, then the head in the main file.
void WriteSplitIndexInPkx(const AppendLayout& layout, const BlobWriter& blobs) {
    {
        PckFileHandle pkx(layout.Pkx);
        WriteIndexAndTrailer(pkx, blobs.Write(pkx, layout.DataStart - kLimit), layout);
        pkx.Sync();
    }
    PckSaveSteps::Reach("append-data-written");
    PckFileHandle main(layout.Main);
    WriteHead(main, layout);
}

void WriteAppend(const AppendLayout& layout, const BlobWriter& blobs) {
    if (!layout.Split) {
        WriteSinglePart(layout, blobs);
    } else if (layout.IndexInMain) {
        WriteSplitIndexInMain(layout, blobs);
    } else {
        WriteSplitIndexInPkx(layout, blobs);
    }
}

// Puts the files back after a failed append and removes the record.
void UndoAppend(const PckAppendUndo& undo, const std::filesystem::path& main) noexcept {
    try {
        undo.Apply(main);
        PckAppendUndo::Remove(main);
    } catch (...) {
        // The record stays for the next user of the archive to apply.
    }
}

}  // namespace

PckAppendResult PckArchiveAppendSaveEngine::TrySave(PckMutableArchive& archive, const PckPathSet& modified,
                                                    const PckPendingDataProvider& provider,
                                                    const std::optional<std::filesystem::path>& outputPath,
                                                    const PckSaveProgressSink& progress,
                                                    std::stop_token token, std::uint64_t memoryLimit) {
    AppendLayout layout;
    if (Decline reason = CheckArchive(archive, outputPath, layout)) {
        return PckAppendResult::Declined(std::move(*reason));
    }
    const std::vector<PckFileEntry> working = PckArchiveSaveEngine::BuildWorkingList(archive, modified);
    PreparedContent prepared;
    if (Decline reason = PrepareContent(archive, modified, provider, token, memoryLimit, prepared)) {
        return PckAppendResult::Declined(std::move(*reason));
    }
    if (Decline reason = PlaceData(archive, working, prepared, token, layout)) {
        return PckAppendResult::Declined(std::move(*reason));
    }
    BuildIndex(archive, layout);
    if (Decline reason = PlaceIndex(archive, layout)) {
        return PckAppendResult::Declined(std::move(*reason));
    }

    // Writing. From here every failure puts the files back as they were, and openings of the
    // archive leave its files (the undo record among them) alone.
    const std::filesystem::path& output = layout.Main;
    const PckSaveInProgress running(output);
    const int planCount = static_cast<int>(layout.Plans.size());
    const BlobWriter blobs{layout.Plans, progress, token,
                           std::max<int>(1, static_cast<int>(modified.Size()))};
    ReportSaveProgress(progress, "Writing", "", 0, planCount, 5);
    const PckAppendUndo undo = RecordUndo(layout);
    undo.Save(output);
    PckArchiveInfo written;
    try {
        PckSaveSteps::Reach("append-undo-saved");
        WriteAppend(layout, blobs);
        ReportSaveProgress(progress, "Validating", "", planCount, planCount, 90);
        written = Validate(output, layout.Plans.size(), BuildExpectations(archive, working, prepared.Items),
                           archive.ContentKey, archive.Keys);
        PckSaveSteps::Reach("append-validated");
        // The append is complete once its undo record is gone; a record that cannot be removed
        // would undo the append at the next open, so the append is undone here and fails.
        PckAppendUndo::Remove(output);
    } catch (...) {
        UndoAppend(undo, output);
        throw;
    }
    PckSaveSteps::Reach("append-committed");
    // What the check read is the archive as it now stands on disk.
    archive.Reload(std::move(written));
    ReportSaveProgress(progress, "Done", "", planCount, planCount, 100);
    return PckAppendResult::Done();
}

}  // namespace Quenda::Data::Pck
