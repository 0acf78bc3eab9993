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

PckAppendResult PckArchiveAppendSaveEngine::TrySave(PckMutableArchive& archive, const PckPathSet& modified,
                                                    const PckPendingDataProvider& provider,
                                                    const std::optional<std::filesystem::path>& outputPath,
                                                    const PckSaveProgressSink& progress,
                                                    std::stop_token token, std::uint64_t memoryLimit) {
    const std::filesystem::path requested = outputPath.value_or(archive.Path);
    const auto decline = [](std::string reason) { return PckAppendResult::Declined(std::move(reason)); };
    if (!EqualsIgnoreCase(requested.string(), archive.Path.string())) {
        return decline(fmt::format("output path differs from archive path ({} vs {})", requested.string(),
                                   archive.Path.string()));
    }
    // A path that differs only in letter case names the archive itself.
    const std::filesystem::path output = archive.Path;
    if (archive.IsAesEncrypted && !archive.ContentKey) {
        return decline("archive is AES encrypted and no key is loaded");
    }
    const std::filesystem::path pkxPath = PckPathUtils::GetPkxPath(output);
    const bool split = FileExists(pkxPath);
    if (!split) {
        for (const auto& entry : archive.Info.Entries) {
            if (entry.Offset >= kLimit ||
                static_cast<std::uint64_t>(entry.Offset) + entry.StoredLength() > kLimit) {
                return decline("single-part archive already holds data past the split boundary");
            }
        }
    }

    std::vector<PckFileEntry> working = PckArchiveSaveEngine::BuildWorkingList(archive, modified);
    const bool encrypt = archive.IsAesEncrypted;
    PreparedMap prepared;
    std::unordered_map<std::string, std::size_t> preparedAt;
    std::uint64_t held = 0;
    const std::uint64_t limit = memoryLimit;
    for (const auto& path : modified.Items()) {
        ThrowIfCancelled(token);
        std::optional<PckPendingEntryData> content = provider(path, token);
        if (!content) {
            throw PckError(PckErrorKind::InvalidData, fmt::format("Missing modified data for '{}'.", path));
        }
        PreparedPendingData item;
        std::optional<Bytes> compressed;
        if (content->InflatedSize && IsStorableZlibStream(content->Data, *content->InflatedSize)) {
            // The caller's checked stream is stored as it is, on its word, as a full save takes
            // it. Encrypted, its content is needed for the check of what was written; otherwise
            // that check compares the stream itself.
            compressed = std::move(content->Data);
            if (encrypt) {
                content->Data = InflateZlibExactly(*compressed, *content->InflatedSize);
            } else {
                item.StoredIsCheckedStream = true;
                content->Data.clear();
            }
        } else {
            InflatePendingStream(*content);
            if (content->Compress) {
                compressed = CompressIfSmaller(content->Data);
            }
        }
        item.DataLength = item.StoredIsCheckedStream
                              ? *content->InflatedSize
                              : CheckedU32(static_cast<std::uint64_t>(content->Data.size()));
        item.Data = std::move(content->Data);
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
        held += item.Data.size() + item.Stored.size();
        if (held > limit) {
            return decline(
                fmt::format("new content needs more memory than an append may hold ({} bytes)", limit));
        }
        preparedAt.emplace(FoldCase(path), prepared.size());
        prepared.emplace_back(path, std::move(item));
    }

    // Placing the data.
    const std::uint64_t mainLength = FileLength(output);
    const std::uint64_t pkxLength = split ? FileLength(pkxPath) : 0;
    std::uint64_t position = split ? kLimit + pkxLength : mainLength;
    const std::uint64_t dataStart = position;
    std::vector<AppendWritePlan> plans;
    plans.reserve(working.size());
    std::vector<PckFileEntryAes> aes;
    const auto& oldAes = archive.Info.AesRecords;
    for (std::size_t i = 0; i < working.size(); ++i) {
        ThrowIfCancelled(token);
        PckFileEntry entry = working[i];
        const std::string path = PckPathUtils::Normalize(entry.Path);
        const auto found = preparedAt.find(FoldCase(path));
        AppendWritePlan plan;
        if (found != preparedAt.end()) {
            const PreparedPendingData& data = prepared[found->second].second;
            if (split && position + data.StoredLength > 0xFFFFFFFFull) {
                return decline(fmt::format("split archive would pass the 4 GB offset limit at {}", position));
            }
            if (!split && position + data.StoredLength > kLimit) {
                return decline(fmt::format("appending would cross the split boundary at {} (+{})", position,
                                           data.StoredLength));
            }
            entry.Offset = static_cast<std::uint32_t>(position);
            entry.Size = data.DataLength;
            entry.CompressedSize = data.StoredLength;
            plan.Prepared = &data;
            plan.IsNew = true;
            if (encrypt) {
                aes.push_back(*data.Aes);
            }
            position += data.StoredLength;
        } else if (encrypt) {
            const bool known =
                oldAes && entry.Index >= 0 && static_cast<std::size_t>(entry.Index) < oldAes->size();
            aes.push_back(known ? (*oldAes)[static_cast<std::size_t>(entry.Index)] : PckFileEntryAes{});
        }
        entry.Index = static_cast<std::int32_t>(i);
        entry.Path = path;
        plan.Entry = std::move(entry);
        plans.push_back(std::move(plan));
    }
    std::vector<PckWriter::FileEntryRecord> records;
    records.reserve(plans.size());
    for (const auto& plan : plans) {
        records.push_back(PckWriter::FileEntryRecord{plan.Entry.Path, plan.Entry.Offset, plan.Entry.Size,
                                                     plan.Entry.CompressedSize});
    }
    const PckKeys keys = PckWriter::GetKeys(archive.AlgorithmId);
    EnsureGbkAvailable();
    PckMemoryWriter index;
    PckWriter::WriteEntryTable(index, records, keys);
    if (encrypt) {
        PckWriter::WriteAesTable(index, aes);
    }

    // Placing the index.
    const std::uint64_t oldTable = archive.Info.EntryTableOffset;
    const bool indexInPkx = split && oldTable >= kLimit;
    const bool indexInMain = split && !indexInPkx;
    const std::uint32_t tableOffset =
        indexInMain ? static_cast<std::uint32_t>(oldTable) : CheckedU32(position);
    if (indexInMain && (tableOffset < HeadSize || tableOffset + index.Data.size() > kLimit - TrailerSize)) {
        return decline(
            fmt::format("entry table does not fit before the split trailer (table at {}, trailer at {})",
                        tableOffset, kLimit - TrailerSize));
    }
    const std::string description =
        archive.Description.empty() ? std::string(DefaultDescription) : archive.Description;
    const auto trailer = PckWriter::BuildTrailer(keys, archive.Version, tableOffset, encrypt, description,
                                                 static_cast<std::uint32_t>(records.size()));
    const std::uint64_t finalLength = position + index.Data.size() + TrailerSize;
    if (!split && finalLength > kLimit) {
        return decline(fmt::format("final length {} would cross the split boundary {}", finalLength, kLimit));
    }
    if (indexInPkx && finalLength > 0xFFFFFFFFull) {
        return decline(fmt::format("split archive would pass the 4 GB offset limit at {}", finalLength));
    }
    const std::uint32_t headSize = indexInMain ? static_cast<std::uint32_t>(kLimit) : CheckedU32(finalLength);

    // Writing. From here every failure puts the files back as they were, and openings of the
    // archive leave its files (the undo record among them) alone.
    const PckSaveInProgress running(output);
    const int planCount = static_cast<int>(plans.size());
    const int blobTotal = std::max<int>(1, static_cast<int>(modified.Size()));
    ReportSaveProgress(progress, "Writing", "", 0, planCount, 5);
    PckAppendUndo undo;
    undo.MainLength = mainLength;
    undo.HasPkx = split;
    undo.PkxLength = pkxLength;
    {
        PckAppendUndo::Region head{0, Bytes(HeadSize)};
        if (PckFileHandle(output).ReadAt(0, head.Data) != HeadSize) {
            throw PckError(PckErrorKind::InvalidData,
                           fmt::format("Failed to read safe header from '{}'.", output.string()));
        }
        undo.Regions.push_back(std::move(head));
    }
    if (indexInMain) {
        // Only what the new index and trailer overwrite: the old index region and the trailer.
        PckFileHandle main(output);
        PckAppendUndo::Region table{tableOffset, Bytes(index.Data.size())};
        table.Data.resize(main.ReadAt(tableOffset, table.Data));
        PckAppendUndo::Region tail{kLimit - TrailerSize, Bytes(TrailerSize)};
        tail.Data.resize(main.ReadAt(tail.Offset, tail.Data));
        undo.Regions.push_back(std::move(table));
        undo.Regions.push_back(std::move(tail));
    }
    undo.Save(output);
    PckArchiveInfo written;
    try {
        PckSaveSteps::Reach("append-undo-saved");
        int blobs = 0;
        const auto writeBlobs = [&](PckFileHandle& file, std::uint64_t at) {
            for (const auto& plan : plans) {
                if (!plan.IsNew) {
                    continue;
                }
                ThrowIfCancelled(token);
                const auto stored = plan.Prepared->StoredBytes();
                file.WriteAt(at, stored);
                at += stored.size();
                ++blobs;
                ReportSaveProgress(progress, "Writing", plan.Entry.Path, blobs, blobTotal,
                                   5 + (70 * blobs) / blobTotal);
            }
            return at;
        };
        if (!split) {
            PckFileHandle main(output);
            main.SetLength(finalLength);
            std::uint64_t at = writeBlobs(main, dataStart);
            main.WriteAt(at, index.Data);
            main.WriteAt(at + index.Data.size(), trailer);
            main.Sync();
            PckSaveSteps::Reach("append-data-written");
            main.WriteAt(0, BuildHead(headSize));
            main.Sync();
            PckSaveSteps::Reach("append-head-written");
        } else if (indexInMain) {
            {
                PckFileHandle pkx(pkxPath);
                pkx.SetLength(position - kLimit);
                writeBlobs(pkx, dataStart - kLimit);
                pkx.Sync();
            }
            PckSaveSteps::Reach("append-data-written");
            PckFileHandle main(output);
            main.WriteAt(tableOffset, index.Data);
            main.WriteAt(kLimit - TrailerSize, trailer);
            main.Sync();
            PckSaveSteps::Reach("append-index-written");
        } else {
            {
                PckFileHandle pkx(pkxPath);
                std::uint64_t at = writeBlobs(pkx, dataStart - kLimit);
                pkx.WriteAt(at, index.Data);
                pkx.WriteAt(at + index.Data.size(), trailer);
                pkx.Sync();
            }
            PckSaveSteps::Reach("append-data-written");
            PckFileHandle main(output);
            main.WriteAt(0, BuildHead(headSize));
            main.Sync();
            PckSaveSteps::Reach("append-head-written");
        }

        ReportSaveProgress(progress, "Validating", "", planCount, planCount, 90);
        written = Validate(output, records.size(), BuildExpectations(archive, working, prepared),
                           archive.ContentKey, archive.Keys);
        PckSaveSteps::Reach("append-validated");
        // The append is complete once its undo record is gone; a record that cannot be removed
        // would undo the append at the next open, so the append is undone here and fails.
        PckAppendUndo::Remove(output);
    } catch (...) {
        try {
            undo.Apply(output);
            PckAppendUndo::Remove(output);
        } catch (...) {
            // The record stays for the next user of the archive to apply.
        }
        throw;
    }
    PckSaveSteps::Reach("append-committed");
    // What the check read is the archive as it now stands on disk.
    archive.Reload(std::move(written));
    ReportSaveProgress(progress, "Done", "", planCount, planCount, 100);
    return PckAppendResult::Done();
}

}  // namespace Quenda::Data::Pck
