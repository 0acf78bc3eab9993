/*
 * Parses the index of a PCK archive and turns its entries back into content. `Open` reads the head
 * from the joined package parts, picks the 32-bit or the 64-bit layout and returns a
 * `PckArchiveInfo`, which the later calls take. Content then comes in two steps: `ReadStoredData`
 * fetches the stored bytes, by the split rule for 32-bit archives or from one joined stream for
 * 64-bit ones, and `DecodeStoredData` decrypts and then inflates them. `PckArchiveReader` keeps no
 * state and opens its files on each call, while `PckStoredDataReader` holds them open across many
 * reads.
 */
#include "PckArchiveReader.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "PckErrors.h"
#include "PckText.h"

namespace Quenda::Data::Pck {
namespace {

[[noreturn]] void Invalid(const std::string& message) {
    throw PckError(PckErrorKind::InvalidData, message);
}

// Strips only the NUL padding at the end; a NUL between other characters stays in the text.
std::string ReadDescription(std::span<const std::uint8_t> bytes) {
    std::string text = AsciiDecode(bytes);
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// A field without a NUL is taken whole. `raw`, when given, receives the undecoded GBK bytes, so
// the exact stored name survives even if decoding to UTF-8 loses something.
std::string PathBeforeNul(std::span<const std::uint8_t> field, Bytes* raw) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    const std::span<const std::uint8_t> name(field.begin(), end);
    if (raw != nullptr) {
        raw->assign(name.begin(), name.end());
    }
    return GbkToUtf8(name);
}

// Reads one framed record of the entry table and decodes it to `expected` bytes.
Bytes ReadEntryRecord(PckReadStream& stream, const PckKeys& keys, std::uint32_t index,
                      std::uint32_t expected) {
    // The length is stored twice under different masks, so a wrong key or a misplaced table shows
    // up here. With Key1 0x0F and Key2 0xF0, length 0x64 is stored as 0x6B and 0x9B, and both
    // decode back to 0x64.
    const std::uint32_t length = stream.ReadU32() ^ keys.Key1;
    const std::uint32_t check = stream.ReadU32() ^ keys.Key1 ^ keys.Key2;
    if (length != check) {
        Invalid(fmt::format("File entry {}: compressed size mismatch ({} != {}).", index, length, check));
    }
    // Two matching words can still hold an absurd length, so it is bounded before `ReadBytes` is
    // asked for that many bytes.
    if (length > PckArchiveReader::MaxRecordLength) {
        Invalid(fmt::format("File entry {}: record length {} is larger than an entry record can be.", index,
                            length));
    }
    const Bytes stored = stream.ReadBytes(length);
    Bytes record = DecodeStoredBytes(stored, expected);
    if (record.size() != expected) {
        // An empty stored record decodes to nothing: its fields cannot be read.
        ThrowEndOfData();
    }
    return record;
}

// Caps the reservation by what the rest of the file could hold: a count of 4,000,000,000 with 800
// bytes left reserves 100 places. It is only a hint, as the loops still read `count` records.
std::size_t ReserveFor(std::uint32_t count, std::int64_t bytesLeft) {
    // Each record takes at least its two framing words.
    return static_cast<std::size_t>(std::min<std::int64_t>(count, std::max<std::int64_t>(bytesLeft, 0) / 8));
}

// Reads the 64-bit layout. `size` is the package size from the head, which `Open` has already
// checked against the stream length, so the trailer can only be out of bounds by starting before
// the file does.
PckArchiveInfo Open64(PckReadStream& stream, std::uint64_t size) {
    const std::int64_t length = stream.Length();
    const auto trailer = static_cast<std::int64_t>(size) - TrailerSize64;
    if (trailer < 0) {
        Invalid(fmt::format("PackageHeader position {} is out of file bounds (size={}).", trailer, length));
    }
    stream.Seek(trailer, SeekOrigin::Begin);
    std::array<std::uint8_t, TrailerSize64> bytes{};
    stream.ReadExactly(bytes);
    const std::uint32_t guard0 = ReadU32(&bytes[0]);
    const std::uint64_t encoded = ReadU64(&bytes[8]);
    const std::uint32_t flags = ReadU32(&bytes[16]);
    const std::uint32_t guard1 = ReadU32(&bytes[272]);
    const std::uint32_t count = ReadU32(&bytes[280]);
    const std::uint32_t version = ReadU32(&bytes[284]);
    // The flag bits count only when the low 30 bits are all zero; with any of those set, the word
    // is taken as carrying no flags.
    if ((flags & 0x3FFFFFFFu) == 0 && (flags & (FlagAes | FlagLegacyXor)) != 0) {
        throw PckError(PckErrorKind::NotSupported,
                       "Encrypted PCK archives in format 0x20003 are not supported.");
    }
    // An unknown guard pair falls back to id 0, and the comparison with that id's own guards then
    // rejects it. Both guards must match and the id must have keys before anything is decoded with
    // them.
    const int id = FindAlgorithmId(guard0, guard1).value_or(0);
    const PckKeys guards = GuardsOf(id);
    const auto keys = KeysOf(id);
    if (guards.Guard0 != guard0 || guards.Guard1 != guard1 || !keys) {
        Invalid(UnknownKeysMessage(guard0, guard1, id, true));
    }
    // The table must start after the head and before the trailer. A wrong key usually gives an
    // offset outside that range and is stopped here, before the seek.
    const std::uint64_t entryOffset = encoded ^ WidenKey1(keys->Key1);
    if (entryOffset < HeadSize || entryOffset >= static_cast<std::uint64_t>(trailer)) {
        Invalid(fmt::format("EntryOffset 0x{:X} is outside the archive (header at 0x{:X}).", entryOffset,
                            trailer));
    }

    PckArchiveInfo info;
    info.Description = ReadDescription(std::span(bytes).subspan(20, DescriptionSize));
    info.PackageLength = static_cast<std::uint64_t>(length);
    info.FileCount = count;
    info.Version = version;
    info.AlgorithmId = id;
    info.Is64BitOffsets = true;
    // The field has 32 bits, so a table starting past 4 GiB is recorded as 0; the seek below uses
    // the full offset.
    info.EntryTableOffset = entryOffset <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(entryOffset) : 0;

    stream.Seek(static_cast<std::int64_t>(entryOffset), SeekOrigin::Begin);
    info.Entries.reserve(ReserveFor(count, length - static_cast<std::int64_t>(entryOffset)));
    for (std::uint32_t i = 0; i < count; ++i) {
        const Bytes record = ReadEntryRecord(stream, *keys, i, EntryRecordSize64);
        PckFileEntry entry;
        Bytes raw;
        entry.Path = PathBeforeNul(std::span(record).first(InnerPathSize), &raw);
        entry.RawName = std::move(raw);
        // Keeps the bytes that no other field covers: 260 to 263 go to places 0 to 3 of `extra`,
        // and 280 to 287 to places 4 to 11.
        std::array<std::uint8_t, 12> extra{};
        std::memcpy(extra.data(), &record[260], 4);
        std::memcpy(extra.data() + 4, &record[280], 8);
        entry.Extra = extra;
        entry.Offset64 = ReadU64(&record[264]);
        // Offsets that do not fit saturate at 0xFFFFFFFF rather than wrap to a plausible wrong
        // place. Reads from 64-bit archives go by `Offset64`.
        entry.Offset =
            entry.Offset64 <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(entry.Offset64) : 0xFFFFFFFFu;
        entry.Size = ReadU32(&record[272]);
        entry.CompressedSize = ReadU32(&record[276]);
        entry.Index = static_cast<std::int32_t>(i);
        info.Entries.push_back(std::move(entry));
    }
    const std::int64_t end = stream.Position();
    info.IndexEnd = end <= 0xFFFFFFFF ? static_cast<std::uint32_t>(end) : 0;
    return info;
}

// Reads the 32-bit layout. With the head guard the package size comes from the head, else from the
// stream length. The difference matters for split archives: the trailer ends the main file, not
// the joined stream, so it is found from the package size.
PckArchiveInfo Open32(PckReadStream& stream, bool headGuard, std::uint32_t headSize) {
    const std::int64_t length = stream.Length();
    const std::int64_t packageSize = headGuard ? headSize : static_cast<std::uint32_t>(length);
    const std::int64_t trailer = packageSize - TrailerSize;
    // With a head guard the trailer may not overlap the head; without one it may start at 0. The
    // 272 bytes read next must also lie within the stream.
    if (trailer < (headGuard ? HeadSize : 0) || length < trailer + 272) {
        Invalid(fmt::format("PackageHeader position {} is out of file bounds (size={}).", trailer, length));
    }
    stream.Seek(trailer, SeekOrigin::Begin);
    std::array<std::uint8_t, 272> bytes{};
    stream.ReadExactly(bytes);
    const std::uint32_t guard0 = ReadU32(&bytes[0]);
    const std::uint32_t encoded = ReadU32(&bytes[8]);
    std::uint32_t flags = ReadU32(&bytes[12]);
    // As in `Open64`, the top two bits mean something only when the rest are zero: 0x80000000 is
    // kept, 0x80000001 is treated as 0.
    if ((flags & 0x3FFFFFFFu) != 0) {
        flags = 0;
    }
    const std::uint32_t guard1 = ReadU32(&bytes[268]);

    const int id = FindAlgorithmId(guard0, guard1).value_or(0);
    const PckKeys guards = GuardsOf(id);
    const auto keys = KeysOf(id);
    if (guards.Guard0 != guard0 || guards.Guard1 != guard1 || !keys) {
        Invalid(UnknownKeysMessage(guard0, guard1, id, false));
    }
    const std::uint32_t entryOffset = encoded ^ keys->Key1;

    // The entry count and version are the last two words of the package, found from its end rather
    // than from the trailer's start.
    const std::int64_t metadata = packageSize - 8;
    if (metadata < 0 || length < packageSize) {
        Invalid(fmt::format("Metadata position {} is out of file bounds (size={}).", metadata, length));
    }
    stream.Seek(metadata, SeekOrigin::Begin);
    const std::uint32_t count = stream.ReadU32();
    const std::uint32_t version = stream.ReadU32();

    const bool aes = (flags & FlagAes) != 0;
    // The legacy flag is refused only by itself; when both are set, the archive is read as AES.
    if ((flags & FlagLegacyXor) != 0 && !aes) {
        throw PckError(PckErrorKind::NotSupported, "Legacy XOR-encrypted PCK archives are not supported.");
    }
    if (entryOffset >= length) {
        Invalid(fmt::format("EntryOffset 0x{:08X} is beyond file size {}.", entryOffset, length));
    }

    PckArchiveInfo info;
    info.Description = ReadDescription(std::span(bytes).subspan(16, DescriptionSize));
    info.PackageLength = static_cast<std::uint64_t>(length);
    info.FileCount = count;
    info.Version = version;
    info.AlgorithmId = id;
    info.EntryTableOffset = entryOffset;
    info.IsAesEncrypted = aes;

    stream.Seek(entryOffset, SeekOrigin::Begin);
    info.Entries.reserve(ReserveFor(count, length - entryOffset));
    for (std::uint32_t i = 0; i < count; ++i) {
        const Bytes record = ReadEntryRecord(stream, *keys, i, EntryRecordSize);
        PckFileEntry entry;
        entry.Path = PathBeforeNul(std::span(record).first(InnerPathSize), nullptr);
        entry.Offset = ReadU32(&record[260]);
        // Mirrors the 32-bit offset so that code reading `Offset64` works for both layouts.
        entry.Offset64 = entry.Offset;
        entry.Size = ReadU32(&record[264]);
        entry.CompressedSize = ReadU32(&record[268]);
        entry.Index = static_cast<std::int32_t>(i);
        info.Entries.push_back(std::move(entry));
    }
    // The AES records follow the last entry record directly, so this must run right after the
    // loop, with no seek between. They come one per entry in the same order, which is what lets
    // `EncryptionOf` look them up by entry index.
    if (aes) {
        // The product is taken in 64 bits: 200,000,000 entries need 6,400,000,000 bytes, which
        // would wrap in 32. Reading the table before reserving the records means `count` is backed
        // by real data by then.
        const Bytes table = stream.ReadBytes(static_cast<std::uint64_t>(count) * PckFileEntryAes::RecordSize);
        std::vector<PckFileEntryAes> records;
        records.reserve(count);
        for (std::size_t at = 0; at < table.size(); at += PckFileEntryAes::RecordSize) {
            records.push_back(PckFileEntryAes::Parse(
                std::span<const std::uint8_t, PckFileEntryAes::RecordSize>(&table[at], 32)));
        }
        info.AesRecords = std::move(records);
    }
    info.IndexEnd = CheckedU32(stream.Position());
    return info;
}

// Reads `count` bytes at `offset` of one file, checking its length first.
void ReadAt(PckReadStream& file, std::uint64_t offset, std::span<std::uint8_t> out) {
    // Compares against the remaining length instead of adding offset and size, so a huge offset
    // cannot wrap past the check.
    if (offset > static_cast<std::uint64_t>(file.Length()) ||
        out.size() > static_cast<std::uint64_t>(file.Length()) - offset) {
        ThrowEndOfData();
    }
    file.Seek(static_cast<std::int64_t>(offset), SeekOrigin::Begin);
    file.ReadExactly(out);
}

// The split rule of 32-bit archives: below the limit in the main file, above it in the .pkx,
// an entry crossing the limit in both. `pkx` is called only when the .pkx is needed; `place`
// gives the memory for the bytes once the files are known to hold them.
template <class MainFile, class PkxFile, class Place>
void ReadSplit(const PckFileEntry& entry, MainFile&& main, PkxFile&& pkx, Place&& place) {
    // Widened to 64 bits so that offset plus length cannot wrap. If the limit were 1000, an entry
    // at 900 of length 100 stays in the main file; at 900 with length 300, 100 bytes come from the
    // main file and 200 from the start of the .pkx; at 1200 it starts at 200 in the .pkx.
    const std::uint64_t offset = entry.Offset;
    const std::uint64_t length = entry.StoredLength();
    constexpr std::uint64_t limit = OverflowLimit;
    if (offset < limit && offset + length <= limit) {
        PckReadStream& file = main();
        if (offset + length > static_cast<std::uint64_t>(file.Length())) {
            ThrowEndOfData();
        }
        ReadAt(file, offset, place(length));
        return;
    }
    if (offset < limit) {
        PckReadStream& file = main();
        // A spanning entry needs the main file to reach the limit; otherwise its first part would
        // be cut short.
        if (limit > static_cast<std::uint64_t>(file.Length())) {
            ThrowEndOfData();
        }
        const std::uint64_t head = limit - offset;
        PckReadStream& overflow = pkx(true);
        if (length - head > static_cast<std::uint64_t>(overflow.Length())) {
            ThrowEndOfData();
        }
        // Called only after both lengths are checked, so a false size in the index allocates
        // nothing. The two reads then fill one continuous block.
        const std::span<std::uint8_t> bytes = place(length);
        ReadAt(file, offset, bytes.first(head));
        ReadAt(overflow, 0, bytes.subspan(head));
        return;
    }
    PckReadStream& overflow = pkx(false);
    if (offset - limit + length > static_cast<std::uint64_t>(overflow.Length())) {
        ThrowEndOfData();
    }
    ReadAt(overflow, offset - limit, place(length));
}

// Picks the AES variant from the key length in bytes. The returned ciphers belong to OpenSSL and
// must not be freed.
const EVP_CIPHER* GcmFor(std::size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            throw PckError(PckErrorKind::Cryptographic,
                           "Specified key is not a valid size for this algorithm.");
    }
}

}  // namespace

// `RawName` and `Extra` stay empty in the copy, and `Offset64` is set from the 32-bit `Offset`.
PckFileEntry PckFileEntry::Clone() const {
    PckFileEntry copy;
    copy.Path = Path;
    copy.Offset = Offset;
    copy.Offset64 = Offset;
    copy.Size = Size;
    copy.CompressedSize = CompressedSize;
    copy.Index = Index;
    return copy;
}

std::string PckPathUtils::Normalize(std::string_view path) {
    std::string normalized(path);
    std::replace(normalized.begin(), normalized.end(), '/', '\\');
    const auto first = normalized.find_first_not_of('\\');
    // A path made only of separators becomes empty; "//a/b" becomes "a\b".
    normalized.erase(0, first == std::string::npos ? normalized.size() : first);
    return normalized;
}

std::filesystem::path PckPathUtils::GetPkxPath(const std::filesystem::path& path) {
    const std::string text = path.string();
    // These endings need their own rule, since replacing the last extension would turn
    // "data.pck.new" into "data.pck.pkx". The match ignores case but the new ending is lower case:
    // "Data.PCK.NEW" gives "Data.pkx.new".
    if (text.size() >= 8) {
        const std::string_view tail = std::string_view(text).substr(text.size() - 8);
        if (EqualsIgnoreCase(tail, ".pck.new")) {
            return text.substr(0, text.size() - 8) + ".pkx.new";
        }
        if (EqualsIgnoreCase(tail, ".pck.old")) {
            return text.substr(0, text.size() - 8) + ".pkx.old";
        }
    }
    std::filesystem::path pkx = path;
    pkx.replace_extension(".pkx");
    return pkx;
}

// Gives the parts in the order their bytes join: the main file, the .pkx, then .pkx1, .pkx2 and so
// on. The first missing number ends the list, and without a .pkx no numbered part is looked for. A
// failed existence check counts as missing, since the error code is not examined.
std::vector<std::filesystem::path> PckArchiveReader::ListPackageParts(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts{path};
    const auto pkx = PckPathUtils::GetPkxPath(path);
    std::error_code error;
    if (!std::filesystem::exists(pkx, error)) {
        return parts;
    }
    parts.push_back(pkx);
    for (int n = 1;; ++n) {
        std::filesystem::path next = pkx.string() + std::to_string(n);
        if (!std::filesystem::exists(next, error)) {
            break;
        }
        parts.push_back(std::move(next));
    }
    return parts;
}

// Offsets in the returned stream run across all parts as one package. A single part is returned as
// it is, without the joining layer.
std::unique_ptr<PckReadStream> PckArchiveReader::OpenPackageStream(const std::filesystem::path& path,
                                                                   std::size_t bufferSize) {
    const auto paths = ListPackageParts(path);
    std::vector<std::unique_ptr<PckReadStream>> parts;
    for (const auto& part : paths) {
        parts.push_back(std::make_unique<FileReadStream>(part, bufferSize));
    }
    if (parts.size() == 1) {
        return std::move(parts.front());
    }
    return std::make_unique<PckSplitStream>(std::move(parts));
}

// Decides the layout, reads the index and asks for the key last, since only the index tells
// whether one is needed.
PckArchiveInfo PckArchiveReader::Open(const std::filesystem::path& path, const PckContentKeyProvider& keys) {
    EnsureGbkAvailable();
    auto stream = OpenPackageStream(path);
    std::array<std::uint8_t, HeadSize> head{};
    stream->ReadExactly(head);
    const bool headGuard = ReadU32(&head[0]) == HeadGuard;

    PckArchiveInfo info;
    bool variant64 = false;
    // In the 32-bit layout a second guard sits at byte 8. Its absence suggests a 64-bit size at
    // bytes 4 to 11, whose upper half takes that place. That alone is not proof, so the last word
    // of the package must also be the 64-bit version number; otherwise the archive is read as
    // 32-bit.
    if (headGuard && ReadU32(&head[8]) != HeadGuard2) {
        const std::uint64_t size = ReadU64(&head[4]);
        // Keeps `size - 4` from wrapping and the seek within the stream.
        if (size >= 20 && static_cast<std::uint64_t>(stream->Length()) >= size) {
            stream->Seek(static_cast<std::int64_t>(size - 4), SeekOrigin::Begin);
            variant64 = stream->ReadU32() == Version64;
        }
        if (variant64) {
            info = Open64(*stream, size);
        }
    }
    if (!variant64) {
        info = Open32(*stream, headGuard, ReadU32(&head[4]));
    }
    info.Path = path;
    // Without a key the index still opens. `ContentKey` then stays empty, and `EncryptionOf` finds
    // no record to decrypt with.
    if (info.IsAesEncrypted && keys) {
        info.ContentKey = keys(path);
    }
    return info;
}

Bytes PckArchiveReader::ReadStoredData(const std::filesystem::path& mainPath, const PckArchiveInfo& info,
                                       const PckFileEntry& entry) {
    Bytes bytes;
    ReadStoredDataInto(mainPath, info, entry, [&](std::size_t length) {
        bytes.resize(length);
        return std::span<std::uint8_t>(bytes);
    });
    return bytes;
}

// The view points into `scratch` and holds only until the caller next changes or reuses it.
// Parallel callers need a buffer each.
std::span<const std::uint8_t> PckArchiveReader::ReadStoredData(const std::filesystem::path& mainPath,
                                                               const PckArchiveInfo& info,
                                                               const PckFileEntry& entry, Bytes& scratch) {
    std::span<std::uint8_t> placed;
    ReadStoredDataInto(mainPath, info, entry, [&](std::size_t length) {
        // Growing only when needed avoids allocating for each entry; the view is cut to the
        // entry's length because older bytes may follow it.
        if (scratch.size() < length) {
            scratch.resize(length);
        }
        placed = std::span<std::uint8_t>(scratch).first(length);
        return placed;
    });
    return placed;
}

// Does the reading for both overloads, which differ only in where `place` puts the bytes. The
// streams are local to the call, so calls do not share a file position.
void PckArchiveReader::ReadStoredDataInto(const std::filesystem::path& mainPath, const PckArchiveInfo& info,
                                          const PckFileEntry& entry,
                                          const std::function<std::span<std::uint8_t>(std::size_t)>& place) {
    // 64-bit archives have no split limit: offsets count through the joined parts, so one seek and
    // one read suffice even across a part boundary.
    if (info.Is64BitOffsets) {
        auto stream = OpenPackageStream(mainPath);
        const std::uint64_t length = entry.StoredLength();
        if (entry.Offset64 > static_cast<std::uint64_t>(stream->Length()) ||
            length > static_cast<std::uint64_t>(stream->Length()) - entry.Offset64) {
            ThrowEndOfData();
        }
        stream->Seek(static_cast<std::int64_t>(entry.Offset64), SeekOrigin::Begin);
        stream->ReadExactly(place(length));
        return;
    }
    // The streams live out here because `ReadSplit` receives only references to them; each is
    // opened when its callback runs, so an entry in one file opens only that file.
    std::unique_ptr<FileReadStream> main;
    std::unique_ptr<FileReadStream> pkx;
    ReadSplit(
        entry,
        [&]() -> PckReadStream& {
            main = std::make_unique<FileReadStream>(mainPath, 4096);
            return *main;
        },
        [&](bool spanning) -> PckReadStream& {
            const auto pkxPath = PckPathUtils::GetPkxPath(mainPath);
            std::error_code error;
            if (!spanning && !std::filesystem::exists(pkxPath, error)) {
                throw PckError(PckErrorKind::FileNotFound, "Overflow file not found: " + pkxPath.string());
            }
            pkx = std::make_unique<FileReadStream>(pkxPath, 4096);
            return *pkx;
        },
        place);
}

// Decrypts with the key size deciding the cipher, and returns plain text only after the tag has
// been verified; on a mismatch it throws and the decrypted bytes are dropped.
Bytes DecryptEntry(std::span<const std::uint8_t> key, const PckFileEntryAes& record,
                   std::span<const std::uint8_t> stored) {
    const EVP_CIPHER* cipher = GcmFor(key.size());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    // GCM does not pad, so the plain text is exactly as long as the stored bytes.
    Bytes plain(stored.size());
    int written = 0;
    int finalWritten = 0;
    // Copied because OpenSSL takes the tag through a pointer to non-const data.
    auto tag = record.Tag;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The tag must be in place before the final call. Empty input skips the
    // update, but its tag is still checked.
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), record.Nonce.data()) == 1 &&
        (stored.empty() || EVP_DecryptUpdate(context.get(), plain.data(), &written, stored.data(),
                                             static_cast<int>(stored.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    if (!ok) {
        throw PckError(PckErrorKind::Cryptographic, "AES-GCM decryption could not be set up.");
    }
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + written, &finalWritten) != 1) {
        throw PckError(PckErrorKind::Cryptographic,
                       "The computed authentication tag did not match the input authentication tag.");
    }
    return plain;
}

namespace {

// The entry's encryption record when its content is encrypted and the key is known.
const PckFileEntryAes* EncryptionOf(const PckArchiveInfo& info, const PckFileEntry& entry) {
    // `Index` is the position in the AES table, so entries with -1 or an index past the table have
    // no record.
    if (!info.IsAesEncrypted || !info.ContentKey || !info.AesRecords || entry.Index < 0 ||
        static_cast<std::size_t>(entry.Index) >= info.AesRecords->size()) {
        return nullptr;
    }
    const auto& record = (*info.AesRecords)[static_cast<std::size_t>(entry.Index)];
    return record.Encrypted != 0 ? &record : nullptr;
}

}  // namespace

// Undoes a save in reverse: saving compresses and then encrypts. Encryption keeps the length, so
// `IsCompressed` still holds for encrypted entries: with sizes 1000 and 400, 400 bytes are
// decrypted to 400 and then inflated to 1000.
Bytes PckArchiveReader::DecodeStoredData(const PckArchiveInfo& info, const PckFileEntry& entry,
                                         Bytes stored) {
    if (const PckFileEntryAes* record = EncryptionOf(info, entry)) {
        stored = DecryptEntry(*info.ContentKey, *record, stored);
    }
    if (entry.IsCompressed()) {
        return DecodeStoredBytes(stored, entry.Size);
    }
    return stored;
}

std::span<const std::uint8_t> PckArchiveReader::DecodeStoredData(const PckArchiveInfo& info,
                                                                 const PckFileEntry& entry,
                                                                 std::span<const std::uint8_t> stored,
                                                                 Bytes& buffer) {
    if (const PckFileEntryAes* record = EncryptionOf(info, entry)) {
        // Decryption makes new bytes anyway; the buffer only keeps them alive.
        Bytes plain = DecryptEntry(*info.ContentKey, *record, stored);
        buffer = entry.IsCompressed() ? DecodeStoredBytes(plain, entry.Size) : std::move(plain);
        return buffer;
    }
    if (entry.IsCompressed()) {
        return DecodeStoredBytesInto(stored, entry.Size, buffer);
    }
    // Neither encrypted nor compressed: nothing is copied and `buffer` is untouched, so the result
    // lasts only as long as the caller's `stored`.
    return stored;
}

// Goes by the layout flag, which `Open64` sets and `Open32` leaves false.
void PckArchiveReader::EnsureWritable(const PckArchiveInfo& info) {
    if (info.Is64BitOffsets) {
        throw PckError(
            PckErrorKind::NotSupported,
            fmt::format("PCK format 0x20003 (64-bit offsets) is read-only: '{}' cannot be modified.",
                        info.Path.string()));
    }
}

// A missing .pkx is no error here, since an archive may not need one; it is reported when an entry
// reaches past the limit.
PckStoredDataReader::PckStoredDataReader(const std::filesystem::path& mainPath) {
    main_ = std::make_unique<FileReadStream>(mainPath, 1u << 20, true);
    const auto pkx = PckPathUtils::GetPkxPath(mainPath);
    std::error_code error;
    if (std::filesystem::exists(pkx, error)) {
        pkx_ = std::make_unique<FileReadStream>(pkx, 1u << 20, true);
    }
}

// Follows the split rule on the 32-bit `Offset`, not `Offset64`. Each read moves the position of
// the shared streams, so one reader must not be used from several threads at once.
Bytes PckStoredDataReader::ReadStoredData(const PckFileEntry& entry) {
    // Refuses entries whose stored length exceeds 2,147,483,647 bytes before touching either file.
    if (entry.StoredLength() > static_cast<std::uint32_t>(INT32_MAX)) {
        ThrowOverflow();
    }
    Bytes bytes;
    ReadSplit(
        entry, [&]() -> PckReadStream& { return *main_; },
        [&](bool spanning) -> PckReadStream& {
            if (!pkx_) {
                throw PckError(PckErrorKind::FileNotFound,
                               spanning ? "PKX overflow file not found for spanning entry."
                                        : "PKX overflow file not found for split archive.");
            }
            return *pkx_;
        },
        [&](std::size_t length) {
            bytes.resize(length);
            return std::span<std::uint8_t>(bytes);
        });
    return bytes;
}

}  // namespace Quenda::Data::Pck
