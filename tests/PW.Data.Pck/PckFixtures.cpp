/*
 * Builds archives in memory, byte by byte, and writes them to disk as input for tests. An entry's
 * content is compressed, replaced or encrypted as asked, put into the main file or the .pkx, and
 * described by a record that is masked into the index. The index follows the data, then comes the
 * AES table if its flag is set, then the trailer, which has to hold the index offset. The size in
 * the head is patched in once the length is known. WriteArchive64 takes the same path with wider
 * offsets, without splitting or encryption.
 */
#include "PckFixtures.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace PckFixtures {
namespace {

// Low byte first, whatever the byte order of the host: 0x20002 becomes 02 00 02 00.
void Put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void Put64(Bytes& out, std::uint64_t v) {
    Put32(out, static_cast<std::uint32_t>(v));
    Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Overwrites four bytes that are already there, for a field whose value is known late; at + 4 must
// not pass the end of out.
void Set32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

Bytes Zlib(const Bytes& content) {
    // length goes in as the room in out, the worst case, so compress2 cannot run short; it comes
    // back as the bytes used, which the resize keeps.
    uLongf length = compressBound(static_cast<uLong>(content.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, content.data(), static_cast<uLong>(content.size()), 1) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(length);
    return out;
}

// Gives 276 bytes: a 260-byte path field, then offset, size, stored size and a zero. The path is
// cut at 259 bytes, so at least one zero ends it.
Bytes Record(const std::string& path, std::uint32_t offset, std::uint32_t size, std::uint32_t stored) {
    Bytes record(260, 0);
    std::memcpy(record.data(), path.data(), std::min<std::size_t>(path.size(), 259));
    Put32(record, offset);
    Put32(record, size);
    Put32(record, stored);
    Put32(record, 0);
    return record;
}

// The length stands twice before the record, masked with key1 and with key1 ^ key2, so one can be
// checked against the other. A record that zlib does not shorten goes in raw; its length then
// equals the full record's, which tells it from a compressed one.
void Frame(Bytes& out, const Bytes& record, std::uint32_t key1, std::uint32_t key2, bool compress) {
    Bytes stored = compress ? Zlib(record) : record;
    if (stored.size() >= record.size()) {
        stored = record;
    }
    const auto length = static_cast<std::uint32_t>(stored.size());
    Put32(out, length ^ key1);
    Put32(out, length ^ key1 ^ key2);
    out.insert(out.end(), stored.begin(), stored.end());
}

// Comes to 280 bytes: 16 before the description, 252 of zero-padded description, 12 after it.
// WriteArchive counts on that length when it places the second copy.
Bytes Trailer(const FixtureArchive& a, std::uint32_t entryOffset, std::uint32_t count) {
    Bytes t;
    Put32(t, a.Guard0);
    Put32(t, 0x20002);
    Put32(t, entryOffset ^ a.Key1);
    Put32(t, a.Flags);
    Bytes description(252, 0);
    std::memcpy(description.data(), a.Description.data(), std::min<std::size_t>(a.Description.size(), 252));
    t.insert(t.end(), description.begin(), description.end());
    Put32(t, a.Guard1);
    Put32(t, count);
    Put32(t, 0x20002);
    return t;
}

// AES-128-GCM with a fixed nonce derived from the index; returns the 32-byte record.
Bytes Encrypt(const Bytes& key, Bytes& data, std::size_t index) {
    // Nonce in bytes 0 to 11, tag in 12 to 27, the encrypted mark in 28, zeros after it. Entry 1
    // gets the nonce 7, 8 and so on up to 18.
    Bytes record(32, 0);
    for (int i = 0; i < 12; ++i) {
        record[i] = static_cast<std::uint8_t>(index * 7 + i);
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key.data(), record.data());
    Bytes out(data.size());
    if (!data.empty()) {
        EVP_EncryptUpdate(context, out.data(), &n, data.data(), static_cast<int>(data.size()));
    }
    // GCM has no padding, so this adds no bytes; it completes the tag, which can be fetched only
    // afterwards.
    EVP_EncryptFinal_ex(context, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 12);
    EVP_CIPHER_CTX_free(context);
    record[28] = 1;
    data = out;
    return record;
}

}  // namespace

Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A file that cannot be opened reads as empty.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same size and seed give the same bytes, so a test can make the expected content again
// instead of keeping it. With seed 0, x starts at 1, is 0x42021 after the three shifts, and the
// first byte is 0x21.
Bytes Noise(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pcktest.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code error;
    // With error passed in, a failed removal is reported there instead of thrown out of the
    // destructor.
    std::filesystem::remove_all(path_, error);
}

// The returned offsets tell where the data really went, even when an entry's Offset override makes
// its record say otherwise.
std::vector<std::uint32_t> WriteArchive(const std::filesystem::path& pck, const FixtureArchive& a) {
    constexpr std::uint32_t kLimit = 0x7FFFFF00;
    Bytes main;
    Put32(main, a.HeadGuard ? 0x4DCA23EF : 0x11111111);
    Put32(main, 0);
    Put32(main, 0x56A089B7);
    Bytes pkx;
    Bytes table;
    Bytes aesTable;
    std::vector<std::uint32_t> offsets;
    const bool aes = (a.Flags & 0x40000000) != 0;
    for (std::size_t i = 0; i < a.Entries.size(); ++i) {
        const auto& e = a.Entries[i];
        Bytes stored = e.Content;
        if (e.Compress) {
            Bytes z = Zlib(e.Content);
            if (z.size() < e.Content.size()) {
                stored = z;
            }
        }
        // Takes the place of the compressed bytes but comes before encryption, so an encrypted
        // entry gets these bytes encrypted.
        if (e.Stored) {
            stored = *e.Stored;
        }
        Bytes aesRecord(32, 0);
        if (aes && e.Encrypt) {
            aesRecord = Encrypt(a.AesKey, stored, i);
        }
        // A plain entry adds a zero record, which keeps this table in step with the index, one
        // record per entry.
        aesTable.insert(aesTable.end(), aesRecord.begin(), aesRecord.end());
        std::uint32_t offset;
        // An entry goes whole to one side. With SplitAt 100 and just the 12-byte head in main, 88
        // bytes still fit and 89 go to the .pkx, whose byte 0 has the package offset kLimit.
        if (a.SplitAt && main.size() + stored.size() > *a.SplitAt) {
            offset = static_cast<std::uint32_t>(kLimit + pkx.size());
            pkx.insert(pkx.end(), stored.begin(), stored.end());
        } else {
            offset = static_cast<std::uint32_t>(main.size());
            main.insert(main.end(), stored.begin(), stored.end());
        }
        offsets.push_back(offset);
        Frame(table,
              Record(e.GbkPath, e.Offset.value_or(offset),
                     e.Size.value_or(static_cast<std::uint32_t>(e.Content.size())),
                     e.StoredSize.value_or(static_cast<std::uint32_t>(stored.size()))),
              a.Key1, a.Key2, a.CompressRecords);
    }
    const auto entryOffset = static_cast<std::uint32_t>(main.size());
    main.insert(main.end(), table.begin(), table.end());
    if (aes) {
        main.insert(main.end(), aesTable.begin(), aesTable.end());
    }
    const Bytes trailer =
        Trailer(a, entryOffset, a.FileCountOverride.value_or(static_cast<std::uint32_t>(a.Entries.size())));
    main.insert(main.end(), trailer.begin(), trailer.end());
    const bool split = !pkx.empty();
    // Has to wait for the trailer: a single file records its full length, a split one the limit
    // that its main file is extended to below.
    Set32(main, 4, split ? kLimit : static_cast<std::uint32_t>(main.size()));
    WriteFile(pck, main);
    if (split) {
        // The main file is exactly the limit long, with the trailer again at its end; the gap
        // stays a hole in the file.
        std::fstream out(pck, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(kLimit - 280);
        out.write(reinterpret_cast<const char*>(trailer.data()), 280);
        out.close();
        std::filesystem::resize_file(pck, kLimit);
        auto pkxPath = pck;
        pkxPath.replace_extension(".pkx");
        WriteFile(pkxPath, pkx);
    }
    return offsets;
}

void WriteArchive64(const std::filesystem::path& pck,
                    const std::vector<std::pair<std::string, Bytes>>& entries, std::uint32_t flags) {
    const std::uint64_t key1 = 0xFFFFFFFFB6722055ull;  // key 1 of id 0, widened with its sign
    Bytes out;
    Put32(out, 0x4DCA23EF);
    Put64(out, 0);  // size, patched below
    Bytes table;
    for (const auto& [path, content] : entries) {
        const auto offset = out.size();
        out.insert(out.end(), content.begin(), content.end());
        // Grows to 288 bytes, 12 more than Record makes: the offset takes 8 bytes, and there is an
        // extra 8-byte field at the end.
        Bytes record(260, 0);
        std::memcpy(record.data(), path.data(), path.size());
        Put32(record, 0xAABBCCDD);
        Put64(record, offset);
        Put32(record, static_cast<std::uint32_t>(content.size()));
        Put32(record, static_cast<std::uint32_t>(content.size()));
        Put64(record, 0x1122334455667788ull);
        Frame(table, record, 0xB6722055, 0x43232585, true);
    }
    const std::uint64_t entryOffset = out.size();
    out.insert(out.end(), table.begin(), table.end());
    Put32(out, 0xFDFDFEEE);
    Put32(out, 0x20003);
    // The upper half of key1 is all ones, so the mask flips the upper 32 bits of the offset too.
    Put64(out, entryOffset ^ key1);
    Put32(out, flags);
    Bytes description(252, 0);
    std::memcpy(description.data(), "sixty-four", 10);
    out.insert(out.end(), description.begin(), description.end());
    Put32(out, 0xF00DBEEF);
    Put32(out, 0);
    Put32(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, 0x20003);
    const std::uint64_t size = out.size();
    for (int i = 0; i < 8; ++i) {
        // Bytes 4 to 11, right after the guard, low byte first.
        out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    WriteFile(pck, out);
}

}  // namespace PckFixtures
