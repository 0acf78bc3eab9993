/*
 * Checks how stored update payloads become file content again, whether they are plain bytes, a
 * packed container, an encrypted envelope or a container inside an envelope. The helpers build
 * such payloads with the archive writer, the tests then bend a size, a byte or a length, and
 * FailureOf turns the exception into text to compare. Unpack and Decrypt are tested alone first,
 * then Decode and DecodeChecked, where key lookup, decryption, inflation and the size and hash
 * checks work together. Key is the shared default key, and RecordingKeys hands it out while noting
 * which archive asked for it.
 */
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/FastInflate.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/PckFixtures.h"

namespace QuendaLauncher {
namespace {

using Bytes = SourcePayloadDecoder::Bytes;
using Quenda::Data::Pck::PckWriter;
using ::testing::HasSubstr;

Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string HashOf(const Bytes& bytes) {
    // The explicit length makes zero bytes inside the content count towards the hash.
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The "APZ1" form: magic, method, three unread bytes, the declared size and the zlib stream.
Bytes Packed(const Bytes& content, std::int64_t declared, std::uint8_t method = 1) {
    // The header is 4 + 1 + 3 + 8 = 16 bytes, so the stream starts at index 16, an offset the
    // tests rely on when they damage it. The filler is not zero, so a decoder that read it as part
    // of the method or the size would get a wrong value.
    Bytes out = {0x41, 0x50, 0x5A, 0x31, method, 0xEE, 0xEE, 0xEE};
    for (int i = 0; i < 8; ++i) {
        // The size is written lowest byte first: 300 is 0x012C and becomes 2C 01 and six zeros.
        // The unsigned cast makes the shift work on the bit pattern of a negative size, so -1
        // becomes eight 0xFF bytes.
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(declared) >> (8 * i)));
    }
    const Bytes stream = PckWriter::Compress(content);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

Bytes Packed(const Bytes& content) {
    return Packed(content, static_cast<std::int64_t>(content.size()));
}

// The encrypted form: nonce, tag, ciphertext.
Bytes Encrypted(const Bytes& key, const Bytes& plain) {
    const auto [cipherText, record] = PckWriter::EncryptEntry(key, plain);
    Bytes out(SourcePayloadDecoder::EncryptedHeaderSize + cipherText.size());
    // The nonce fills bytes 0 to 11, the tag 12 to 27, and the ciphertext starts at 28. The tests
    // flip bits at fixed indexes, so they depend on this order.
    std::copy(record.Nonce.begin(), record.Nonce.end(), out.begin());
    std::copy(record.Tag.begin(), record.Tag.end(), out.begin() + SourcePayloadDecoder::NonceSize);
    std::copy(cipherText.begin(), cipherText.end(), out.begin() + SourcePayloadDecoder::EncryptedHeaderSize);
    return out;
}

// The message of the failure that decode raises, with its type checked.
template <class Failure, class Work>
std::string FailureOf(Work&& work) {
    // The wanted type is caught first. Another standard exception comes back with a prefix, so an
    // exact comparison fails and still shows what was thrown, and work that does not throw yields
    // a text of its own.
    try {
        work();
    } catch (const Failure& failure) {
        return failure.what();
    } catch (const std::exception& other) {
        return std::string("unexpected failure: ") + other.what();
    }
    return "no failure";
}

const Bytes Key(32, 0x5A);

// A key provider that records the archive names it was asked for.
struct RecordingKeys {
    std::vector<std::filesystem::path> Asked;
    std::optional<Bytes> Answer = Key;

    // The lambda holds this object by pointer, so the object must outlive the provider. Answer is
    // read at call time, which lets a test change it between decodes.
    Quenda::Data::Pck::PckContentKeyProvider Provider() {
        return [this](const std::filesystem::path& name) {
            Asked.push_back(name);
            return Answer;
        };
    }
};

TEST(SourcePayloadDecoderTest, UnpacksOnlyWhatIsAnApz1Container) {
    const Bytes content = ToBytes(std::string(5000, 'q') + "tail");
    // No expected size is passed here, so the output can be measured only against the size the
    // container declares.
    EXPECT_EQ(SourcePayloadDecoder::Unpack(Packed(content), "a.dds"), content);
    // Fifteen bytes that begin with the magic are content, as is anything without it.
    const Bytes shortOne = ToBytes(std::string_view("APZ1\x01\0\0\0\x05\0\0\0\0\0\0", 15));
    // The length 15 is given because the literal holds zero bytes, where a conversion from a C
    // string would stop. The bytes are 4 of magic, 1 of method, 3 unread and 7 of the 8 size
    // bytes, one short of a whole header.
    ASSERT_EQ(shortOne.size(), 15u);
    EXPECT_EQ(SourcePayloadDecoder::Unpack(shortOne, "a.dds"), shortOne);
    // This one is longer than a header and differs from the magic in its fourth byte alone, so the
    // magic is what decides.
    const Bytes plain = ToBytes("APZ0 is not the magic, and this is long enough");
    EXPECT_EQ(SourcePayloadDecoder::Unpack(plain, "a.dds"), plain);
    EXPECT_EQ(SourcePayloadDecoder::Unpack(Bytes{}, "a.dds"), Bytes{});
    // An empty content: size 0 and a stream that inflates to nothing.
    EXPECT_EQ(SourcePayloadDecoder::Unpack(Packed(Bytes{}), "a.dds", 0), Bytes{});
    EXPECT_EQ(SourcePayloadDecoder::Unpack(Packed(Bytes{}), "a.dds"), Bytes{});
}

TEST(SourcePayloadDecoderTest, RefusesBrokenContainersWithTheirTexts) {
    const Bytes content = ToBytes(std::string(300, 'x'));
    Bytes truncated = Packed(content);
    // The cut takes the 4-byte checksum at the end and 6 bytes of compressed data. How much still
    // inflates depends on the compressor, so the expected text below ends at "got".
    truncated.resize(truncated.size() - 10);
    Bytes damaged = Packed(content);
    // Index 16 is the first stream byte. zlib wants its first two bytes, read as one big-endian
    // number, to be a multiple of 31, which no longer holds once the first is zeroed.
    damaged[16] = 0x00;  // no zlib header
    Bytes noChecksum = Packed(content);
    // The last four bytes of a zlib stream are its Adler-32 checksum. All 300 bytes still come
    // out, so the size check alone would not notice the loss.
    noChecksum.resize(noChecksum.size() - 4);  // all content, but the stream has no end
    // A claim of 299 gets the exact count 300 in its text, because the stream ends just one byte
    // past the claim. A stream that runs on further is reported as "more than" the claim, as the 8
    // MiB case in the next test shows.
    const struct {
        Bytes Stored;
        std::string Expected;
    } cases[] = {
        {Packed(content, 300, 2), "Unsupported payload compression for a.dds: 2"},
        {Packed(content, 300, 0), "Unsupported payload compression for a.dds: 0"},
        {Packed(content, -1), "Invalid payload size for a.dds: -1"},
        {Packed(content, std::numeric_limits<std::int64_t>::min()),
         "Invalid payload size for a.dds: -9223372036854775808"},
        {Packed(content, 299), "Decoded payload size mismatch for a.dds: expected 299, got 300"},
        {Packed(content, 301), "Decoded payload size mismatch for a.dds: expected 301, got 300"},
        {truncated, "Decoded payload size mismatch for a.dds: expected 300, got"},
        {damaged, "Compressed payload of a.dds is damaged: incorrect header check"},
        {noChecksum, "Compressed payload of a.dds is damaged: the stream ends early"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(FailureOf<InvalidDataError>([&] { SourcePayloadDecoder::Unpack(c.Stored, "a.dds"); }),
                    HasSubstr(c.Expected));
    }
}

// A container that claims gigabytes is refused before anything is sized by the claim, and one
// whose stream holds more than it claims stops inflating one byte past the claim.
TEST(SourcePayloadDecoderTest, AFalseSizeClaimCostsNoMemory) {
    const Bytes content = ToBytes(std::string(100, 'z'));
    // The shift gives 1,099,511,627,776 bytes, a claim of 1 TiB over a stream that holds 100.
    const Bytes huge = Packed(content, std::int64_t{1} << 40);
    // "Downloaded file size mismatch" compares the declared size with the size the caller expects,
    // which needs nothing but the header. "Decoded payload size mismatch" compares the inflated
    // output with the declared size.
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { SourcePayloadDecoder::Unpack(huge, "m.ski", 100); }),
              "Downloaded file size mismatch for m.ski: expected 100, got 1099511627776");
    // The hash is the right one, so the refusal can come only from the size.
    EXPECT_EQ(FailureOf<InvalidDataError>(
                  [&] { SourcePayloadDecoder::Decode(huge, 100, HashOf(content), "m.ski", false, "", {}); }),
              "Downloaded file size mismatch for m.ski: expected 100, got 1099511627776");
    // A claim just small enough to be trusted as a buffer size once the manifest agrees.
    const Bytes large = Packed(content, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { SourcePayloadDecoder::Unpack(large, "m.ski", 100); }),
              "Downloaded file size mismatch for m.ski: expected 100, got 2147483647");
    // Unknown expected size: the claim bounds the output, the stream decides the rest.
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { SourcePayloadDecoder::Unpack(huge, "m.ski"); }),
              "Decoded payload size mismatch for m.ski: expected 1099511627776, got 100");
    // A bomb: 8 MiB of zeros that claims and is expected to be 1 KiB.
    const Bytes bomb = Packed(Bytes(8u << 20, 0), 1024);
    // Claim and expected size agree at 1024, so the header check passes and only the limit on the
    // output stops the 8,388,608 zeros.
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { SourcePayloadDecoder::Unpack(bomb, "m.ski", 1024); }),
              "Decoded payload size mismatch for m.ski: expected 1024, got more than 1024");
    // One byte past this claim does not fit in a signed 64-bit number, so a limit computed as
    // claim + 1 would overflow. The stream must still be measured correctly, as 100 bytes.
    EXPECT_EQ(FailureOf<InvalidDataError>([&] {
                  SourcePayloadDecoder::Unpack(Packed(content, std::numeric_limits<std::int64_t>::max()),
                                               "m.ski");
              }),
              "Decoded payload size mismatch for m.ski: expected 9223372036854775807, got 100");
}

TEST(SourcePayloadDecoderTest, DecryptsTheGcmEnvelope) {
    const Bytes plain = ToBytes("inner file content");
    EXPECT_EQ(SourcePayloadDecoder::Decrypt(Encrypted(Key, plain), Key), plain);
    // The key length selects the AES variant: 16 bytes here and 32 for Key.
    const Bytes key128(16, 0x11);
    EXPECT_EQ(SourcePayloadDecoder::Decrypt(Encrypted(key128, plain), key128), plain);
    // Exactly the header: empty content when the tag matches.
    const Bytes empty = Encrypted(Key, Bytes{});
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(SourcePayloadDecoder::Decrypt(empty, Key), Bytes{});

    // One byte less than nonce and tag is a malformed file, reported as invalid data and not as a
    // cryptographic failure.
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { SourcePayloadDecoder::Decrypt(Bytes(27, 1), Key); }),
              "Encrypted source file too short: 27 bytes");
    Bytes flipped = Encrypted(Key, plain);
    flipped.back() ^= 0x01;
    Bytes badTag = Encrypted(Key, plain);
    // Index 12 is the first byte of the tag. The case before it damages the ciphertext instead,
    // and the text is the same for both.
    badTag[12] ^= 0x80;
    Bytes badEmpty = empty;
    // Index 20 lies inside the tag, which makes up the rest of an empty envelope. Even with no
    // content to protect, the tag has to match.
    badEmpty[20] ^= 0x01;
    for (const Bytes& stored : {flipped, badTag, badEmpty}) {
        EXPECT_EQ(FailureOf<CryptographicError>([&] { SourcePayloadDecoder::Decrypt(stored, Key); }),
                  "The computed authentication tag did not match the input authentication tag.");
    }
    // A key of valid length but wrong value looks just like damaged data: GCM can only tell that
    // the tag does not match.
    EXPECT_EQ(FailureOf<CryptographicError>(
                  [&] { SourcePayloadDecoder::Decrypt(Encrypted(Key, plain), Bytes(32, 0x5B)); }),
              "The computed authentication tag did not match the input authentication tag.");
    // AES takes keys of 16, 24 or 32 bytes, so 7 is refused for its length, with a text different
    // from that of a wrong key.
    EXPECT_EQ(FailureOf<CryptographicError>([&] { SourcePayloadDecoder::Decrypt(empty, Bytes(7, 1)); }),
              "Specified key is not a valid size for this algorithm.");
}

TEST(SourcePayloadDecoderTest, DecodesEveryStoredFormAndChecksSizeAndHash) {
    const Bytes content = ToBytes(std::string(2000, 'k') + "end");
    const std::string hash = HashOf(content);
    const auto size = static_cast<std::int64_t>(content.size());
    const Bytes packed = Packed(content);
    Bytes followed = packed;
    // Three bytes behind the stream must neither fail the decode nor count in StreamLength, which
    // is why this form expects the same length as the packed one.
    followed.insert(followed.end(), {1, 2, 3});
    const std::size_t stream = packed.size() - SourcePayloadDecoder::PackedHeaderSize;
    const struct {
        std::string Form;
        Bytes Stored;
        bool Encrypted;
        // Of the checked zlib stream in the stored bytes: only an unencrypted container has one,
        // and it ends where the stream ends.
        std::size_t StreamLength;
    } forms[] = {
        {"plain", content, false, 0},
        {"packed", packed, false, stream},
        {"packed, bytes after the stream", followed, false, stream},
        {"encrypted", Encrypted(Key, content), true, 0},
        {"encrypted packed", Encrypted(Key, packed), true, 0},
    };
    for (const auto& form : forms) {
        RecordingKeys keys;
        const auto checked = SourcePayloadDecoder::DecodeChecked(
            form.Stored, size, hash, "x.dds", form.Encrypted, "ridazar/models.pck", keys.Provider());
        EXPECT_EQ(checked.Content, content) << form.Form;
        EXPECT_EQ(checked.StreamLength, form.StreamLength) << form.Form;
        // The key is asked for once per encrypted payload, by the archive's file name.
        EXPECT_EQ(keys.Asked, form.Encrypted ? std::vector<std::filesystem::path>{"models.pck"}
                                             : std::vector<std::filesystem::path>{})
            << form.Form;
        // Size -1 skips the size check only; the hash is compared in any letter case.
        EXPECT_EQ(SourcePayloadDecoder::Decode(form.Stored, -1, ToUpperInvariant(hash), "x.dds",
                                               form.Encrypted, "ridazar\\models.pck", keys.Provider()),
                  content)
            << form.Form;
        // Given its stored bytes to keep, the decode takes plain ones over as the content.
        Bytes given = form.Stored;
        // Moving a vector hands over its buffer, so finding the same address in the result shows
        // that plain content was not copied. The address is taken before the move because given
        // has lost its buffer afterwards.
        const std::uint8_t* const givenData = given.data();
        const auto taken = SourcePayloadDecoder::DecodeChecked(
            std::move(given), size, hash, "x.dds", form.Encrypted, "ridazar/models.pck", keys.Provider());
        EXPECT_EQ(taken.Content, content) << form.Form;
        EXPECT_EQ(taken.StreamLength, form.StreamLength) << form.Form;
        EXPECT_EQ(taken.Content.data() == givenData, form.Form == "plain") << form.Form;
    }

    const std::string otherHash(64, 'a');
    // The size belongs to the content and not to the stored bytes: the packed case reports 2003,
    // the length of the content, although its stored form is far shorter. With size -1 a wrong
    // hash is still refused.
    const struct {
        Bytes Stored;
        std::int64_t Size;
        std::string Hash;
        std::string Expected;
    } failures[] = {
        {content, size + 1, hash, "Downloaded file size mismatch for x.dds: expected 2004, got 2003"},
        {content, -1, otherHash,
         "Downloaded file hash mismatch for x.dds: expected " + otherHash + ", got " + hash},
        {content, size, "", "Downloaded file hash mismatch for x.dds: expected , got " + hash},
        {Packed(content), size - 1, hash, "Downloaded file size mismatch for x.dds: expected 2002, got 2003"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(FailureOf<InvalidDataError>([&] {
                      SourcePayloadDecoder::Decode(c.Stored, c.Size, c.Hash, "x.dds", false, "", {});
                  }),
                  c.Expected);
        // The temporary copy goes in as bytes the decode may keep. The checks must refuse it with
        // the same texts as above.
        EXPECT_EQ(FailureOf<InvalidDataError>([&] {
                      SourcePayloadDecoder::DecodeChecked(Bytes(c.Stored), c.Size, c.Hash, "x.dds", false, "",
                                                          {});
                  }),
                  c.Expected);
    }
}

// Without keepContent, a packed stream shorter than the content is checked as it inflates and
// only the stream is of use: the content is not kept, and every check still holds.
TEST(SourcePayloadDecoderTest, ACheckOnlyDecodeKeepsNoContentOfAShorterStream) {
    const Bytes content = ToBytes(std::string(70'000, 'k') + "end");
    const std::string hash = HashOf(content);
    const auto size = static_cast<std::int64_t>(content.size());
    // Random bytes do not compress, so the packed form of the noise is no shorter than its
    // content. The fixed seed gives the same 3000 bytes on each run.
    std::mt19937 random(7);
    Bytes noise(3000);
    for (auto& byte : noise) {
        byte = static_cast<std::uint8_t>(random());
    }
    // Kept marks the forms whose content is returned even though the last argument asks for a
    // check only. Of the four, just the packed stream that is shorter than its content comes back
    // empty.
    const struct {
        std::string Form;
        Bytes Content;
        Bytes Stored;
        bool Encrypted;
        bool Kept;
    } forms[] = {
        {"packed, shorter", content, Packed(content), false, false},
        {"packed, not shorter", noise, Packed(noise), false, true},
        {"plain", content, content, false, true},
        {"encrypted packed", content, Encrypted(Key, Packed(content)), true, true},
    };
    for (const auto& form : forms) {
        RecordingKeys keys;
        const auto checked = SourcePayloadDecoder::DecodeChecked(
            form.Stored, static_cast<std::int64_t>(form.Content.size()), HashOf(form.Content), "x.dds",
            form.Encrypted, "ridazar/models.pck", keys.Provider(), false);
        EXPECT_EQ(checked.Content, form.Kept ? form.Content : Bytes{}) << form.Form;
    }

    // The same failures, with the same texts, as a decode that keeps the content.
    Bytes truncated = Packed(content);
    truncated.resize(truncated.size() - 10);
    Bytes noChecksum = Packed(content);
    noChecksum.resize(noChecksum.size() - 4);
    Bytes longer = content;
    // This stream holds 70,004 bytes but is packed with a claim of 70,003, so the surplus shows
    // only while inflating.
    longer.push_back('!');
    const struct {
        Bytes Stored;
        std::string Hash;
    } failures[] = {
        {Packed(content), std::string(64, 'a')},
        {truncated, hash},
        {noChecksum, hash},
        {Packed(longer, size), hash},
        {Packed(Bytes(8u << 20, 0), size), hash},
    };
    // Each container here declares exactly the expected size, so the header check lets them
    // through and the failure has to come from the stream or the hash.
    for (const auto& c : failures) {
        const std::string kept = FailureOf<InvalidDataError>([&] {
            SourcePayloadDecoder::DecodeChecked(c.Stored, size, c.Hash, "x.dds", false, "", {}, true);
        });
        // Without this, two decodes that both wrongly succeeded would return the same "no failure"
        // text and pass the comparison below.
        EXPECT_THAT(kept, HasSubstr("x.dds"));
        EXPECT_EQ(FailureOf<InvalidDataError>([&] {
                      SourcePayloadDecoder::DecodeChecked(c.Stored, size, c.Hash, "x.dds", false, "", {},
                                                          false);
                  }),
                  kept);
    }
}

// Containers inflate in one go when they are sound and through zlib otherwise: either way a
// decode, kept or check-only, gives the same content, stream length and failure text.
TEST(SourcePayloadDecoderTest, TheWholeBufferInflateDecodesAsZlibDoes) {
    std::mt19937 random(11);
    Bytes content = ToBytes(std::string(40'000, 'w') + "middle");
    // Values from 0 to 6 compress, but not into long runs like the 40,000 equal letters before
    // them, so the 60,006 bytes exercise both kinds of data.
    for (int i = 0; i < 20'000; ++i) {
        content.push_back(static_cast<std::uint8_t>(random() % 7));
    }
    const auto size = static_cast<std::int64_t>(content.size());
    const std::string hash = HashOf(content);
    Bytes trailing = Packed(content);
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    Bytes damaged = Packed(content);
    // The flipped byte lies in the middle of the compressed data, while badChecksum leaves the
    // data whole and spoils only the Adler-32 at the end.
    damaged[damaged.size() / 2] ^= 0x5A;
    Bytes badChecksum = Packed(content);
    badChecksum.back() ^= 0x01;
    Bytes cut = Packed(content);
    cut.resize(cut.size() - 30);
    Bytes rawStream = Packed(content);
    // Without the two zlib header bytes a bare deflate stream remains.
    rawStream.erase(rawStream.begin() + SourcePayloadDecoder::PackedHeaderSize,
                    rawStream.begin() + SourcePayloadDecoder::PackedHeaderSize + 2);
    Bytes noStream = Packed(Bytes{});
    // The 16 bytes left are a complete header with a claim of 0 and nothing behind it, so this
    // still counts as a container.
    noStream.resize(SourcePayloadDecoder::PackedHeaderSize);
    // The cases state no outcome, because the test only demands that both paths agree. All share
    // the hash of the large content, so the empty one ends in a hash mismatch.
    const struct {
        const char* Name;
        Bytes Stored;
        std::int64_t Expected;
    } cases[] = {
        {"good", Packed(content), size},
        {"good, size not known", Packed(content), -1},
        {"bytes after the end", trailing, size},
        {"stated size short", Packed(content, size - 1), size - 1},
        {"stated size long", Packed(content, size + 1), size + 1},
        {"stated size long, size not known", Packed(content, size + 1), -1},
        {"damaged data", damaged, size},
        {"damaged checksum", badChecksum, size},
        {"cut", cut, size},
        {"raw deflate", rawStream, size},
        {"empty content", Packed(Bytes{}), 0},
        {"no stream", noStream, 0},
    };
    for (const auto& c : cases) {
        for (const bool keep : {true, false}) {
            // Success and failure both become one string, so a single comparison covers content
            // size, content hash, stream length and error text.
            const auto decode = [&] {
                try {
                    const auto checked = SourcePayloadDecoder::DecodeChecked(c.Stored, c.Expected, hash,
                                                                             "y.dds", false, "", {}, keep);
                    return fmt::format("{} bytes, {}, stream {}", checked.Content.size(),
                                       HashOf(checked.Content), checked.StreamLength);
                } catch (const InvalidDataError& failure) {
                    // Both returns must have the type std::string, since the lambda states no
                    // return type and deduces it from each.
                    return std::string(failure.what());
                }
            };
            const std::string fast = decode();
            // This is created after the first decode, so that one runs without it and the second
            // one under it. It is destroyed at the end of the loop body, before the next round
            // takes its own first result.
            Quenda::Data::Pck::ZlibOnlyScope zlibOnly;
            EXPECT_EQ(fast, decode()) << c.Name << (keep ? ", kept" : ", check-only");
        }
    }
}

TEST(SourcePayloadDecoderTest, EncryptedPayloadsNeedAContainerAndItsKey) {
    const Bytes content = ToBytes("secret inner file");
    const Bytes stored = Encrypted(Key, content);
    RecordingKeys keys;
    EXPECT_EQ(FailureOf<InvalidDataError>([&] {
                  SourcePayloadDecoder::Decode(stored, -1, HashOf(content), "x.dds", true, "",
                                               keys.Provider());
              }),
              "Missing PCK path for encrypted source file: x.dds");
    // The missing path is noticed before the provider is called.
    EXPECT_TRUE(keys.Asked.empty());
    keys.Answer.reset();
    EXPECT_EQ(FailureOf<InvalidDataError>([&] {
                  SourcePayloadDecoder::Decode(stored, -1, HashOf(content), "x.dds", true, "gfx.pck",
                                               keys.Provider());
              }),
              "No content key for gfx.pck to decrypt source file: x.dds");
    // An empty provider is reported like one that has no key for the archive.
    EXPECT_THAT(FailureOf<InvalidDataError>([&] {
                    SourcePayloadDecoder::Decode(stored, -1, HashOf(content), "x.dds", true, "gfx.pck", {});
                }),
                HasSubstr("No content key"));
    // A wrong key is a cryptographic failure, which callers treat as invalid data too.
    keys.Answer = Bytes(32, 0x01);
    // The provider still refers to the same object, so this decode receives the replaced key.
    EXPECT_EQ(FailureOf<CryptographicError>([&] {
                  SourcePayloadDecoder::Decode(stored, -1, HashOf(content), "x.dds", true, "gfx.pck",
                                               keys.Provider());
              }),
              "The computed authentication tag did not match the input authentication tag.");
}

// What a check-only decode passes is stored in archives as it is, for any zlib reader: a stream
// zlib refuses is refused, even where a more lenient inflater would read the right content.
TEST(SourcePayloadDecoderTest, ACheckOnlyDecodePassesNoStreamThatZlibRefuses) {
    const Bytes content(259, 'a');
    // The size bytes 3 and 1 stand for 3 + 1 * 256 = 259. Size and hash both fit the content, so
    // only the stream itself can cause the refusal.
    Bytes packed = {0x41, 0x50, 0x5A, 0x31, 1, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0};
    const Bytes stream = PckFixtures::StreamWithAReservedLengthSymbol();
    packed.insert(packed.end(), stream.begin(), stream.end());
    EXPECT_THAT(FailureOf<InvalidDataError>([&] {
                    SourcePayloadDecoder::DecodeChecked(packed, 259, HashOf(content), "x.dds", false, "", {},
                                                        false);
                }),
                HasSubstr("Compressed payload of x.dds is damaged"));
}

}  // namespace
}  // namespace QuendaLauncher
