// Archives written by the library: checked against the format byte by byte where it matters,
// and read back entry for entry.

#include <gtest/gtest.h>
#include <zlib.h>

#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckText.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "fixtures/PckFixtures.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;

namespace {

// The length of the main file once an archive is split. Offsets count on across both files, so
// offset kLimit is the first byte of the .pkx and kLimit + 1 the second.
constexpr std::uint32_t kLimit = 0x7FFFFF00;

// Reads four bytes as a little-endian number; the caller must keep at + 3 inside the buffer. The
// top byte is cast before its shift because, promoted to int, a value from 0x80 up would reach the
// sign bit.
std::uint32_t Get(const Bytes& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// compressBound gives room for the worst case. compress2 then overwrites length with the bytes it
// really used, and the buffer is cut to that so it can be compared with stored data.
Bytes ZlibLevel1(const Bytes& content) {
    uLongf length = compressBound(static_cast<uLong>(content.size()));
    Bytes out(length);
    compress2(out.data(), &length, content.data(), static_cast<uLong>(content.size()), 1);
    out.resize(length);
    return out;
}

// The tests address these by position, so the order matters: 1 is too short to gain from zlib, 2
// shrinks well, 3 does not shrink, and 4 is empty and must stay directly before 5 for the offset
// check.
std::vector<std::pair<std::string, Bytes>> GameLikeEntries() {
    return {
        {"data\\\xE4\xB8\xAD\xE6\x96\x87.txt", ToBytes("hello hello hello hello hello hello hello")},
        {"one", ToBytes("x")},
        {"zeros", Bytes(10240, 0)},
        {"noise", Noise(5000, 5)},
        {"empty", {}},
        {"last", ToBytes("last")},
    };
}

void ExpectReadsBack(const std::filesystem::path& pck,
                     const std::vector<std::pair<std::string, Bytes>>& entries,
                     const std::optional<Bytes>& key = std::nullopt) {
    // The key, if there is one, is handed out through the callback whatever the reader passes to
    // it; without one the callback answers with nullopt.
    const auto info = PckArchiveReader::Open(pck, [&](const auto&) { return key; });
    // The loop below indexes the opened entries by the expected positions, so a differing count
    // must stop here. The assertion only leaves this helper; the calling test runs on.
    ASSERT_EQ(info.Entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A record keeps at most 259 bytes of a path, so the expected path is cut the same way
        // before the comparison.
        EXPECT_EQ(info.Entries[i].Path, entries[i].first.substr(0, 259)) << i;
        EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[i]), entries[i].second) << i;
    }
}

// Both temporary names, main and .pkx, contain ".tmp.", so one search covers them. Subfolders are
// not entered.
bool HasTemporaries(const std::filesystem::path& folder) {
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().string().find(".tmp.") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(PckWriter, EmptyArchiveIsExactly292Bytes) {
    TempFolder folder;
    const auto pck = folder / "empty.pck";
    PckWriter::RewriteNewArchive(pck, {});
    const Bytes bytes = ReadFile(pck);
    // A head of 12 bytes and a trailer of 280 make up the 292; an empty entry table takes no bytes
    // at all.
    ASSERT_EQ(bytes.size(), 292u);
    EXPECT_EQ(Get(bytes, 0), 0x4DCA23EFu);
    EXPECT_EQ(Get(bytes, 4), 292u);
    EXPECT_EQ(Get(bytes, 8), 0x56A089B7u);
    EXPECT_EQ(Get(bytes, 12), 0xFDFDFEEEu);
    // With no content the table offset is 12, right behind the head. It is stored XORed with a key
    // word, the same one that masks the table lengths in the entry table test.
    EXPECT_EQ(Get(bytes, 20), 12u ^ 0xB6722055u);
    EXPECT_EQ(Get(bytes, 280), 0xF00DBEEFu);
    EXPECT_EQ(Get(bytes, 284), 0u);
    EXPECT_EQ(Get(bytes, 288), 0x20002u);
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_TRUE(info.Entries.empty());
    EXPECT_EQ(info.EntryTableOffset, 12u);
    EXPECT_EQ(info.Description, "Tarnesk File Package.");
    EXPECT_FALSE(HasTemporaries(folder.Path()));
}

TEST(PckWriter, WrittenArchiveReadsBackEntryForEntry) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    const auto entries = GameLikeEntries();
    PckWriter::RewriteNewArchive(pck, entries, 0, std::string(300, 'd'));
    ExpectReadsBack(pck, entries);

    const auto info = PckArchiveReader::Open(pck);
    // The description given has 300 characters; only the first 252 of them are kept.
    EXPECT_EQ(info.Description, std::string(252, 'd'));
    EXPECT_EQ(info.Entries[1].CompressedSize, 1u);  // one byte: its zlib form is longer
    EXPECT_EQ(info.Entries[2].Size, 10240u);
    // Compressed entries are exactly zlib's fastest level with the 78 01 header.
    EXPECT_EQ(PckArchiveReader::ReadStoredData(pck, info, info.Entries[2]), ZlibLevel1(Bytes(10240, 0)));
    // Noise does not get smaller under zlib, so it is stored plain and its stored size equals its
    // real size.
    EXPECT_EQ(info.Entries[3].CompressedSize, 5000u);
    EXPECT_EQ(info.Entries[4].Offset, info.Entries[5].Offset);  // empty content takes no room
}

TEST(PckWriter, EntryTableIsGbkAndKeyedPerTheFormat) {
    // Writing the table to memory alone lets the test look at its bytes without a head, content or
    // trailer around them.
    PckMemoryWriter out;
    PckWriter::WriteEntryTable(out, {{"data\\\xE4\xB8\xAD\xE6\x96\x87.txt", 0x1234, 77, 55}},
                               PckWriter::GetKeys(0));
    const Bytes& table = out.Data;
    const std::uint32_t length = Get(table, 0) ^ 0xB6722055u;
    // The compressed length is stored twice, the second time XORed with one more constant. Undoing
    // both masks must give the same number, which is also the count of bytes after these two
    // words.
    EXPECT_EQ(Get(table, 4) ^ 0xB6722055u ^ 0x43232585u, length);
    ASSERT_EQ(table.size(), 8 + length);
    // One unpacked record is 276 bytes: a path field of 260, then 32-bit words from 260 on. The
    // three numbers passed in appear there in the order given, at 260, 264 and 268.
    Bytes record(276);
    uLongf recordLength = record.size();
    ASSERT_EQ(uncompress(record.data(), &recordLength, table.data() + 8, length), Z_OK);
    ASSERT_EQ(recordLength, 276u);
    // The 14 bytes are 5 for "data\", 4 for the two GBK characters (6 in UTF-8), 4 for ".txt" and
    // the NUL. The explicit length keeps that NUL in the view.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 14),
              ToBytes(std::string_view("data\\\xD6\xD0\xCE\xC4.txt\0", 14)));
    EXPECT_EQ(Get(record, 260), 0x1234u);
    EXPECT_EQ(Get(record, 264), 77u);
    EXPECT_EQ(Get(record, 268), 55u);

    // A path beyond 259 bytes is cut to them; the record keeps a terminating NUL.
    PckMemoryWriter longOut;
    PckWriter::WriteEntryTable(longOut, {{std::string(300, 'p'), 0, 0, 0}}, PckWriter::GetKeys(0));
    // uncompress reads this as the room available and overwrites it with the size produced, so it
    // is set again before the second call.
    recordLength = record.size();
    ASSERT_EQ(uncompress(record.data(), &recordLength, longOut.Data.data() + 8, longOut.Data.size() - 8),
              Z_OK);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 260), std::string(259, 'p') + '\0');

    // Written whole, such an entry cannot be found under its full path afterwards, so the
    // write is refused by its validation and nothing is replaced.
    TempFolder folder;
    // Validation looks for the full 300-byte path while the table holds only its first 259 bytes,
    // so the lookup fails before the finished file is put in place.
    const auto error = CaptureError([&] {
        PckWriter::RewriteNewArchive(folder / "l.pck", {{std::string(300, 'p'), {}}});
    });
    EXPECT_NE(std::string(error.what()).find("was not found after save."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder / "l.pck"));
}

TEST(PckWriter, ParallelWriteIsByteIdenticalToSerial) {
    TempFolder folder;
    std::vector<std::pair<std::string, Bytes>> entries;
    for (int i = 0; i < 40; ++i) {
        // Every third entry is noise and stays plain, the others are runs of one letter that
        // compress, and sizes differ: entry 0 is 2000 bytes of noise, entry 1 is 3007 times 'b'.
        // Threads therefore get uneven work, which must not change the order in the file.
        entries.push_back(
            {"e" + std::to_string(i), i % 3 == 0 ? Noise(2000 + i, i) : Bytes(3000 + 7 * i, 'a' + i % 20)});
    }
    PckWriteOptions serial;
    serial.Threads = 1;
    PckWriteOptions parallel;
    parallel.Threads = 4;
    PckWriter::RewriteNewArchive(folder / "s.pck", entries, 0, DefaultDescription, serial);
    PckWriter::RewriteNewArchive(folder / "p.pck", entries, 0, DefaultDescription, parallel);
    EXPECT_EQ(ReadFile(folder / "s.pck"), ReadFile(folder / "p.pck"));
}

TEST(PckWriter, MovedSwitchPointSplitsIntoPkx) {
    TempFolder folder;
    const auto pck = folder / "s.pck";
    const auto pkx = folder / "s.pkx";
    // Noise is stored plain, so stored sizes are known: 12 + 1000 + 988 ends exactly at 2000.
    const std::vector<std::pair<std::string, Bytes>> entries = {
        {"a", Noise(1000, 1)}, {"b", Noise(988, 2)}, {"c", Noise(1, 3)}, {"d", Bytes(4000, 'q')}};
    PckWriteOptions options;
    // Lowering the switch point lets a few kilobytes of content cause a split that would otherwise
    // need about two gigabytes.
    options.TempWriter.SwitchPoint = 2000;
    PckWriter::RewriteNewArchive(pck, entries, 0, DefaultDescription, options);

    // The main file is extended to its full length although its content ends near 2000, because
    // offsets from kLimit on must mean the .pkx.
    EXPECT_EQ(std::filesystem::file_size(pck), kLimit);
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_EQ(info.Entries[1].Offset, 1012u);   // ends exactly at the switch point: main file
    EXPECT_EQ(info.Entries[2].Offset, kLimit);  // one byte more: the .pkx
    EXPECT_EQ(info.Entries[3].Offset, kLimit + 1);
    // The index stays in the main file, directly behind "b", even though later entries went to the
    // .pkx.
    EXPECT_EQ(info.EntryTableOffset, 2000u);
    // The .pkx holds only entry data: one byte of "c", then the compressed "d".
    EXPECT_EQ(std::filesystem::file_size(pkx), 1 + info.Entries[3].CompressedSize);
    ExpectReadsBack(pck, entries);

    // Two trailer copies: after the index and at the very end of the main file.
    auto stream = PckArchiveReader::OpenPackageStream(pck);
    Bytes first(280), last(280);
    stream->Seek(info.IndexEnd, SeekOrigin::Begin);
    stream->ReadExactly(first);
    stream->Seek(kLimit - 280, SeekOrigin::Begin);
    stream->ReadExactly(last);
    EXPECT_EQ(first, last);

    // Rewriting it unsplit removes the old .pkx.
    PckWriter::RewriteNewArchive(pck, {{"only", ToBytes("x")}});
    EXPECT_FALSE(std::filesystem::exists(pkx));
    ExpectReadsBack(pck, {{"only", ToBytes("x")}});
    EXPECT_FALSE(HasTemporaries(folder.Path()));
}

TEST(PckWriter, CopiesStoredEntriesAndKeepsAesRecords) {
    TempFolder folder;
    // This key is for the new entries. The source entry was encrypted with a 16-byte key instead,
    // so "enc" cannot be checked by decrypting it with this one; its stored bytes are compared.
    const Bytes key(32, 9);
    const auto source = folder / "src.pck";
    FixtureArchive fixture;
    fixture.Flags = 0x40000000;
    fixture.AesKey = Bytes(16, 9);
    fixture.Entries.push_back({"enc", Bytes(3000, 'e')});
    fixture.Entries.back().Encrypt = true;
    fixture.Entries.push_back({"plain", Noise(300, 4)});
    WriteArchive(source, fixture);
    auto sourceInfo = PckArchiveReader::Open(source);

    // Copy both entries as stored and add one new encrypted entry.
    const auto target = folder / "dst.pck";
    // Each plan names either a source entry to copy as stored or new content to prepare; the other
    // of the two is left empty.
    std::vector<PckWriter::RewriteEntryPlan> plans = {
        {"enc", sourceInfo.Entries[0], nullptr},
        {"plain", sourceInfo.Entries[1], nullptr},
        {"new", std::nullopt, std::make_shared<const Bytes>(Bytes(2000, 'n'))},
        {"new-noise", std::nullopt, std::make_shared<const Bytes>(Noise(700, 7))},  // stored plain, encrypted
    };
    PckWriter::WriteArchive(target, &sourceInfo, plans, PckWriter::GetKeys(0), 0x20002, "d", true, key, {});
    const auto written = PckArchiveReader::Open(target);
    ASSERT_TRUE(written.IsAesEncrypted);
    EXPECT_EQ((*written.AesRecords)[0], (*sourceInfo.AesRecords)[0]);  // copied as it was
    // A copied plain entry stays unencrypted although the target archive is an encrypted one.
    EXPECT_EQ((*written.AesRecords)[1].Encrypted, 0);
    EXPECT_EQ((*written.AesRecords)[2].Encrypted, 1);
    EXPECT_EQ(PckArchiveReader::ReadStoredData(target, written, written.Entries[0]),
              PckArchiveReader::ReadStoredData(source, sourceInfo, sourceInfo.Entries[0]));
    auto withKey = written;
    withKey.ContentKey = key;
    EXPECT_EQ(PckArchiveReader::ReadContent(withKey, withKey.Entries[1]), Noise(300, 4));
    EXPECT_EQ(PckArchiveReader::ReadContent(withKey, withKey.Entries[2]), Bytes(2000, 'n'));
    EXPECT_EQ((*written.AesRecords)[3].Encrypted, 1);
    EXPECT_EQ(written.Entries[3].CompressedSize, 700u);
    // The stored size is still 700, so size alone would not show the encryption; the differing
    // bytes do.
    EXPECT_NE(PckArchiveReader::ReadStoredData(target, written, written.Entries[3]), Noise(700, 7));
    EXPECT_EQ(PckArchiveReader::ReadContent(withKey, withKey.Entries[3]), Noise(700, 7));
    // The source's own key is set only now, so the copy above was made without it.
    sourceInfo.ContentKey = Bytes(16, 9);
    EXPECT_EQ(PckArchiveReader::ReadContent(sourceInfo, sourceInfo.Entries[0]), Bytes(3000, 'e'));

    EXPECT_STREQ(CaptureError([&] {
                     PckWriter::WriteArchive(target, nullptr, {plans[2]}, PckWriter::GetKeys(0), 0x20002, "",
                                             true, std::nullopt, {});
                 }).what(),
                 "AES key is required for rewriting encrypted archives.");
    // This plan refers to a source entry, but no source archive is passed to read it from.
    EXPECT_STREQ(CaptureError([&] {
                     PckWriter::WriteArchive(target, nullptr, {plans[0]}, PckWriter::GetKeys(0), 0x20002, "",
                                             false, std::nullopt, {});
                 }).what(),
                 "Missing source entry data for 'enc'.");
    // A failure while entries are prepared on other threads reaches the caller, and the write
    // leaves nothing behind.
    PckWriteOptions parallel;
    parallel.Threads = 4;
    // Twenty entries give all four threads something to do. The 5-byte key has no valid AES
    // length, so preparing them fails.
    std::vector<PckWriter::RewriteEntryPlan> many(20, plans[2]);
    EXPECT_EQ(CaptureError([&] {
                  PckWriter::WriteArchive(folder / "bad.pck", nullptr, many, PckWriter::GetKeys(0), 0x20002,
                                          "", true, Bytes(5, 1), {}, parallel);
              }).Kind(),
              PckErrorKind::Cryptographic);
    EXPECT_FALSE(std::filesystem::exists(folder / "bad.pck"));
    EXPECT_FALSE(HasTemporaries(folder.Path()));
}

TEST(PckWriter, ValidationAfterSave) {
    TempFolder folder;
    const auto pck = folder / "v.pck";
    PckWriter::RewriteNewArchive(pck, {{"Data\\A.txt", ToBytes("abc")}});
    const auto content = [](std::string_view text) { return std::make_shared<const Bytes>(ToBytes(text)); };
    using E = PckWriter::ValidationExpectation;
    // Paths are compared without regard to case.
    PckWriter::ValidateAfterSave(pck, 1, {E{"data\\a.TXT", content("abc"), true}, E{"other", nullptr, false}},
                                 std::nullopt);

    const std::vector<std::pair<std::vector<E>, std::string>> failures = {
        {{E{"missing", nullptr, true}}, "file 'missing' was not found after save."},
        {{E{"data\\a.txt", content("abd"), true}}, "file 'data\\a.txt' content mismatch after save."},
        {{E{"DATA\\A.TXT", nullptr, false}}, "file 'DATA\\A.TXT' should be absent."},
    };
    for (const auto& [expectations, what] : failures) {
        EXPECT_EQ(std::string(CaptureError([&] {
                                  // The entry count is the right one here, so only the expectation
                                  // under test can fail.
                                  PckWriter::ValidateAfterSave(pck, 1, expectations, std::nullopt);
                              }).what()),
                  "Validation failed for '" + pck.string() + "': " + what);
    }
    // Content that only begins with the expected bytes is a mismatch, also when compressed.
    const auto longer = folder / "longer.pck";
    const Bytes expected(4000, 'a');
    Bytes stored = expected;
    // Stored are 4000 times 'a' and then 2000 times 'b'. A comparison that stopped after the
    // expected 4000 bytes would wrongly accept this.
    stored.resize(6000, 'b');
    PckWriter::RewriteNewArchive(longer, {{"long", stored}});
    EXPECT_EQ(std::string(CaptureError([&] {
                              PckWriter::ValidateAfterSave(
                                  longer, 1, {E{"long", std::make_shared<const Bytes>(expected), true}},
                                  std::nullopt);
                          }).what()),
              "Validation failed for '" + longer.string() + "': file 'long' content mismatch after save.");
    EXPECT_EQ(
        std::string(CaptureError([&] { PckWriter::ValidateAfterSave(pck, 2, {}, std::nullopt); }).what()),
        "Validation failed for '" + pck.string() + "': expected 2 entries, got 1/1.");

    // A failed validation during a write leaves the live archive as it was and no temporaries.
    const Bytes before = ReadFile(pck);
    // The plan writes "x" while the expectation asks for "y", so the archive is written completely
    // and fails only at validation.
    auto plans = std::vector<PckWriter::RewriteEntryPlan>{{"x", std::nullopt, content("1")}};
    const auto error = CaptureError([&] {
        PckWriter::WriteArchive(pck, nullptr, plans, PckWriter::GetKeys(0), 0x20002, "", false, std::nullopt,
                                {E{"y", nullptr, true}});
    });
    // Validation runs on the temporary file, before the live one is replaced, so the message names
    // that file. Its name has a part the test cannot know, hence the search for the end only.
    EXPECT_TRUE(std::string(error.what()).find(".tmp.pck': file 'y' was not found after save.") !=
                std::string::npos)
        << error.what();
    EXPECT_EQ(ReadFile(pck), before);
    EXPECT_FALSE(HasTemporaries(folder.Path()));
}

TEST(PckWriter, AlgorithmIds) {
    TempFolder folder;
    const auto pck = folder / "k.pck";
    PckWriter::RewriteNewArchive(pck, {{"a", ToBytes("abc")}}, 111);
    EXPECT_EQ(PckWriter::DetectAlgorithmId(pck), 111);
    EXPECT_EQ(PckArchiveReader::Open(pck).AlgorithmId, 111);
    auto headless = ReadFile(pck);
    // With the first eight bytes overwritten the head gives no hint, so the id has to be found
    // from the rest of the file.
    std::fill_n(headless.begin(), 8, std::uint8_t{0x5A});  // no guard; the size word is not one
    WriteFile(folder / "headless.pck", headless);
    EXPECT_EQ(PckWriter::DetectAlgorithmId(folder / "headless.pck"), 111);
    EXPECT_EQ(PckWriter::GetKeys(111), (PckKeys{0xAB12908F, 0xB3231902, 0x9B74177F, 0x45251895}));
    // Ids without supported keys must raise an error; falling back to other keys would give a file
    // masked with the wrong words.
    for (const int id : {11, 101, 112, 121, 131, 161, 5}) {
        EXPECT_EQ(CaptureError([&] { PckWriter::GetKeys(id); }).Kind(), PckErrorKind::NotSupported) << id;
    }
    EXPECT_EQ(PckWriter::Adler32(ToBytes("Wikipedia")), 0x11E60398u);
    // The standard CRC-32, as zlib computes it, for nothing, the check string and a long buffer.
    EXPECT_EQ(Crc32({}), 0u);
    EXPECT_EQ(Crc32(ToBytes("123456789")), 0xCBF43926u);
    // 3 << 20 is 3145728 bytes. They come from a formula, so each run checks the same data, and
    // zlib's own crc32 supplies the expected value.
    Bytes noise(3 << 20);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    EXPECT_EQ(Crc32(noise), crc32(0, noise.data(), static_cast<uInt>(noise.size())));
}

TEST(PckText, GbkAndCaseFolding) {
    EXPECT_EQ(Utf8ToGbk("\xE4\xB8\xAD\xE6\x96\x87"), "\xD6\xD0\xCE\xC4");
    // D6 D0 is a valid GBK pair, while FF cannot start a character and must come back as U+FFFD,
    // EF BF BD in UTF-8.
    const std::string gbk = "\xD6\xD0\xFF";
    EXPECT_EQ(GbkToUtf8(std::span(reinterpret_cast<const std::uint8_t*>(gbk.data()), gbk.size())),
              "\xE4\xB8\xAD\xEF\xBF\xBD");
    // The four UTF-8 bytes are one character, so they become a single question mark.
    EXPECT_EQ(Utf8ToGbk("a\xF0\x9F\x98\x80"), "a?");                                            // not in GBK
    EXPECT_TRUE(EqualsIgnoreCase("Data\\\xD0\xB0\xD0\xB1.txt", "DATA\\\xD0\x90\xD0\x91.TXT"));  // Cyrillic
    EXPECT_FALSE(EqualsIgnoreCase("a", "b"));
}

TEST(PckMultipartTempWriter, NamesAndDefaultSwitchPoint) {
    TempFolder folder;
    PckMultipartTempWriter writer(folder / "models.pck", 30000);
    const std::string name = writer.TempMainPath().filename().string();
    EXPECT_EQ(writer.TempMainPath().parent_path(), folder.Path());
    // For "models.pck" this is 7 + 32 + 8 = 47 characters, the middle 32 being lower-case hex
    // digits.
    ASSERT_EQ(name.size(), std::string("models.").size() + 32 + std::string(".tmp.pck").size());
    EXPECT_TRUE(name.starts_with("models.") && name.ends_with(".tmp.pck")) << name;
    EXPECT_EQ(name.substr(7, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    // Both temporary files share one stem: dropping the last 4 characters, ".pck", and adding
    // ".pkx" gives the second name.
    EXPECT_EQ(writer.TempPkxPath().filename().string(), name.substr(0, name.size() - 4) + ".pkx");
    EXPECT_EQ(writer.PkxPath(), folder / "models.pkx");
    // The room kept free below the limit is 4920560 bytes for 30000, but for 10 and for 25571
    // alike it is 0x400000, or 4194304, which acts as a lower bound.
    EXPECT_EQ(writer.SwitchPoint(), kLimit - 4920560);
    EXPECT_EQ(PckMultipartTempWriter::DefaultSwitchPoint(10), kLimit - 0x400000);
    EXPECT_EQ(PckMultipartTempWriter::DefaultSwitchPoint(25571), kLimit - 0x400000);
    // Constructing the writer only settles names and the switch point. Until its streams are set
    // up, writing data and asking for records are both refused, each with its own message.
    EXPECT_STREQ(CaptureError([&] { writer.WriteData(Bytes{1}); }).what(), "PCK stream is not initialized.");
    EXPECT_STREQ(CaptureError([&] { writer.Records(); }).what(), "Writer is not initialized.");
}
