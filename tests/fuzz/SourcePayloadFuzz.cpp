// Stored objects from an update source: decoding either gives content of the size the container
// declares and the manifest expects, or refuses with a launcher failure; no claim makes it take
// more memory than one byte past the expected size.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using QuendaLauncher::SourcePayloadDecoder;
using Bytes = SourcePayloadDecoder::Bytes;

const Bytes& Key() {
    static const Bytes key(32, 0x42);
    return key;
}

std::string Packed(const std::string& content, std::int64_t declared) {
    std::string out = "APZ1";
    out += '\x01';
    out += std::string(3, '\0');
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>(static_cast<std::uint64_t>(declared) >> (8 * i));
    }
    const Bytes stream = Quenda::Data::Pck::PckWriter::Compress(Bytes(content.begin(), content.end()));
    out.append(stream.begin(), stream.end());
    return out;
}

std::string Encrypted(const std::string& plain) {
    const auto [cipherText, record] =
        Quenda::Data::Pck::PckWriter::EncryptEntry(Key(), Bytes(plain.begin(), plain.end()));
    std::string out(record.Nonce.begin(), record.Nonce.end());
    out.append(record.Tag.begin(), record.Tag.end());
    out.append(cipherText.begin(), cipherText.end());
    return out;
}

// The first byte picks the form: bit 0 encrypted, bit 1 an expected size in the next two bytes
// (little-endian).
std::string Seed(bool encrypted, std::int32_t expected, const std::string& stored) {
    std::string seed(1, static_cast<char>((encrypted ? 1 : 0) | (expected >= 0 ? 2 : 0)));
    if (expected >= 0) {
        seed += static_cast<char>(expected & 0xFF);
        seed += static_cast<char>((expected >> 8) & 0xFF);
    }
    return seed + stored;
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    const std::string content(700, 'r');
    return {Seed(false, 700, Packed(content, 700)),
            Seed(false, -1, Packed(content, 700)),
            Seed(false, 699, Packed(content, 699)),
            Seed(false, 5, Packed("", 5)),
            Seed(false, 3, "abc"),
            Seed(true, 700, Encrypted(Packed(content, 700))),
            Seed(true, -1, Encrypted(content)),
            Seed(true, 0, Encrypted(""))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool encrypted = (data[0] & 1) != 0;
    std::int64_t expected = -1;
    std::size_t offset = 1;
    if ((data[0] & 2) != 0) {
        if (size < 3) {
            return 0;
        }
        expected = data[1] | (data[2] << 8);
        offset = 3;
    }
    const std::span<const std::uint8_t> stored(data + offset, size - offset);

    // Whatever the plaintext is, unpacking it keeps to the expected size.
    const auto plain = FuzzFailures::ReadOrRefuse([&] {
        return encrypted ? SourcePayloadDecoder::Decrypt(stored, Key()) : Bytes(stored.begin(), stored.end());
    });
    if (!plain) {
        return 0;
    }
    if (encrypted && plain->size() != stored.size() - SourcePayloadDecoder::EncryptedHeaderSize) {
        std::abort();
    }
    const auto content =
        FuzzFailures::ReadOrRefuse([&] { return SourcePayloadDecoder::Unpack(*plain, "fuzz", expected); });
    if (!content) {
        return 0;
    }
    const bool packed = plain->size() >= SourcePayloadDecoder::PackedHeaderSize && (*plain)[0] == 'A' &&
                        (*plain)[1] == 'P' && (*plain)[2] == 'Z' && (*plain)[3] == '1';
    if (packed && expected >= 0 && static_cast<std::int64_t>(content->size()) != expected) {
        std::abort();  // a container never yields another size than the one expected
    }
    if (!packed && *content != *plain) {
        std::abort();
    }

    // The whole decoder agrees with its steps when given the content's own hash.
    const std::string hash = QuendaLauncher::Sha256Hex(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    const Quenda::Data::Pck::PckContentKeyProvider keys = [](const std::filesystem::path&) {
        return std::optional<Bytes>(Key());
    };
    const auto decoded = FuzzFailures::ReadOrRefuse([&] {
        return SourcePayloadDecoder::Decode(stored, packed ? expected : -1, hash, "fuzz", encrypted,
                                            "fuzz.pck", keys);
    });
    if (!decoded || *decoded != *content) {
        std::abort();
    }
    return 0;
}
