/*
 * Builds an archive in temporary files, reads it back to check it and only then commits it.
 * WriteArchive drives this: pipeline threads compress and, if asked, encrypt new content ahead of
 * time, while the calling thread takes the results in plan order, writes them and notes each
 * offset. Entries without new content are copied from the source archive in stored form, with no
 * decoding. The entry table, the optional AES table and the trailer come after the data, because
 * they hold offsets and sizes known only by then. Buffers circulate between the preparing threads
 * and the writer through a shared pool.
 */
#include "PckWriter.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "PckErrors.h"
#include "PckParallel.h"
#include "PckText.h"

namespace Quenda::Data::Pck {
namespace {

// Stored bytes of one new entry, made ahead of the writer.
struct PreparedEntry {
    OutputBuffer Stored;  // empty with UseContent: the content is stored as it is
    bool UseContent = false;
    // Set only when the bytes in Stored were encrypted; the writer copies it to the AES table at
    // this entry's position.
    std::optional<PckFileEntryAes> Aes;
};

// Output buffers handed back by the writer once their bytes are in the file, so that preparing
// entries reuses memory instead of making it per entry (new memory costs a page fault per page
// on first use).
class BufferPool {
public:
    explicit BufferPool(std::size_t keep) : keep_(keep) {}
    // The smallest kept buffer that holds `size` bytes without growing, else the largest.
    OutputBuffer Take(std::size_t size) {
        // Several preparing threads take buffers while the writer gives them back, so each access
        // to the list holds the lock.
        std::lock_guard lock(mutex_);
        if (free_.empty()) {
            return {};
        }
        auto chosen = free_.begin();
        // With kept capacities 10, 50 and 200, a request for 40 gets the 50 and a request for 500
        // gets the 200, which then has the least left to grow. A buffer that fits beats one that
        // does not; among fitting ones the smaller wins, among the others the larger.
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            const bool fits = it->capacity() >= size;
            const bool chosenFits = chosen->capacity() >= size;
            if (fits ? !chosenFits || it->capacity() < chosen->capacity()
                     : !chosenFits && it->capacity() > chosen->capacity()) {
                chosen = it;
            }
        }
        // The buffer leaves the list before its slot is erased, so it has one owner at a time. It
        // keeps the size and bytes it was given back with; only its capacity matters here.
        OutputBuffer buffer = std::move(*chosen);
        free_.erase(chosen);
        return buffer;
    }
    void Give(OutputBuffer buffer) {
        std::lock_guard lock(mutex_);
        // A buffer without memory, such as one that was never filled, would take up a slot and
        // save nothing.
        if (buffer.capacity() == 0) {
            return;
        }
        if (free_.size() < keep_) {
            free_.push_back(std::move(buffer));
            return;
        }
        // Full: keep the larger buffer, which fits more entries.
        const auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
            return a.capacity() < b.capacity();
        });
        // When the new buffer is not larger than the smallest kept one, it is simply freed on
        // return.
        if (smallest->capacity() < buffer.capacity()) {
            *smallest = std::move(buffer);
        }
    }

private:
    std::mutex mutex_;
    std::vector<OutputBuffer> free_;
    std::size_t keep_;
};

// AES-GCM of the stored bytes into `out` (as long as they are; it may be where they are) with
// a fresh nonce; the record carries the nonce and the tag.
PckFileEntryAes EncryptTo(std::span<const std::uint8_t> key, std::span<const std::uint8_t> stored,
                          std::uint8_t* out) {
    // The key length in bytes selects the AES variant: 16, 24 or 32 bytes give AES-128, AES-192 or
    // AES-256. Other lengths fail before any random bytes are drawn.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                               : key.size() == 24 ? EVP_aes_192_gcm()
                               : key.size() == 32 ? EVP_aes_256_gcm()
                                                  : nullptr;
    if (cipher == nullptr) {
        throw PckError(PckErrorKind::Cryptographic, "Specified key is not a valid size for this algorithm.");
    }
    PckFileEntryAes record;
    record.Encrypted = 1;
    // GCM must not see the same nonce twice under one key, so each call draws a new one, also when
    // the same content is written again.
    if (RAND_bytes(record.Nonce.data(), static_cast<int>(record.Nonce.size())) != 1) {
        throw PckError(PckErrorKind::Cryptographic, "The random generator failed.");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    int written = 0;
    int finalWritten = 0;
    // The order matters: the cipher is set first, then the nonce length, then key and nonce
    // together, and the tag exists only after the final step. The chain stops at the first
    // failure, and a context that could not be made counts as one. Empty input skips the update
    // but still yields a valid tag.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), record.Nonce.data()) == 1 &&
        (stored.empty() || EVP_EncryptUpdate(context.get(), out, &written, stored.data(),
                                             static_cast<int>(stored.size())) == 1) &&
        EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, record.Tag.data()) == 1;
    if (!ok) {
        throw PckError(PckErrorKind::Cryptographic, "AES-GCM encryption failed.");
    }
    return record;
}

// Runs on the pipeline's threads. With encrypt set, the key must be present, since it is
// dereferenced unchecked; WriteArchive ensures this by returning an empty entry when the key is
// missing. For 1000 bytes that compress to 400, Stored ends up with 400 bytes, encrypted or not.
// If they do not shrink, the result is 1000 encrypted bytes in Stored, or UseContent with no
// buffer.
PreparedEntry PrepareNewContent(const Bytes& content, bool encrypt, const std::optional<Bytes>& key,
                                BufferPool& pool) {
    PreparedEntry prepared;
    prepared.Stored = pool.Take(content.size());
    prepared.UseContent = !CompressIfSmaller(content, prepared.Stored);
    if (encrypt) {
        // In place over the compressed bytes; content stored as it is is encrypted into the buffer.
        if (prepared.UseContent) {
            // GCM output is exactly as long as its input, so the buffer needs the content's size
            // and no room for padding.
            prepared.Stored.resize(content.size());
        }
        const std::span<const std::uint8_t> plain =
            prepared.UseContent ? std::span<const std::uint8_t>(content) : prepared.Stored;
        prepared.Aes = EncryptTo(*key, plain, prepared.Stored.data());
        // The bytes to write are now the encrypted ones in Stored; leaving the flag set would make
        // the writer store the plain content.
        prepared.UseContent = false;
    } else if (prepared.UseContent) {
        // The buffer goes back at once, as the writer will take the bytes from the content itself.
        pool.Give(std::move(prepared.Stored));
        prepared.Stored = OutputBuffer();
    }
    return prepared;
}

// Whether the stored bytes inflate as a zlib stream to exactly the expected content, compared
// piece by piece without making the whole content. True means decoding gives that content;
// false settles nothing (decoding has further ways to read the bytes).
bool InflatesTo(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> expected) {
    // Only the two-byte zlib headers 78 01, 78 9C and 78 DA are tried; other bytes are left to the
    // full decoding.
    if (stored.size() < 2 || stored[0] != 0x78 ||
        (stored[1] != 0x9C && stored[1] != 0xDA && stored[1] != 0x01)) {
        return false;
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    std::uint8_t piece[64 * 1024];
    stream.next_in = const_cast<Bytef*>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    std::size_t matched = 0;
    bool equal = true;
    while (equal && matched < expected.size()) {
        stream.next_out = piece;
        // Output is capped at what is still expected, so the comparison cannot run past its end.
        // An expected content of 100,000 bytes is checked as 65,536 and then at most 34,464 bytes.
        stream.avail_out = static_cast<uInt>(std::min(sizeof piece, expected.size() - matched));
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = static_cast<std::size_t>(stream.next_out - piece);
        equal = std::memcmp(piece, expected.data() + matched, produced) == 0;
        matched += produced;
        // Tested after the comparison, because the call that reports the end of the stream may
        // also deliver the last bytes. Stopping when nothing was produced keeps cut-off input from
        // looping forever.
        if (status != Z_OK || produced == 0) {
            break;
        }
    }
    inflateEnd(&stream);
    return equal && matched == expected.size();
}

}  // namespace

PckKeys PckWriter::GetKeys(int algorithmId) {
    // An id must be both in the recognised list and have known keys; failing either gives the same
    // NotSupported error.
    const bool recognised =
        std::find(AlgorithmIds.begin(), AlgorithmIds.end(), algorithmId) != AlgorithmIds.end();
    const auto keys = recognised ? KeysOf(algorithmId) : std::nullopt;
    if (!keys) {
        throw PckError(PckErrorKind::NotSupported,
                       fmt::format("PCK algorithm id {} is not supported: its encryption keys are not known.",
                                   algorithmId));
    }
    return *keys;
}

// Every entry is new content here, so there is no source archive, and the result is written
// unencrypted. The contents are moved out of the argument into shared memory, which the plan and
// its expectation then both point to; each entry is therefore compared after the save without a
// second copy.
void PckWriter::RewriteNewArchive(const std::filesystem::path& path,
                                  std::vector<std::pair<std::string, Bytes>> entries, int algorithmId,
                                  std::string_view description, const PckWriteOptions& options) {
    std::vector<RewriteEntryPlan> plans;
    std::vector<ValidationExpectation> expectations;
    plans.reserve(entries.size());
    expectations.reserve(entries.size());
    for (auto& [innerPath, content] : entries) {
        plans.push_back(
            RewriteEntryPlan{innerPath, std::nullopt, std::make_shared<const Bytes>(std::move(content))});
    }
    for (const auto& plan : plans) {
        expectations.push_back(ValidationExpectation{plan.InnerPath, plan.NewContent, true});
    }
    WriteArchive(path, nullptr, plans, GetKeys(algorithmId), Version, description, false, std::nullopt,
                 expectations, options);
}

void PckWriter::WriteArchive(const std::filesystem::path& targetPath, const PckArchiveInfo* source,
                             const std::vector<RewriteEntryPlan>& plans, const PckKeys& keys,
                             std::uint32_t version, std::string_view description, bool encrypt,
                             const std::optional<Bytes>& aesKey,
                             const std::vector<ValidationExpectation>& expectations,
                             const PckWriteOptions& options) {
    // Called before any output is opened. Paths are converted to GBK only in the entry table,
    // after all data has been written, which would be a late point to find the conversion
    // unavailable.
    EnsureGbkAvailable();
    PckMultipartTempWriter temp(targetPath, plans.size(), options.TempWriter);
    std::optional<PckStoredDataReader> sourceReader;
    if (source != nullptr) {
        sourceReader.emplace(source->Path);
    }
    temp.Open();
    temp.WriteHead(HeadGuard, HeadGuard2);

    const unsigned threads = ResolveThreads(options.Threads);
    // A missing key is an error only once an entry with new content turns up. An archive whose
    // entries are all kept can be rewritten without the key, because their encrypted bytes and AES
    // records are copied as they are.
    const bool keyMissing = encrypt && !aesKey;
    // Compression never waits for the file: a writer that falls behind (a large entry, a busy
    // machine) would otherwise idle every compressing thread. What runs ahead is at most the
    // compressed form of content the caller already holds in memory (content stored as it is
    // takes nothing more), so the look-ahead is all the new content.
    const auto weight = [&](std::size_t i) -> std::uint64_t {
        // The fixed 64 gives entries without content some weight too. Three plans, with 1000 new
        // bytes, an empty new content and a kept entry, weigh 1064, 64 and 64, so the look-ahead
        // is 1192.
        return plans[i].NewContent ? plans[i].NewContent->size() + 64 : 64;
    };
    BufferPool pool(2 * static_cast<std::size_t>(threads));
    std::uint64_t lookAhead = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        lookAhead += weight(i);
    }
    // The callback refers to plans, the key and the pool by reference and runs on other threads,
    // so these must outlive the pipeline; the pool is declared before it and thus destroyed after
    // it.
    OrderedPipeline<PreparedEntry> pipeline(plans.size(), threads, lookAhead, weight, [&](std::size_t i) {
        const auto& plan = plans[i];
        if (!plan.NewContent || keyMissing) {
            return PreparedEntry{};
        }
        return PrepareNewContent(*plan.NewContent, encrypt, aesKey, pool);
    });

    std::vector<FileEntryRecord> records;
    std::vector<PckFileEntryAes> aesRecords;
    records.reserve(plans.size());
    // Plans are handled strictly in order. The entry table, the AES table and the data all follow
    // this order, and an AES record belongs to its entry by position alone.
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const auto& plan = plans[i];
        FileEntryRecord record{plan.InnerPath};
        PckFileEntryAes aes{};
        if (plan.NewContent) {
            if (keyMissing) {
                throw PckError(PckErrorKind::InvalidOperation,
                               "AES key is required for rewriting encrypted archives.");
            }
            PreparedEntry prepared = pipeline.Take(i);
            const std::span<const std::uint8_t> stored =
                prepared.UseContent ? std::span<const std::uint8_t>(*plan.NewContent) : prepared.Stored;
            // Size is the length before compression and StoredSize the length in the file: 1000
            // bytes compressed to 400 are recorded as 1000 and 400. Encryption changes neither.
            record.Size = CheckedU32(static_cast<std::uint64_t>(plan.NewContent->size()));
            record.StoredSize = CheckedU32(static_cast<std::uint64_t>(stored.size()));
            record.Offset = temp.WriteData(stored);
            if (prepared.Aes) {
                aes = *prepared.Aes;
            }
            // Only after the write, since the stored span may point into this buffer and another
            // thread could overwrite it as soon as it is back in the pool.
            pool.Give(std::move(prepared.Stored));
        } else {
            // Kept entries have an empty item in the pipeline, which is taken off here so that
            // every index is consumed in turn.
            pipeline.Take(i);
            if (!sourceReader || !plan.SourceEntry) {
                throw PckError(PckErrorKind::InvalidOperation,
                               fmt::format("Missing source entry data for '{}'.", plan.InnerPath));
            }
            const PckFileEntry& entry = *plan.SourceEntry;
            const Bytes stored = sourceReader->ReadStoredData(entry);
            record.Size = entry.Size;
            record.StoredSize = entry.StoredLength();
            record.Offset = temp.WriteData(stored);
            // The copied bytes can be decrypted only with their original nonce and tag, so the
            // source's record goes along. It is looked up by the entry's index in the source,
            // which can differ from its position in the new archive.
            if (encrypt && source->AesRecords && entry.Index >= 0 &&
                static_cast<std::size_t>(entry.Index) < source->AesRecords->size()) {
                aes = (*source->AesRecords)[static_cast<std::size_t>(entry.Index)];
            }
        }
        records.push_back(std::move(record));
        // Entries without a record of their own add a default one, which keeps the AES table as
        // long as the entry table.
        if (encrypt) {
            aesRecords.push_back(aes);
        }
    }

    // Read before the table is written, as this is where the table starts.
    const std::uint32_t entryTableOffset = CheckedU32(temp.MainPosition());
    WriteEntryTable(temp.Records(), records, keys);
    if (encrypt) {
        WriteAesTable(temp.Records(), aesRecords);
    }
    const auto trailer = BuildTrailer(keys, version, entryTableOffset, encrypt, description,
                                      static_cast<std::uint32_t>(records.size()));
    // The trailer is not written yet, so its size is added to the position. A split archive
    // records the limit value in place of a real size.
    const std::uint32_t packageSize =
        temp.IsSplit() ? OverflowLimit
                       : CheckedU32(temp.MainPosition() + static_cast<std::int64_t>(TrailerSize));
    temp.Finish(trailer, packageSize);
    // The source is closed before the commit, as the target path may be the same file. The
    // temporary streams are closed before validation, which opens the archive again by path. If
    // validation throws, Commit is not reached.
    sourceReader.reset();
    temp.CloseStreams();
    ValidateAfterSave(temp.TempMainPath(), records.size(), expectations, aesKey, threads);
    temp.Commit();
}

void PckWriter::WriteEntryTable(PckRecordWriter& output, const std::vector<FileEntryRecord>& records,
                                const PckKeys& keys) {
    // Records compress independently, so a large table is encoded on all processors (resetting
    // the compressor costs more than a record) and written in order, a block at a time so that
    // the encoded records of a large archive are not all held at once.
    constexpr std::size_t kParallelFrom = 512;
    constexpr std::size_t kBlock = 8192;
    // Below 512 records one thread does the work. A table of 10,000 records is encoded in two
    // blocks, of 8192 and 1808 records.
    const unsigned threads = records.size() >= kParallelFrom ? ResolveThreads(0) : 1;
    std::vector<Bytes> encoded(std::min(records.size(), kBlock));
    for (std::size_t first = 0; first < records.size(); first += kBlock) {
        const std::size_t count = std::min(kBlock, records.size() - first);
        ParallelFor(count, threads, [&](std::size_t i, unsigned) {
            const FileEntryRecord& record = records[first + i];
            std::array<std::uint8_t, EntryRecordSize> bytes{};
            const std::string path = Utf8ToGbk(record.InnerPath);
            // The array starts zeroed and at most InnerPathSize - 1 bytes are copied, so the path
            // field always ends in a zero byte; a longer GBK path is cut.
            std::memcpy(bytes.data(), path.data(), std::min<std::size_t>(path.size(), InnerPathSize - 1));
            WriteU32(&bytes[260], record.Offset);
            WriteU32(&bytes[264], record.Size);
            WriteU32(&bytes[268], record.StoredSize);
            Bytes compressed = CompressZlib(bytes);
            // A record that does not get smaller is stored raw. The length tells the two forms
            // apart: a compressed record is always shorter than EntryRecordSize, a raw one exactly
            // that long.
            encoded[i] = compressed.size() >= EntryRecordSize ? Bytes(bytes.begin(), bytes.end())
                                                              : std::move(compressed);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const auto length = static_cast<std::uint32_t>(encoded[i].size());
            // The length is written twice under different masks. The first word XOR Key1 gives the
            // length back, and the two words XORed together give Key2 whatever the length, so a
            // reader can check the pair.
            output.WriteU32(length ^ keys.Key1);
            output.WriteU32(length ^ keys.Key1 ^ keys.Key2);
            output.Write(encoded[i]);
        }
    }
}

void PckWriter::WriteAesTable(PckRecordWriter& output, std::span<const PckFileEntryAes> records) {
    for (const auto& record : records) {
        output.Write(record.Serialize());
    }
}

// The fields sit at fixed byte offsets and the array starts zeroed, so unused description bytes
// stay zero and a description over DescriptionSize is cut. The version is stored twice, and only
// the table offset is masked, with Key1. DetectAlgorithmId relies on the places of the two guards.
std::array<std::uint8_t, TrailerSize> PckWriter::BuildTrailer(const PckKeys& keys, std::uint32_t version,
                                                              std::uint32_t entryTableOffset, bool encrypt,
                                                              std::string_view description,
                                                              std::uint32_t fileCount) {
    std::array<std::uint8_t, TrailerSize> trailer{};
    WriteU32(&trailer[0], keys.Guard0);
    WriteU32(&trailer[4], version);
    WriteU32(&trailer[8], entryTableOffset ^ keys.Key1);
    WriteU32(&trailer[12], encrypt ? FlagAes : 0);
    const std::string text = AsciiEncode(description);
    std::memcpy(&trailer[16], text.data(), std::min<std::size_t>(text.size(), DescriptionSize));
    WriteU32(&trailer[268], keys.Guard1);
    WriteU32(&trailer[272], fileCount);
    WriteU32(&trailer[276], version);
    return trailer;
}

std::pair<Bytes, PckFileEntryAes> PckWriter::EncryptEntry(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> stored) {
    Bytes cipherText(stored.size());
    const PckFileEntryAes record = EncryptTo(key, stored, cipherText.data());
    return {std::move(cipherText), record};
}

int PckWriter::DetectAlgorithmId(const std::filesystem::path& path) {
    auto stream = PckArchiveReader::OpenPackageStream(path);
    stream->Seek(0, SeekOrigin::Begin);
    const std::uint32_t headGuard = stream->ReadU32();
    const std::uint32_t headSize = stream->ReadU32();
    // Without its head guard the size word is archive data; the package then ends where its
    // parts end, as the reader takes it.
    const std::uint32_t packageSize =
        headGuard == HeadGuard ? headSize : static_cast<std::uint32_t>(stream->Length());
    // The trailer is the last TrailerSize bytes of the package, and its first word is the first
    // guard.
    stream->Seek(static_cast<std::int64_t>(packageSize) - TrailerSize, SeekOrigin::Begin);
    const std::uint32_t guard0 = stream->ReadU32();
    // Skips the version, the table offset, the flags and the description, which lie between the
    // two guards in BuildTrailer's layout.
    stream->Seek(4 + 4 + 4 + DescriptionSize, SeekOrigin::Current);
    const std::uint32_t guard1 = stream->ReadU32();
    // A guard pair that matches no known algorithm also gives 0.
    return FindAlgorithmId(guard0, guard1).value_or(0);
}

void PckWriter::ValidateAfterSave(const std::filesystem::path& path, std::size_t expectedCount,
                                  const std::vector<ValidationExpectation>& expectations,
                                  const std::optional<Bytes>& aesKey, unsigned threads) {
    PckArchiveInfo info = PckArchiveReader::Open(path);
    // Both the entries actually read and the count stored in the archive must agree with the
    // number written.
    if (info.Entries.size() != expectedCount || info.FileCount != expectedCount) {
        ThrowValidationFailure(path, fmt::format("expected {} entries, got {}/{}.", expectedCount,
                                                 info.Entries.size(), info.FileCount));
    }
    if (info.IsAesEncrypted && aesKey) {
        info.ContentKey = aesKey;
    }
    // Lookup ignores case through FoldCase. Of several entries whose paths fold to the same key,
    // the first is kept. The pointers refer into info.Entries, which must not change while the map
    // is in use.
    std::unordered_map<std::string, const PckFileEntry*> byPath;
    for (const auto& entry : info.Entries) {
        byPath.emplace(FoldCase(entry.Path), &entry);
    }
    // Each expectation is checked on its own; the first failure in order is the one reported,
    // as a check one by one would report it.
    enum class Outcome { Ok, Missing, Mismatch, Present };
    // Each check writes only the slots of its own index, so the threads need no lock.
    std::vector<Outcome> outcomes(expectations.size(), Outcome::Ok);
    std::vector<std::exception_ptr> errors(expectations.size());
    // One read buffer per thread for all its entries: no memory is made per entry.
    const unsigned workers = ResolveThreads(threads);
    std::vector<Bytes> scratch(workers);
    ParallelFor(expectations.size(), workers, [&](std::size_t i, unsigned worker) {
        const auto& expectation = expectations[i];
        const auto found = byPath.find(FoldCase(expectation.InnerPath));
        if (!expectation.ShouldExist) {
            outcomes[i] = found != byPath.end() ? Outcome::Present : Outcome::Ok;
            return;
        }
        if (found == byPath.end()) {
            outcomes[i] = Outcome::Missing;
            return;
        }
        // Without expected content, being present is enough.
        if (expectation.ExpectedContent) {
            try {
                const PckFileEntry& entry = *found->second;
                const auto stored = PckArchiveReader::ReadStoredData(path, info, entry, scratch[worker]);
                const bool encrypted =
                    info.IsAesEncrypted && info.AesRecords &&
                    static_cast<std::size_t>(entry.Index) < info.AesRecords->size() &&
                    (*info.AesRecords)[static_cast<std::size_t>(entry.Index)].Encrypted != 0;
                const Bytes& expected = *expectation.ExpectedContent;
                const bool plainEqual = !encrypted && !entry.IsCompressed() &&
                                        stored.size() == expected.size() &&
                                        std::equal(stored.begin(), stored.end(), expected.begin());
                // The inflated comparison settles only an entry of the expected size: decoding
                // stops at the recorded size, so a longer entry is not the expected content.
                if (!plainEqual && (encrypted || !entry.IsCompressed() || entry.Size != expected.size() ||
                                    !InflatesTo(stored, *expectation.ExpectedContent))) {
                    // The full decoding decides whenever the quick comparison does not settle it.
                    const Bytes content =
                        PckArchiveReader::DecodeStoredData(info, entry, Bytes(stored.begin(), stored.end()));
                    if (content != *expectation.ExpectedContent) {
                        outcomes[i] = Outcome::Mismatch;
                    }
                }
            } catch (...) {
                // Kept for the loop below, so that an error is reported in expectation order and
                // not in the order the threads happen to finish.
                errors[i] = std::current_exception();
            }
        }
    });
    for (std::size_t i = 0; i < expectations.size(); ++i) {
        if (errors[i]) {
            std::rethrow_exception(errors[i]);
        }
        const std::string& inner = expectations[i].InnerPath;
        switch (outcomes[i]) {
            case Outcome::Ok:
                break;
            case Outcome::Missing:
                ThrowValidationFailure(path, fmt::format("file '{}' was not found after save.", inner));
            case Outcome::Mismatch:
                ThrowValidationFailure(path, fmt::format("file '{}' content mismatch after save.", inner));
            case Outcome::Present:
                ThrowValidationFailure(path, fmt::format("file '{}' should be absent.", inner));
        }
    }
}

}  // namespace Quenda::Data::Pck
