#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Quenda.Data.Pck/FastInflate.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/BoundedInflater.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher {

namespace {

using Bytes = SourcePayloadDecoder::Bytes;

constexpr std::uint8_t PackedMagic[4] = {0x41, 0x50, 0x5A, 0x31};  // "APZ1"

// Overwrites key bytes with zeros when it goes, whatever way decryption ended.
struct KeyWiper {
    std::optional<Bytes>& Key;
    ~KeyWiper() {
        if (Key && !Key->empty()) {
            OPENSSL_cleanse(Key->data(), Key->size());
        }
    }
};

std::string Name(std::string_view displayName) {
    return BoundForMessage(displayName);
}

// The archive's file name: the last component of a container path written with either separator.
std::string_view ArchiveFileName(std::string_view containerPath) {
    const auto slash = containerPath.find_last_of("/\\");
    return slash == std::string_view::npos ? containerPath : containerPath.substr(slash + 1);
}

std::int64_t ReadInt64LittleEndian(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<std::int64_t>(value);
}

struct Inflated {
    Bytes Content;
    std::size_t StreamLength = 0;  // input up to the stream's end
    std::string Sha256;            // set instead of Content when only the check was asked for
};

// Inflates a zlib stream of exactly declared bytes into sink; declared has been checked against the
// size the caller expects. The output stops one byte past declared, so a stream that holds more
// than it claims is caught without inflating the rest of it. Returns the input up to the stream's end.
std::size_t InflateExactly(std::span<const std::uint8_t> stream, std::int64_t declared,
                           std::string_view displayName, const BoundedInflater::Sink& sink) {
    BoundedInflater inflater(CompressedFraming::Zlib, static_cast<std::uint64_t>(declared) + 1);
    try {
        inflater.Inflate(stream, sink);
    } catch (const OversizedContentError&) {
        throw InvalidDataError(
            fmt::format("Decoded payload size mismatch for {}: expected {}, got more than {}",
                        Name(displayName), declared, declared));
    } catch (const DamagedStreamError& failure) {
        throw InvalidDataError(
            fmt::format("Compressed payload of {} is damaged: {}", Name(displayName),
                        failure.Reason().empty() ? failure.StatusText() : failure.Reason()),
            std::current_exception());
    }
    if (inflater.ContentSize() != static_cast<std::uint64_t>(declared)) {
        throw InvalidDataError(fmt::format("Decoded payload size mismatch for {}: expected {}, got {}",
                                           Name(displayName), declared, inflater.ContentSize()));
    }
    if (!inflater.Ended()) {
        throw InvalidDataError(
            fmt::format("Compressed payload of {} is damaged: the stream ends early", Name(displayName)));
    }
    return static_cast<std::size_t>(inflater.StreamLength());
}

Inflated Inflate(std::span<const std::uint8_t> stream, std::int64_t declared, std::string_view displayName,
                 bool declaredIsExpected, bool contentWanted) {
    // A stream that is only checked is kept to be stored as it is, so zlib, which every reader
    // of the archives uses, checks it. Content that is kept inflates in one go when the stream
    // is sound; anything else goes the zlib way, which says what is wrong with it.
    using Quenda::Data::Pck::FastInflate;
    if (!contentWanted) {
        Sha256Hasher digest;
        const std::size_t length =
            InflateExactly(stream, declared, displayName,
                           [&digest](std::span<const std::uint8_t> piece) { digest.Add(piece); });
        return {Bytes(), length, digest.FinishHex()};
    }
    // Only a declared size that the caller expects may size the buffer before anything is inflated.
    if (declaredIsExpected && declared <= INT_MAX) {
        Bytes content(static_cast<std::size_t>(declared));
        const auto fast = FastInflate(stream, content);
        if (fast.Ok) {
            return {std::move(content), fast.Consumed, std::string()};
        }
    }
    // The content in one buffer that grows as the stream delivers; all of it at once when the
    // declared size is the one expected.
    const auto limit = static_cast<std::uint64_t>(declared) + 1;
    Bytes content;
    content.reserve(static_cast<std::size_t>(
        declaredIsExpected && declared <= INT_MAX
            ? limit
            : std::min<std::uint64_t>(limit,
                                      std::max<std::uint64_t>(64 * 1024, 4 * std::uint64_t{stream.size()}))));
    const std::size_t length =
        InflateExactly(stream, declared, displayName, [&content](std::span<const std::uint8_t> piece) {
            content.insert(content.end(), piece.begin(), piece.end());
        });
    return {std::move(content), length, std::string()};
}

void CheckDigest(std::string_view actual, std::string_view expectedSha256, std::string_view displayName) {
    if (!EqualsIgnoringAsciiCase(actual, expectedSha256)) {
        throw InvalidDataError(fmt::format("Downloaded file hash mismatch for {}: expected {}, got {}",
                                           Name(displayName), BoundForMessage(expectedSha256), actual));
    }
}

// The size and digest of content the payload gave whole; digest, when given, is already that
// of the content.
void CheckContent(const Bytes& content, std::int64_t expectedSize, std::string_view expectedSha256,
                  std::string_view displayName, std::string_view digest = {}) {
    if (expectedSize >= 0 && content.size() != static_cast<std::uint64_t>(expectedSize)) {
        throw InvalidDataError(fmt::format("Downloaded file size mismatch for {}: expected {}, got {}",
                                           Name(displayName), expectedSize, content.size()));
    }
    if (!digest.empty()) {
        CheckDigest(digest, expectedSha256, displayName);
        return;
    }
    CheckDigest(Sha256Hex(std::string_view(reinterpret_cast<const char*>(content.data()), content.size())),
                expectedSha256, displayName);
}

// The content of an "APZ1" container, with the length of its stream; other bytes are the
// content themselves (stream length 0), copied. Without contentWanted, a stream shorter than
// the expected size is only checked: its content's digest comes back instead of the content.
Inflated UnpackChecked(std::span<const std::uint8_t> data, std::string_view displayName,
                       std::int64_t expectedSize, bool contentWanted = true) {
    if (!SourcePayloadDecoder::IsPacked(data)) {
        return {Bytes(data.begin(), data.end()), 0, std::string()};
    }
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
    const auto stream = data.subspan(SourcePayloadDecoder::PackedHeaderSize);
    const bool shorter = expectedSize >= 0 && stream.size() < static_cast<std::uint64_t>(expectedSize);
    return Inflate(stream, declared, displayName, expectedSize >= 0, contentWanted || !shorter);
}

// The content of data, taking over its bytes when they are the content already.
Bytes UnpackOwned(Bytes data, std::string_view displayName, std::int64_t expectedSize) {
    if (!SourcePayloadDecoder::IsPacked(data)) {
        return data;
    }
    return UnpackChecked(data, displayName, expectedSize).Content;
}

}  // namespace

bool SourcePayloadDecoder::IsPacked(std::span<const std::uint8_t> stored) {
    return stored.size() >= PackedHeaderSize &&
           std::memcmp(stored.data(), PackedMagic, sizeof PackedMagic) == 0;
}

SourcePayloadDecoder::Bytes SourcePayloadDecoder::Unpack(std::span<const std::uint8_t> data,
                                                         std::string_view displayName,
                                                         std::int64_t expectedSize) {
    return UnpackChecked(data, displayName, expectedSize).Content;
}

SourcePayloadDecoder::Bytes SourcePayloadDecoder::Decrypt(std::span<const std::uint8_t> stored,
                                                          std::span<const std::uint8_t> key) {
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
    const Quenda::Data::Pck::PckContentKeyProvider& keys, bool keepContent) {
    CheckedPayload checked;
    std::string actual;
    if (encrypted) {
        if (containerPath.empty()) {
            throw InvalidDataError("Missing PCK path for encrypted source file: " + Name(displayName));
        }
        Bytes plain;
        {
            const std::string archiveName(ArchiveFileName(containerPath));
            std::optional<Bytes> key = keys ? keys(std::filesystem::path(archiveName)) : std::nullopt;
            KeyWiper wiper{key};
            if (!key) {
                throw InvalidDataError(fmt::format("No content key for {} to decrypt source file: {}",
                                                   BoundForMessage(archiveName), Name(displayName)));
            }
            plain = Decrypt(stored, *key);
        }
        checked.Content = UnpackOwned(std::move(plain), displayName, expectedSize);
    } else {
        Inflated unpacked = UnpackChecked(stored, displayName, expectedSize, keepContent);
        checked.Content = std::move(unpacked.Content);
        checked.StreamLength = unpacked.StreamLength;
        actual = std::move(unpacked.Sha256);
    }
    // A content that was only checked as it inflated had exactly the expected size.
    if (actual.empty()) {
        CheckContent(checked.Content, expectedSize, expectedSha256, displayName);
    } else {
        CheckDigest(actual, expectedSha256, displayName);
    }
    return checked;
}

SourcePayloadDecoder::CheckedPayload SourcePayloadDecoder::DecodeChecked(
    Bytes&& stored, std::int64_t expectedSize, std::string_view expectedSha256, std::string_view displayName,
    bool encrypted, std::string_view containerPath, const Quenda::Data::Pck::PckContentKeyProvider& keys,
    bool keepContent, std::string_view storedSha256) {
    if (encrypted || SourcePayloadDecoder::IsPacked(stored)) {
        return DecodeChecked(std::span<const std::uint8_t>(stored), expectedSize, expectedSha256, displayName,
                             encrypted, containerPath, keys, keepContent);
    }
    CheckedPayload checked;
    checked.Content = std::move(stored);
    CheckContent(checked.Content, expectedSize, expectedSha256, displayName, storedSha256);
    return checked;
}

}  // namespace QuendaLauncher
