#pragma once
// Turns the stored bytes of one object from an update source into its content: decrypts an
// encrypted source file, unpacks the "APZ1" container and checks the content's size and SHA-256
// against the manifest. Every path that takes an object's bytes from a source goes through it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

// Encrypted bytes that do not decrypt: an authentication tag that does not match, or a key of
// a size that AES does not take. A kind of invalid data for the callers that fetch payloads.
class CryptographicError : public InvalidDataError {
public:
    using InvalidDataError::InvalidDataError;
    std::string_view TypeName() const override { return "CryptographicError"; }
    std::uint32_t HResult() const override { return 0x80131430u; }
};

class SourcePayloadDecoder {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Stored layouts.
    static constexpr std::size_t NonceSize = 12;
    static constexpr std::size_t TagSize = 16;
    static constexpr std::size_t EncryptedHeaderSize = NonceSize + TagSize;
    static constexpr std::size_t PackedHeaderSize = 16;
    static constexpr std::uint8_t PackedZlib = 1;

    // The content of an object: decrypted with the content key of the archive that
    // containerPath names when encrypted, unpacked, then checked against expectedSize (a
    // negative size is not checked) and expectedSha256 (any letter case). Raises
    // InvalidDataError (CryptographicError for a failed tag) with the text of what is wrong.
    // The key is wiped after use, however decryption ends.
    static Bytes Decode(std::span<const std::uint8_t> stored, std::int64_t expectedSize,
                        std::string_view expectedSha256, std::string_view displayName, bool encrypted,
                        std::string_view containerPath, const Quenda::Data::Pck::PckContentKeyProvider& keys);

    // Decode's content, with where the stored bytes hold the zlib stream it was inflated from:
    // StreamLength bytes from PackedHeaderSize on, up to the stream's end (its checksum
    // verified). Only an unencrypted "APZ1" container has one; StreamLength is 0 otherwise.
    // Without keepContent, a stream shorter than the expected size is checked as it inflates
    // through a small buffer and its content is not kept: Content is then empty.
    struct CheckedPayload {
        Bytes Content;
        std::size_t StreamLength = 0;
    };
    static CheckedPayload DecodeChecked(std::span<const std::uint8_t> stored, std::int64_t expectedSize,
                                        std::string_view expectedSha256, std::string_view displayName,
                                        bool encrypted, std::string_view containerPath,
                                        const Quenda::Data::Pck::PckContentKeyProvider& keys,
                                        bool keepContent = true);
    // The same, taking the stored bytes over as the content when they are it (neither packed
    // nor encrypted) instead of copying them. storedSha256, when given, is the digest of the
    // stored bytes that the caller took as they arrived; content that is those bytes is then
    // not hashed again.
    static CheckedPayload DecodeChecked(Bytes&& stored, std::int64_t expectedSize,
                                        std::string_view expectedSha256, std::string_view displayName,
                                        bool encrypted, std::string_view containerPath,
                                        const Quenda::Data::Pck::PckContentKeyProvider& keys,
                                        bool keepContent = true, std::string_view storedSha256 = {});

    // Whether unencrypted stored bytes are an "APZ1" container rather than the content itself;
    // only their first PackedHeaderSize bytes are looked at.
    static bool IsPacked(std::span<const std::uint8_t> stored);

    // AES-GCM: nonce, tag, then the ciphertext; no associated data.
    static Bytes Decrypt(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> key);

    // The content of an "APZ1" container; other bytes are the content themselves. When the
    // expected size is known (not negative), a container that declares another size is refused
    // before anything is inflated; inflating never goes past one byte more than the size that
    // applies, so a false size claim costs no more memory than the true content.
    static Bytes Unpack(std::span<const std::uint8_t> data, std::string_view displayName,
                        std::int64_t expectedSize = -1);
};

}  // namespace QuendaLauncher
