// Damaged and lying archives: each gives a clear error (or, for damaged entry data, a result
// the content hash reveals), never a crash, a hang or an allocation sized by the file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "fixtures/PckFixtures.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;

namespace {

// One way to damage the sample and the refusal expected for it. The damage works on a private
// copy, so the cases do not affect one another and can stand in whatever order.
struct OpenCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    PckErrorKind kind;
    std::string message;  // empty: any message
};

// The archive is written to disk and read back as bytes, because the damage is done in memory. The
// small size matters: a record length of 60000 has to lie past the end.
Bytes Sample() {
    TempFolder folder;
    FixtureArchive archive;
    archive.Entries.push_back({"a", Bytes(3000, 'a')});
    archive.Entries.push_back({"b", Noise(500, 9)});
    WriteArchive(folder / "s.pck", archive);
    return ReadFile(folder / "s.pck");
}

// Writes the value with its low byte first, so 0x10000000 becomes 00 00 00 10. There is no bounds
// check: the caller must make sure that four bytes are there from the given position.
void Put(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The last byte is widened to unsigned before the shift, because a byte of 0x80 or more moved up
// by 24 bits does not fit in an int. The smaller shifts do fit.
std::uint32_t Get(const Bytes& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

TEST(PckBadInput, DamagedIndexIsRefusedClearly) {
    const Bytes sample = Sample();
    const std::size_t n = sample.size();
    const std::size_t trailer = n - 280;
    // Words in the index are stored XORed with key 1 of id 0, so the real table position comes out
    // by applying the key again. Two framing words open each record; both hold its length, the
    // second with 0x43232585 mixed in as well.
    const std::uint32_t table = Get(sample, trailer + 8) ^ 0xB6722055;
    // The positions in the messages follow from the size field minus 280. A field of 100 gives 100
    // - 280 = -180, which must be printed as a negative number and not as a huge unsigned one.
    const std::vector<OpenCase> cases = {
        {"empty file", [](Bytes& b) { b.clear(); }, PckErrorKind::EndOfData, ""},
        {"cut inside the trailer", [](Bytes& b) { b.resize(b.size() - 100); }, PckErrorKind::InvalidData,
         fmt::format("PackageHeader position {} is out of file bounds (size={}).", n - 280, n - 100)},
        {"package size too small", [](Bytes& b) { Put(b, 4, 100); }, PckErrorKind::InvalidData,
         fmt::format("PackageHeader position -180 is out of file bounds (size={}).", n)},
        {"package size beyond the file",
         [](Bytes& b) {
             // The trailer moved 8 bytes on, so that it is found but its last words are missing.
             Put(b, 4, static_cast<std::uint32_t>(b.size() + 8));
             // Source and target overlap by 264 bytes, and a forward std::copy must not start
             // writing inside its own source, so the 272 bytes go through a separate buffer.
             const Bytes old(b.end() - 280, b.end() - 8);
             std::copy(old.begin(), old.end(), b.end() - 272);
         },
         PckErrorKind::InvalidData,
         fmt::format("Metadata position {} is out of file bounds (size={}).", n, n)},
        {"entry table offset past the end", [&](Bytes& b) { Put(b, trailer + 8, 0x10000000 ^ 0xB6722055); },
         PckErrorKind::InvalidData, fmt::format("EntryOffset 0x10000000 is beyond file size {}.", n)},
        {"framing words disagree", [&](Bytes& b) { Put(b, table + 4, Get(b, table + 4) ^ 1); },
         PckErrorKind::InvalidData,
         fmt::format("File entry 0: compressed size mismatch ({} != {}).", Get(sample, table) ^ 0xB6722055,
                     (Get(sample, table + 4) ^ 1) ^ 0xB6722055 ^ 0x43232585)},
        {"record length huge",
         [&](Bytes& b) {
             Put(b, table, 0x7FFFFFF0 ^ 0xB6722055);
             // Both framing words are changed together. If they disagreed, the mismatch check
             // would refuse the record before its length was looked at. This length is turned down
             // as invalid data.
             Put(b, table + 4, 0x7FFFFFF0 ^ 0xB6722055 ^ 0x43232585);
         },
         PckErrorKind::InvalidData, ""},
        {"empty record",
         [&](Bytes& b) {
             Put(b, table, 0 ^ 0xB6722055);
             Put(b, table + 4, 0 ^ 0xB6722055 ^ 0x43232585);
         },
         PckErrorKind::EndOfData, ""},
        {"record length past the end",
         [&](Bytes& b) {
             // A believable length passes the limit that stopped the huge one above and fails
             // later, when the bytes run out, hence EndOfData and not InvalidData.
             Put(b, table, 60000 ^ 0xB6722055);
             Put(b, table + 4, 60000 ^ 0xB6722055 ^ 0x43232585);
         },
         PckErrorKind::EndOfData, ""},
        {"file count beyond the table", [&](Bytes& b) { Put(b, n - 8, 0xFFFFFFFF); },
         PckErrorKind::InvalidData, ""},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        Bytes bytes = sample;
        c.damage(bytes);
        WriteFile(folder / "d.pck", bytes);
        // PckError is the one type caught here. Another exception, such as a failed allocation,
        // leaves the loop and fails the test, so it cannot pass for a clear refusal.
        try {
            PckArchiveReader::Open(folder / "d.pck");
            ADD_FAILURE() << c.name << ": opened";
        } catch (const PckError& error) {
            EXPECT_EQ(error.Kind(), c.kind) << c.name << ": " << error.what();
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message) << c.name;
            }
        }
    }
}

TEST(PckBadInput, LyingEntriesReadSafely) {
    TempFolder folder;
    const auto pck = folder / "l.pck";
    FixtureArchive archive;
    const Bytes zeros(1000, 0);
    // The offset 0x100000 is 1 MiB, far past the end of this small file. The index itself is
    // sound, so Open succeeds and the error comes when the entry is read.
    archive.Entries.push_back({"past-end", ToBytes("abc"), false, 0x100000, 3, 3});
    // The offset is right but both sizes claim 1 GiB. They are equal, so the entry counts as
    // uncompressed and the read runs out of file.
    archive.Entries.push_back(
        {"longer-than-file", ToBytes("abc"), false, std::nullopt, 0x40000000, 0x40000000});
    // Inflates to 1000 bytes but declares 100: exactly the declared size comes back.
    archive.Entries.push_back({"inflates-past-size", zeros, true, std::nullopt, 100, std::nullopt});
    // Declares 4 GiB from a few stored bytes: refused before anything that large is made.
    archive.Entries.push_back({"huge-size", zeros, true, std::nullopt, 0xFFFFFFF0, std::nullopt});
    // Corrupt compressed data: cut or zero-extended, the hash reveals it.
    archive.Entries.push_back(
        {"corrupt", {}, true, std::nullopt, 50, 6, Bytes{0x78, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}});
    // Two entries over the same bytes.
    archive.Entries.push_back({"overlap", ToBytes("abcdef"), false, 12, 6, 6});
    WriteArchive(pck, archive);

    const auto info = PckArchiveReader::Open(pck);
    const auto& e = info.Entries;
    EXPECT_EQ(CaptureError([&] { PckArchiveReader::ReadContent(info, e[0]); }).Kind(),
              PckErrorKind::EndOfData);
    EXPECT_EQ(PckArchiveReader::ReadContent(info, e[2]), Bytes(100, 0));
    try {
        PckArchiveReader::ReadContent(info, e[1]);
        ADD_FAILURE();
    } catch (const PckError& error) {
        EXPECT_EQ(error.Kind(), PckErrorKind::EndOfData);
    }
    try {
        PckArchiveReader::ReadContent(info, e[3]);
        ADD_FAILURE();
    } catch (const PckError& error) {
        // The stored bytes are all present, unlike in the two cases above. It is the declared size
        // they cannot match, so the kind is InvalidData.
        EXPECT_EQ(error.Kind(), PckErrorKind::InvalidData);
        EXPECT_TRUE(std::string(error.what()).starts_with("Failed to decompress data. Size: "))
            << error.what();
    }
    // 78 01 is a valid zlib header, so the decoder gets as far as the damaged block behind it. The
    // six stored bytes then come back, followed by 44 zeros to reach the declared 50.
    Bytes corrupt = {0x78, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    corrupt.resize(50, 0);
    EXPECT_EQ(PckArchiveReader::ReadContent(info, e[4]), corrupt);
    // The two sizes of this entry are equal, so its content must be the stored bytes unchanged,
    // whichever entry wrote them at offset 12.
    EXPECT_EQ(PckArchiveReader::ReadContent(info, e[5]), PckArchiveReader::ReadStoredData(pck, info, e[5]));
}

TEST(PckBadInput, SixtyFourBitVariantRefusals) {
    TempFolder folder;
    const auto pck = folder / "w.pck";
    WriteArchive64(pck, {{"a", ToBytes("x")}});
    Bytes bytes = ReadFile(pck);
    const std::size_t s = bytes.size();

    Bytes badOffset = bytes;
    // This replaces the low half of an eight-byte word. The upper half keeps the ones that a small
    // offset gets from the widened key, so the whole word decodes to 5 and not to a huge number.
    Put(badOffset, s - 280, 0x5 ^ 0xB6722055);  // decodes to 5, below the head
    WriteFile(pck, badOffset);
    EXPECT_EQ(OpenError(pck),
              fmt::format("EntryOffset 0x5 is outside the archive (header at 0x{:X}).", s - 288));

    Bytes badGuards = bytes;
    // Guard0 is the first word of the header, 288 bytes before the end. Guard1 stays as it was,
    // and AlgID=0 again stands for no match; for this format the message also names the version.
    Put(badGuards, s - 288, 0x01020304);
    WriteFile(pck, badGuards);
    EXPECT_EQ(
        OpenError(pck),
        "Unsupported PCK format: unknown encryption keys (Guard0=0x01020304, Guard1=0xF00DBEEF, AlgID=0, "
        "version 0x20003).");
}
