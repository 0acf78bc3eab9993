#include "PckArchiveSaveEngine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "PckErrors.h"
#include "PckParallel.h"
#include "PckSaveRecovery.h"
#include "PckText.h"
#include "PckWriter.h"

namespace Quenda::Data::Pck {
namespace {

// The order a save writes: the archive's entries and the modified paths it lacks, sorted by
// normalised path without regard to case (stable). An item is a position in the archive's
// entries or, past them, the modified path at that place in the set.
std::vector<std::uint32_t> OrderForSave(const PckMutableArchive& archive, const PckPathSet& modified) {
    const std::size_t held = archive.Entries.size();
    const std::size_t total = held + modified.Size();
    // Folded once rather than in every comparison of the sort.
    std::vector<std::string> keys;
    keys.reserve(total);
    for (const auto& entry : archive.Entries) {
        keys.push_back(FoldCase(PckPathUtils::Normalize(entry.Path)));
    }
    for (const auto& path : modified.Items()) {
        keys.push_back(FoldCase(PckPathUtils::Normalize(path)));
    }
    std::vector<std::uint32_t> sorted(total);
    std::iota(sorted.begin(), sorted.end(), std::uint32_t{0});
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    // Equal keys are side by side, the archive's entries first in their order, then the one
    // modified path (the set holds each key once). A modified path the archive holds is that
    // entry; two entries of one key fail, reported at the earliest second entry in the archive.
    std::optional<std::size_t> duplicate;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const std::uint32_t item = sorted[i];
        if (i == 0 || keys[sorted[i - 1]] != keys[item]) {
            sorted[kept++] = item;
        } else if (item < held && (!duplicate || item < *duplicate)) {
            duplicate = item;
        }
    }
    if (duplicate) {
        throw PckError(PckErrorKind::DuplicateKey,
                       fmt::format("An item with the same key has already been added. Key: {}",
                                   PckPathUtils::Normalize(archive.Entries[*duplicate].Path)));
    }
    sorted.resize(kept);
    return sorted;
}

// The normalised path of an item of the save order.
std::string NameInOrder(const PckMutableArchive& archive, const PckPathSet& modified, std::uint32_t item) {
    const std::size_t held = archive.Entries.size();
    return PckPathUtils::Normalize(item < held ? std::string_view(archive.Entries[item].Path)
                                               : std::string_view(modified.Items()[item - held]));
}

// The index and trailer copies did not fit before the limit of a split result.
struct IndexRoomShortage {};

// A modified entry's content on its way to be prepared, or the provider's failure, which the
// writer throws when it reaches the entry.
struct FetchedEntry {
    PckPendingEntryData Content;
    std::exception_ptr Error;
};

// A modified entry ready to write: its compressed bytes, else its content as it is (or its
// cipher text) in Plain.
struct PreparedEntry {
    OutputBuffer Compressed;
    Bytes Plain;
    bool IsCompressed = false;
    PckFileEntryAes Aes{};
    std::uint32_t Size = 0;
    // CRC-32 of the stored bytes, read back to show they reached the file as written.
    std::uint32_t StoredSum = 0;

    std::span<const std::uint8_t> Stored() const {
        return IsCompressed ? std::span<const std::uint8_t>(Compressed)
                            : std::span<const std::uint8_t>(Plain);
    }
};

// What an entry held ahead costs in memory beyond its bytes (its place in the queue and the
// allocations of its buffers), for the budget of what runs ahead.
constexpr std::uint64_t kEntryOverhead = 256;
// Entries held ahead at most, however small: tiny entries gain nothing from running further
// ahead, and each costs its place in the queue.
constexpr std::size_t kMostAhead = 4096;

class FullSave {
public:
    FullSave(PckMutableArchive& archive, const PckPathSet& modified, const PckPendingDataProvider& provider,
             std::filesystem::path output, const PckSaveProgressSink& progress, std::stop_token token)
        : archive_(archive),
          modified_(modified),
          provider_(provider),
          output_(std::move(output)),
          progress_(progress),
          token_(std::move(token)) {}

    void Run(const PckStreamSaveOptions& options) {
        {
            const std::vector<std::uint32_t> order = OrderForSave(archive_, modified_);
            records_.reserve(order.size());
            from_.reserve(order.size());
            for (const std::uint32_t item : order) {
                records_.push_back(PckWriter::FileEntryRecord{NameInOrder(archive_, modified_, item)});
                from_.push_back(item < archive_.Entries.size() ? static_cast<std::int32_t>(item) : -1);
            }
        }
        const int n = static_cast<int>(records_.size());
        archive_.WrittenDigests.reset();
        ReportSaveProgress(progress_, "Preparing", "", 0, n, 0);
        IndexSources();
        try {
            WritePass(WithIndexRoom(options.TempWriter), options);
        } catch (const IndexRoomShortage&) {
            // The estimate fell short: write again with the room the worst case needs, which
            // always fits.
            PckTempWriterOptions roomy = options.TempWriter;
            const std::int64_t switchPoint = OverflowLimit - PckArchiveSaveEngine::WorstCaseIndexRoom(
                                                                 records_.size(), archive_.IsAesEncrypted);
            roomy.SwitchPoint = std::min(options.TempWriter.SwitchPoint.value_or(switchPoint), switchPoint);
            WritePass(roomy, options);
        }
        // The reopened archive takes the place of all this.
        std::vector<PckWriter::FileEntryRecord>().swap(records_);
        std::vector<std::int32_t>().swap(from_);
        std::unordered_map<std::int32_t, const PckFileEntry*>().swap(sources_);
        ReportSaveProgress(progress_, "Reopening", "", n, n, 95);
        archive_.Reload(PckArchiveReader::Open(output_, archive_.Keys));
        archive_.WrittenDigests = std::move(written_);
        ReportSaveProgress(progress_, "Done", "", n, n, 100);
    }

private:
    // An opened archive's entries sit at the place their index names, so that a source is found
    // without a map; only an index put together otherwise gets one.
    void IndexSources() {
        const auto& entries = archive_.Info.Entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].Index != static_cast<std::int32_t>(i)) {
                for (const auto& entry : entries) {
                    sources_.emplace(entry.Index, &entry);
                }
                return;
            }
        }
    }

    // The entry of the opened index that an entry of the list was read from, or none.
    const PckFileEntry* SourceOf(std::int32_t index) const {
        const auto& entries = archive_.Info.Entries;
        if (sources_.empty()) {
            return index >= 0 && static_cast<std::size_t>(index) < entries.size()
                       ? &entries[static_cast<std::size_t>(index)]
                       : nullptr;
        }
        const auto found = sources_.find(index);
        return found == sources_.end() ? nullptr : found->second;
    }

    // Long paths that compress badly can outgrow the room that the usual rule keeps for the
    // index of a split result. When the worst case would not fit, the index is encoded ahead
    // with its paths and the switch point lowered when that estimate needs more room; otherwise
    // nothing changes. Twelve bytes of real numbers in place of zeros grow a compressed record by
    // up to about forty bytes in practice; the slack keeps well above that, since falling short
    // costs a second pass over the whole archive.
    PckTempWriterOptions WithIndexRoom(const PckTempWriterOptions& options) const {
        const std::size_t n = records_.size();
        const bool encrypt = archive_.IsAesEncrypted;
        const std::int64_t switchPoint =
            options.SwitchPoint.value_or(PckMultipartTempWriter::DefaultSwitchPoint(n));
        const std::int64_t worst = PckArchiveSaveEngine::WorstCaseIndexRoom(n, encrypt);
        if (OverflowLimit - switchPoint >= worst) {
            return options;
        }
        // The records hold their paths and zeros here, before the first pass.
        PckMemoryWriter table;
        PckWriter::WriteEntryTable(table, records_, PckWriter::GetKeys(archive_.AlgorithmId));
        constexpr std::int64_t kSlack = 64;
        const std::int64_t perEntry = kSlack + (encrypt ? PckFileEntryAes::RecordSize : 0);
        const std::int64_t estimate =
            std::min<std::int64_t>(worst, static_cast<std::int64_t>(table.Data.size()) +
                                              perEntry * static_cast<std::int64_t>(n) + 2 * TrailerSize);
        PckTempWriterOptions adjusted = options;
        adjusted.SwitchPoint = std::min(switchPoint, OverflowLimit - estimate);
        return adjusted;
    }

    // The provider's content of a modified entry, or its failure to give it.
    FetchedEntry Fetch(const std::string& named, const std::string& path) const {
        FetchedEntry fetched;
        try {
            // Asked under the caller's spelling, which may differ in case from the entry's.
            std::optional<PckPendingEntryData> content = provider_(named, token_);
            if (!content) {
                throw PckError(PckErrorKind::InvalidData,
                               fmt::format("Missing modified data for '{}'.", path));
            }
            fetched.Content = std::move(*content);
        } catch (...) {
            fetched.Error = std::current_exception();
        }
        return fetched;
    }

    // Compression, encryption and the checksum of one modified entry: the work that runs on the
    // workers. Its failures are thrown where the entry is written.
    PreparedEntry Prepare(FetchedEntry fetched) const {
        if (fetched.Error) {
            std::rethrow_exception(fetched.Error);
        }
        PreparedEntry prepared;
        PckPendingEntryData& pending = fetched.Content;
        if (pending.InflatedSize && !IsStorableZlibStream(pending.Data, *pending.InflatedSize)) {
            InflatePendingStream(pending);
        }
        Bytes& content = pending.Data;
        if (pending.InflatedSize) {
            // The caller's stream, checked by it, is the stored form: nothing to compress. Plain
            // holds whatever is stored as it is.
            prepared.Size = *pending.InflatedSize;
            prepared.Plain = std::move(content);
        } else {
            prepared.Size = CheckedU32(static_cast<std::uint64_t>(content.size()));
            // Zlib when strictly shorter and compression is allowed, else the content.
            prepared.IsCompressed = pending.Compress && CompressIfSmaller(content, prepared.Compressed);
            if (prepared.IsCompressed) {
                Bytes().swap(content);
            } else {
                prepared.Plain = std::move(content);
                prepared.Compressed = OutputBuffer();
            }
        }
        if (archive_.IsAesEncrypted) {
            if (!archive_.ContentKey) {
                throw PckError(PckErrorKind::InvalidOperation,
                               "AES key is required for encrypted archive save.");
            }
            auto [cipher, aesRecord] = PckWriter::EncryptEntry(*archive_.ContentKey, prepared.Stored());
            prepared.Plain = std::move(cipher);
            prepared.Compressed = OutputBuffer();
            prepared.IsCompressed = false;
            prepared.Aes = aesRecord;
        }
        CheckedU32(static_cast<std::uint64_t>(prepared.Stored().size()));
        prepared.StoredSum = Crc32(prepared.Stored());
        return prepared;
    }

    // Writes every entry in list order. The provider is asked on this thread in list order,
    // ahead of the writer while the pending bytes stay within the budget, and the workers
    // prepare what it gave; the writer takes the results in order, so the file is the one a
    // serial pass writes and a failure surfaces at the entry it belongs to.
    void WritePass(const PckTempWriterOptions& options, const PckStreamSaveOptions& run) {
        const std::size_t count = records_.size();
        const int n = static_cast<int>(count);
        const bool encrypt = archive_.IsAesEncrypted;
        const PckKeys keys = PckWriter::GetKeys(archive_.AlgorithmId);
        PckMultipartTempWriter temp(output_, count, options);
        std::optional<PckStoredDataReader> source;
        if (count > modified_.Size() || !archive_.Info.Entries.empty()) {
            source.emplace(archive_.Info.Path);
        }
        temp.Open();
        temp.WriteHead(HeadGuard, HeadGuard2);
        EnsureGbkAvailable();

        const unsigned threads = ResolveThreads(run.Threads);
        const bool ahead = threads > 1 && modified_.Size() > 1;
        OrderedHandOff<FetchedEntry, PreparedEntry> pending(
            ahead ? threads : 0, [this](FetchedEntry fetched) { return Prepare(std::move(fetched)); },
            // The memory its buffers hold: a compressed entry keeps room for its whole content.
            [](const PreparedEntry& prepared) {
                return prepared.Compressed.capacity() + prepared.Plain.capacity() + kEntryOverhead;
            });
        std::size_t fetched = 0;
        std::uint64_t held = 0;
        std::size_t waiting = 0;
        bool fetchFailed = false;
        // Asks for the modified entries up to `i` and, when preparing ahead, beyond it while the
        // budget allows. Nothing is asked after a failure or once the save is cancelled.
        const auto fetchUpTo = [&](std::size_t i) {
            for (; fetched < count && !fetchFailed; ++fetched) {
                if (fetched > i && (!ahead || token_.stop_requested() || held >= run.PendingBudget ||
                                    waiting >= kMostAhead)) {
                    break;
                }
                const std::string& path = records_[fetched].InnerPath;
                if (const std::string* named = modified_.Find(path)) {
                    FetchedEntry item = Fetch(*named, path);
                    fetchFailed = item.Error != nullptr;
                    // Room for the content and for its stored form while it is made.
                    const std::uint64_t weight = 2 * item.Content.Data.size() + kEntryOverhead;
                    held = pending.Put(std::move(item), weight);
                    ++waiting;
                }
            }
        };

        std::vector<PckFileEntryAes> aes;
        // New entries: the checksum of their stored bytes.
        std::vector<std::optional<std::uint32_t>> sums;
        sums.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            ThrowIfCancelled(token_);
            fetchUpTo(i);
            PckWriter::FileEntryRecord& record = records_[i];
            PckFileEntryAes aesRecord{};
            std::optional<std::uint32_t> sum;
            if (modified_.Find(record.InnerPath) != nullptr) {
                const PreparedEntry prepared = pending.Take();
                held = pending.Held();
                --waiting;
                record.Size = prepared.Size;
                record.StoredSize = static_cast<std::uint32_t>(prepared.Stored().size());
                record.Offset = temp.WriteData(prepared.Stored());
                aesRecord = prepared.Aes;
                sum = prepared.StoredSum;
            } else {
                const PckFileEntry& entry = archive_.Entries[static_cast<std::size_t>(from_[i])];
                const PckFileEntry* from = SourceOf(entry.Index);
                if (from == nullptr || !source) {
                    throw PckError(PckErrorKind::InvalidData,
                                   fmt::format("Source entry not found for '{}' (OriginalIndex={}).",
                                               entry.Path, entry.Index));
                }
                const Bytes stored = source->ReadStoredData(*from);
                record.Size = from->Size;
                record.StoredSize = from->StoredLength();
                record.Offset = temp.WriteData(stored);
                const auto& sourceAes = archive_.Info.AesRecords;
                if (encrypt && sourceAes && from->Index >= 0 &&
                    static_cast<std::size_t>(from->Index) < sourceAes->size()) {
                    aesRecord = (*sourceAes)[static_cast<std::size_t>(from->Index)];
                }
            }
            ReportSaveProgress(progress_, "Writing", record.InnerPath, static_cast<int>(i) + 1, n,
                               10 + (75 * (static_cast<int>(i) + 1)) / n);
            sums.push_back(sum);
            if (encrypt) {
                aes.push_back(aesRecord);
            }
        }
        const std::uint32_t tableOffset = CheckedU32(temp.MainPosition());
        PckWriter::WriteEntryTable(temp.Records(), records_, keys);
        if (encrypt) {
            PckWriter::WriteAesTable(temp.Records(), aes);
        }
        const std::string description =
            archive_.Description.empty() ? std::string(DefaultDescription) : archive_.Description;
        const auto trailer =
            PckWriter::BuildTrailer(keys, archive_.Version, tableOffset, encrypt, description,
                                    static_cast<std::uint32_t>(records_.size()));
        // Checked before finishing: the index, its trailer and the trailer's copy at the end of
        // the main file must all fit before the limit of a split result.
        if (temp.IsSplit() && temp.MainPosition() + 2 * static_cast<std::int64_t>(TrailerSize) >
                                  static_cast<std::int64_t>(OverflowLimit)) {
            throw IndexRoomShortage{};
        }
        const std::uint32_t packageSize =
            temp.IsSplit() ? OverflowLimit
                           : CheckedU32(temp.MainPosition() + static_cast<std::int64_t>(TrailerSize));
        temp.Finish(trailer, packageSize);
        source.reset();
        temp.CloseStreams();
        PckSaveSteps::Reach("full-temporaries-written");

        // The finished files are digested while they are checked and committed, and after: whoever
        // reports them waits for the digests, not the save.
        std::shared_ptr<PckWrittenDigester> digester;
        try {
            if (run.DigestWrittenFiles) {
                digester = std::make_shared<PckWrittenDigester>(
                    temp.TempMainPath(), temp.IsSplit() ? std::optional(temp.TempPkxPath()) : std::nullopt);
            }
        } catch (const std::exception&) {
            // Only the digests are lost: whoever reports the files reads them.
        }
        ReportSaveProgress(progress_, "Validating", "", n, n, 90);
        Validate(temp.TempMainPath(), records_, sums, aes, threads);
        PckSaveSteps::Reach("full-validated");
        temp.Commit();
        PckSaveSteps::Reach("full-committed");
        written_ = std::move(digester);
    }

    // The reopened temporary must hold exactly what was written: every entry's path, place and
    // sizes, AES records, and the stored bytes of every new entry.
    void Validate(const std::filesystem::path& path, const std::vector<PckWriter::FileEntryRecord>& written,
                  const std::vector<std::optional<std::uint32_t>>& sums,
                  const std::vector<PckFileEntryAes>& aes, unsigned workers) {
        PckArchiveInfo info = PckArchiveReader::Open(path);
        if (info.Entries.size() != written.size() || info.FileCount != written.size()) {
            ThrowValidationFailure(path, fmt::format("expected {} entries, got {}/{}.", written.size(),
                                                     info.Entries.size(), info.FileCount));
        }
        if (archive_.IsAesEncrypted) {
            if (!info.AesRecords || *info.AesRecords != aes) {
                ThrowValidationFailure(path, "AES records differ from those written.");
            }
        }
        // The stored bytes of new entries are read back on every processor; the first entry in
        // order that differs is the one reported, as a check one by one reports it.
        std::vector<Bytes> scratch(workers);
        std::vector<std::uint8_t> sumDiffers(written.size(), 0);
        std::mutex errorMutex;
        std::map<std::size_t, std::exception_ptr> readErrors;
        ParallelFor(written.size(), workers, [&](std::size_t i, unsigned worker) {
            if (!sums[i]) {
                return;
            }
            try {
                const auto stored =
                    PckArchiveReader::ReadStoredData(path, info, info.Entries[i], scratch[worker]);
                sumDiffers[i] = Crc32(stored) != *sums[i] ? 1 : 0;
            } catch (...) {
                std::lock_guard lock(errorMutex);
                readErrors.emplace(i, std::current_exception());
            }
        });
        for (std::size_t i = 0; i < written.size(); ++i) {
            const auto& record = written[i];
            const PckFileEntry& entry = info.Entries[i];
            if (entry.Path != StoredPathOf(record.InnerPath) || entry.Offset != record.Offset ||
                entry.Size != record.Size || entry.CompressedSize != record.StoredSize) {
                ThrowValidationFailure(
                    path, fmt::format("entry {} ('{}') differs from what was written.", i, record.InnerPath));
            }
            if (const auto failed = readErrors.find(i); failed != readErrors.end()) {
                std::rethrow_exception(failed->second);
            }
            if (sumDiffers[i] != 0) {
                ThrowValidationFailure(path,
                                       fmt::format("extracted data mismatch for '{}'.", record.InnerPath));
            }
        }
    }

    PckMutableArchive& archive_;
    const PckPathSet& modified_;
    const PckPendingDataProvider& provider_;
    std::filesystem::path output_;
    const PckSaveProgressSink& progress_;
    std::stop_token token_;
    // The list the save writes, in order: paths, then where each entry went.
    std::vector<PckWriter::FileEntryRecord> records_;
    // The place of each in the archive's entries, or -1 for an added path.
    std::vector<std::int32_t> from_;
    // Sources by index, when the opened index does not keep them at their place.
    std::unordered_map<std::int32_t, const PckFileEntry*> sources_;
    // Of the committed files.
    std::shared_ptr<PckWrittenDigester> written_;
};

}  // namespace

std::string StoredPathOf(std::string_view normalisedPath) {
    std::string gbk = Utf8ToGbk(normalisedPath);
    gbk.resize(std::min<std::size_t>(gbk.size(), InnerPathSize - 1));
    const auto nul = gbk.find('\0');
    if (nul != std::string::npos) {
        gbk.resize(nul);
    }
    return GbkToUtf8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(gbk.data()), gbk.size()));
}

std::vector<PckFileEntry> PckArchiveSaveEngine::BuildWorkingList(const PckMutableArchive& archive,
                                                                 const PckPathSet& modified) {
    const std::vector<std::uint32_t> order = OrderForSave(archive, modified);
    std::vector<PckFileEntry> working;
    working.reserve(order.size());
    for (const std::uint32_t item : order) {
        if (item < archive.Entries.size()) {
            working.push_back(CloneEntry(archive.Entries[item]));
        } else {
            PckFileEntry entry;
            entry.Path = NameInOrder(archive, modified, item);
            entry.Index = -1;
            working.push_back(std::move(entry));
        }
    }
    return working;
}

std::int64_t PckArchiveSaveEngine::WorstCaseIndexRoom(std::size_t entryCount, bool encrypted) {
    const std::int64_t perEntry = 8 + EntryRecordSize + (encrypted ? PckFileEntryAes::RecordSize : 0);
    return perEntry * static_cast<std::int64_t>(entryCount) + 2 * TrailerSize;
}

void PckArchiveSaveEngine::StreamSave(PckMutableArchive& archive, const PckPathSet& modified,
                                      const PckPendingDataProvider& provider,
                                      const std::optional<std::filesystem::path>& outputPath,
                                      const PckSaveProgressSink& progress, std::stop_token token,
                                      const PckStreamSaveOptions& options) {
    FullSave save(archive, modified, provider, outputPath.value_or(archive.Path), progress, std::move(token));
    save.Run(options);
}

void PckArchiveSaveEngine::Save(PckMutableArchive& archive,
                                const std::optional<std::filesystem::path>& outputPath,
                                const PckSaveProgressSink& progress, std::stop_token token) {
    StreamSave(archive, PckPathSet{}, PckPendingDataProvider{}, outputPath, progress, std::move(token));
}

}  // namespace Quenda::Data::Pck
