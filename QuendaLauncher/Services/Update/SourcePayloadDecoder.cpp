/*
 * Turns the stored bytes of a downloaded object back into its content and refuses a result that
 * differs from what the caller expects. Encrypted input is decrypted first, with a key looked up
 * by archive file name; then both kinds go through the unpack step, which inflates an "APZ1"
 * container and passes other bytes on as they are. Size and SHA-256 are checked last because they
 * describe the content, not its stored form. A negative expected size switches the size checks
 * off, while the hash check stays. Failures leave as exceptions, so no partial content is
 * returned.
 */
#include "QuendaLauncher/Services/Update/SourcePayloadDecoder.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Quenda.Data.Pck/PckErrors.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher {

namespace {

using Bytes = SourcePayloadDecoder::Bytes;

constexpr std::uint8_t PackedMagic[4] = {0x41, 0x50, 0x5A, 0x31};  // "APZ1"

// What one zlib call takes in one go.
constexpr std::size_t MaxChunk = 1u << 30;

// Overwrites key bytes with zeros when it goes, whatever way decryption ended.
struct KeyWiper {
    // Held by reference, so the wiper has to be declared after the optional it watches: locals are
    // destroyed in reverse order, and the key must still exist when it is overwritten.
    std::optional<Bytes>& Key;
    ~KeyWiper() {
        if (Key && !Key->empty()) {
            // A plain memset on memory that is about to be freed may be removed by the optimizer;
            // OPENSSL_cleanse is not.
            OPENSSL_cleanse(Key->data(), Key->size());
        }
    }
};

std::string Name(std::string_view displayName) {
    return BoundForMessage(displayName);
}

// The archive's file name: the last component of a container path written with either separator.
std::string_view ArchiveFileName(std::string_view containerPath) {
    // Both separators count on every platform: "data/ui\main.pck" gives "main.pck". A path that
    // ends in a separator gives an empty name.
    const auto slash = containerPath.find_last_of("/\\");
    return slash == std::string_view::npos ? containerPath : containerPath.substr(slash + 1);
}

std::int64_t ReadInt64LittleEndian(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    // Goes from the highest byte down, so host byte order and alignment do not matter. Bytes 10 27
    // and six zeros (hex) give 0x2710, which is 10000. A set top bit comes out negative, which
    // UnpackChecked rejects.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<std::int64_t>(value);
}

struct Inflated {
    Bytes Content;
    std::size_t StreamLength = 0;  // input up to the stream's end
};

// Inflates a zlib stream of exactly declared bytes; declared has been checked against the size
// the caller expects. The output grows as the stream delivers and stops one byte past declared,
// so a stream that holds more than it claims is caught without inflating the rest of it.
Inflated Inflate(std::span<const std::uint8_t> stream, std::int64_t declared, std::string_view displayName,
                 bool declaredIsExpected) {
    // Needs declared >= 0, which UnpackChecked has ensured. The sum is unsigned, so even the
    // largest int64 value does not overflow.
    const auto limit = static_cast<std::uint64_t>(declared) + 1;
    // An unconfirmed claim does not size the buffer by itself: the start is four times the input,
    // at least 64 KiB, and no more than limit. With 100,000 bytes of input and 1,000,000 declared,
    // the buffer goes 400,000, 800,000, 1,000,001.
    std::uint64_t initial =
        std::min<std::uint64_t>(limit, std::max<std::uint64_t>(64 * 1024, 4 * stream.size()));
    // Here the claim equals the size the caller asked for, so the full buffer is taken at once and
    // the copies made by regrowing are spared. Sizes above INT_MAX still grow step by step.
    if (declaredIsExpected && declared <= INT_MAX) {
        initial = limit;
    }
    Bytes out(static_cast<std::size_t>(initial));

    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw InvalidDataError(
            fmt::format("Could not start to inflate the payload of {}.", Name(displayName)));
    }
    // Frees zlib's state on the normal return and on each throw below.
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);

    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool ended = false;
    while (true) {
        // Guarantees room for output before each inflate call. A full buffer at limit means
        // declared + 1 bytes have come out, so the stream holds too much.
        if (produced == out.size()) {
            if (out.size() >= limit) {
                throw InvalidDataError(
                    fmt::format("Decoded payload size mismatch for {}: expected {}, got more than {}",
                                Name(displayName), declared, declared));
            }
            out.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * std::uint64_t{out.size()})));
        }
        // New input is handed over once zlib has used up the previous chunk; replacing next_in
        // earlier would lose the unread rest.
        if (z.avail_in == 0 && consumed < stream.size()) {
            const std::size_t chunk = std::min(MaxChunk, stream.size() - consumed);
            // zlib declares next_in without const by default, but inflate does not write through
            // it.
            z.next_in = const_cast<Bytef*>(stream.data() + consumed);
            z.avail_in = static_cast<uInt>(chunk);
            consumed += chunk;
        }
        const std::size_t room = std::min(MaxChunk, out.size() - produced);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(room);
        const int result = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (result == Z_STREAM_END) {
            ended = true;
            break;
        }
        // There was room for output, so Z_BUF_ERROR with no input left means the stream is cut
        // short. In other cases the loop goes round again with fresh input or a larger buffer.
        if (result == Z_BUF_ERROR && z.avail_in == 0 && consumed == stream.size()) {
            break;  // the stream stops before its end
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            throw InvalidDataError(fmt::format("Compressed payload of {} is damaged: {}", Name(displayName),
                                               z.msg != nullptr ? z.msg : zError(result)));
        }
    }
    // Size is judged before the missing end, so a cut stream that gave too few bytes is reported
    // as a size mismatch. The check after it catches a stream that gave all its bytes but lacks
    // its closing part.
    if (produced != static_cast<std::uint64_t>(declared)) {
        throw InvalidDataError(fmt::format("Decoded payload size mismatch for {}: expected {}, got {}",
                                           Name(displayName), declared, produced));
    }
    if (!ended) {
        throw InvalidDataError(
            fmt::format("Compressed payload of {} is damaged: the stream ends early", Name(displayName)));
    }
    // Drops the spare byte, or whatever else of the buffer was not filled.
    out.resize(produced);
    // total_in counts from the start of the zlib stream: the container header is not in it, nor
    // are bytes that follow the stream's end.
    return {std::move(out), static_cast<std::size_t>(z.total_in)};
}

bool IsPacked(std::span<const std::uint8_t> data) {
    // The length test has to come first: it keeps memcmp, and the header reads in UnpackChecked,
    // inside the data. Shorter input counts as plain content even if it begins with the magic.
    return data.size() >= SourcePayloadDecoder::PackedHeaderSize &&
           std::memcmp(data.data(), PackedMagic, sizeof PackedMagic) == 0;
}

// The content of an "APZ1" container, with the length of its stream; other bytes are the
// content themselves (stream length 0), copied.
Inflated UnpackChecked(std::span<const std::uint8_t> data, std::string_view displayName,
                       std::int64_t expectedSize) {
    if (!IsPacked(data)) {
        return {Bytes(data.begin(), data.end()), 0};
    }
    // Header layout as read here: magic in bytes 0 to 3, method in byte 4, content size in bytes 8
    // to 15. Bytes 5 to 7 are not looked at.
    const std::uint8_t method = data[4];
    if (method != SourcePayloadDecoder::PackedZlib) {
        throw InvalidDataError(fmt::format("Unsupported payload compression for {}: {}", Name(displayName),
                                           static_cast<int>(method)));
    }
    const std::int64_t declared = ReadInt64LittleEndian(data.data() + 8);
    if (declared < 0) {
        throw InvalidDataError(fmt::format("Invalid payload size for {}: {}", Name(displayName), declared));
    }
    // A container that claims another size than the manifest's cannot hold the right content:
    // refuse it before its claim sizes anything.
    if (expectedSize >= 0 && declared != expectedSize) {
        throw InvalidDataError(fmt::format("Downloaded file size mismatch for {}: expected {}, got {}",
                                           Name(displayName), expectedSize, declared));
    }
    return Inflate(data.subspan(SourcePayloadDecoder::PackedHeaderSize), declared, displayName,
                   expectedSize >= 0);
}

// The content of data, taking over its bytes when they are the content already.
Bytes UnpackOwned(Bytes data, std::string_view displayName, std::int64_t expectedSize) {
    if (!IsPacked(data)) {
        // Returning the parameter moves it, so plain content is passed on without the copy
        // UnpackChecked would make.
        return data;
    }
    return UnpackChecked(data, displayName, expectedSize).Content;
}

}  // namespace

SourcePayloadDecoder::Bytes SourcePayloadDecoder::Unpack(std::span<const std::uint8_t> data,
                                                         std::string_view displayName,
                                                         std::int64_t expectedSize) {
    return UnpackChecked(data, displayName, expectedSize).Content;
}

SourcePayloadDecoder::Bytes SourcePayloadDecoder::Decrypt(std::span<const std::uint8_t> stored,
                                                          std::span<const std::uint8_t> key) {
    // Guards the fixed-size reads below. Input of exactly the header size passes and is decrypted
    // as an empty body.
    if (stored.size() < EncryptedHeaderSize) {
        throw InvalidDataError(fmt::format("Encrypted source file too short: {} bytes", stored.size()));
    }
    // The same AES-GCM as an encrypted archive entry, with the nonce and tag in front of the data.
    Quenda::Data::Pck::PckFileEntryAes record;
    std::copy_n(stored.begin(), NonceSize, record.Nonce.begin());
    std::copy_n(stored.begin() + NonceSize, TagSize, record.Tag.begin());
    try {
        return Quenda::Data::Pck::DecryptEntry(key, record, stored.subspan(EncryptedHeaderSize));
    } catch (const Quenda::Data::Pck::PckError& failure) {
        // Gives callers the launcher's own error type, so they need not know the archive
        // library's.
        throw CryptographicError(failure.what());
    }
}

SourcePayloadDecoder::Bytes SourcePayloadDecoder::Decode(
    std::span<const std::uint8_t> stored, std::int64_t expectedSize, std::string_view expectedSha256,
    std::string_view displayName, bool encrypted, std::string_view containerPath,
    const Quenda::Data::Pck::PckContentKeyProvider& keys) {
    return DecodeChecked(stored, expectedSize, expectedSha256, displayName, encrypted, containerPath, keys)
        .Content;
}

SourcePayloadDecoder::CheckedPayload SourcePayloadDecoder::DecodeChecked(
    std::span<const std::uint8_t> stored, std::int64_t expectedSize, std::string_view expectedSha256,
    std::string_view displayName, bool encrypted, std::string_view containerPath,
    const Quenda::Data::Pck::PckContentKeyProvider& keys) {
    CheckedPayload checked;
    if (encrypted) {
        // The path is needed because the key is looked up by it; without one, decryption cannot
        // start.
        if (containerPath.empty()) {
            throw InvalidDataError("Missing PCK path for encrypted source file: " + Name(displayName));
        }
        Bytes plain;
        {
            // The block ends the key's life as soon as decryption is over, before the possibly
            // long unpacking. Only the decrypted bytes outlive it.
            const std::string archiveName(ArchiveFileName(containerPath));
            // An empty provider is treated like one that knows no key, so both end in the same
            // error below.
            std::optional<Bytes> key = keys ? keys(std::filesystem::path(archiveName)) : std::nullopt;
            KeyWiper wiper{key};
            if (!key) {
                throw InvalidDataError(fmt::format("No content key for {} to decrypt source file: {}",
                                                   BoundForMessage(archiveName), Name(displayName)));
            }
            plain = Decrypt(stored, *key);
        }
        // Decryption comes before unpacking, so the "APZ1" header is looked for in the decrypted
        // bytes. StreamLength is not set on this branch.
        checked.Content = UnpackOwned(std::move(plain), displayName, expectedSize);
    } else {
        Inflated unpacked = UnpackChecked(stored, displayName, expectedSize);
        checked.Content = std::move(unpacked.Content);
        checked.StreamLength = unpacked.StreamLength;
    }
    const Bytes& content = checked.Content;
    // For a packed object this repeats what UnpackChecked and Inflate ensured; for plain bytes it
    // is the first size check.
    if (expectedSize >= 0 && content.size() != static_cast<std::uint64_t>(expectedSize)) {
        throw InvalidDataError(fmt::format("Downloaded file size mismatch for {}: expected {}, got {}",
                                           Name(displayName), expectedSize, content.size()));
    }
    const std::string actual =
        Sha256Hex(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    // The hash covers the decrypted and unpacked content. Upper and lower case hex digits are
    // equal here, and an empty expected hash matches nothing.
    if (!EqualsIgnoringAsciiCase(actual, expectedSha256)) {
        throw InvalidDataError(fmt::format("Downloaded file hash mismatch for {}: expected {}, got {}",
                                           Name(displayName), BoundForMessage(expectedSha256), actual));
    }
    return checked;
}

}  // namespace QuendaLauncher
