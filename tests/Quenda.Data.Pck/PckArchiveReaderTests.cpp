// Archives made by the independent fixture writer, opened and read by the library.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "fixtures/PckFixtures.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;

namespace {

// The longest main file of a split archive, 0x7FFFFF00 bytes, which is 256 bytes short of 2 GiB.
// Offsets run on across the parts, so offset kLimit is the first byte of the .pkx.
constexpr std::uint32_t kLimit = 0x7FFFFF00;
// A hex escape in a C++ literal runs on for as long as hex digits follow. The dot after \xC4 ends
// it here; a name continuing with a letter from a to f would be swallowed into the escape.
const std::string kGbkPath = "data\\\xD6\xD0\xCE\xC4.txt";  // "中文" in GBK
const std::string kUtf8Path = "data\\\xE4\xB8\xAD\xE6\x96\x87.txt";

// The tests below pick these entries by index, so their order matters: 0 shrinks when compressed
// and has a GBK name, 1 is noise that does not shrink and stays stored as it is, and 2 is a single
// byte.
FixtureArchive ThreeEntries() {
    FixtureArchive archive;
    archive.Entries.push_back({kGbkPath, Bytes(5000, 'a')});
    archive.Entries.push_back({"noise.bin", Noise(3000, 1)});
    archive.Entries.push_back({"one", ToBytes("x")});
    return archive;
}

}  // namespace

TEST(PckArchiveReader, OpensListsAndReadsEntries) {
    TempFolder folder;
    const auto pck = folder / "models.pck";
    WriteArchive(pck, ThreeEntries());

    const auto info = PckArchiveReader::Open(pck);
    EXPECT_EQ(info.Description, "Tarnesk File Package.");
    EXPECT_EQ(info.Version, 0x20002u);
    EXPECT_EQ(info.AlgorithmId, 0);
    EXPECT_FALSE(info.IsAesEncrypted);
    // With no overflow part the package is just the main file; the split test below checks the sum
    // over two parts.
    EXPECT_EQ(info.PackageLength, std::filesystem::file_size(pck));
    ASSERT_EQ(info.Entries.size(), 3u);
    // The fixture writes the four GBK bytes D6 D0 CE C4, and the reader hands back the six UTF-8
    // bytes E4 B8 AD E6 96 87 for the same two characters.
    EXPECT_EQ(info.Entries[0].Path, kUtf8Path);
    EXPECT_TRUE(info.Entries[0].IsCompressed());
    EXPECT_FALSE(info.Entries[1].IsCompressed());
    EXPECT_EQ(info.Entries[2].Index, 2);
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[0]), Bytes(5000, 'a'));
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[1]), Noise(3000, 1));
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[2]), ToBytes("x"));
}

TEST(PckArchiveReader, KeyTableSelectsOrRefusesIds) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    auto archive = ThreeEntries();
    // Id 111 has guards and keys of its own: its guards do not follow the sum used for id 11
    // below, so the reader cannot get them by arithmetic from the id.
    archive.Guard0 = 0xAB12908F;
    archive.Guard1 = 0xB3231902;
    archive.Key1 = 0x9B74177F;
    archive.Key2 = 0x45251895;
    archive.CompressRecords = false;
    WriteArchive(pck, archive);
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_EQ(info.AlgorithmId, 111);
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[1]), Noise(3000, 1));

    // Id 11 is recognised by its guards, but its keys are not known: refused as unknown keys.
    archive.Guard0 = 0xFDFDFEEEu + 11u * 0x72341F2u;
    // The sums are taken modulo 2^32. For id 11 the Guard0 sum wraps round to 0x4C81D454, while
    // the Guard1 sum still fits as 0xFC9401E0; both values appear in the message.
    archive.Guard1 = 0xF00DBEEFu + 11u * 0x1237A73u;
    WriteArchive(pck, archive);
    auto error = CaptureError([&] { PckArchiveReader::Open(pck); });
    EXPECT_EQ(error.Kind(), PckErrorKind::InvalidData);
    EXPECT_EQ(std::string(error.what()),
              "Unsupported PCK format: unknown encryption keys (Guard0=0x4C81D454, Guard1=0xFC9401E0, "
              "AlgID=11). This "
              "archive may use a modified client with custom XOR keys.");

    // Guard1 is still the one for id 11, so the pair now matches no id. The message then prints
    // AlgID=0, which here means that nothing was recognised, not that id 0 was found.
    archive.Guard0 = 0x12345678;
    WriteArchive(pck, archive);
    error = CaptureError([&] { PckArchiveReader::Open(pck); });
    EXPECT_EQ(std::string(error.what()),
              "Unsupported PCK format: unknown encryption keys (Guard0=0x12345678, Guard1=0xFC9401E0, "
              "AlgID=0). This "
              "archive may use a modified client with custom XOR keys.");
}

TEST(PckArchiveReader, FlagsWordRules) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    auto archive = ThreeEntries();

    archive.Flags = 0x80000001;  // low bits set: the word does not count
    WriteArchive(pck, archive);
    EXPECT_FALSE(PckArchiveReader::Open(pck).IsAesEncrypted);

    // The same top bit as above, now with the low bits clear, so the word counts. Without
    // 0x40000000 beside it, it marks the legacy encryption, and the refusal comes from Open,
    // before an entry is read.
    archive.Flags = 0x80000000;
    WriteArchive(pck, archive);
    const auto error = CaptureError([&] { PckArchiveReader::Open(pck); });
    EXPECT_EQ(error.Kind(), PckErrorKind::NotSupported);
    EXPECT_STREQ(error.what(), "Legacy XOR-encrypted PCK archives are not supported.");

    // Both high bits are set, 0x80000000 and 0x40000000. The AES bit decides, so the archive opens
    // instead of being refused as legacy.
    archive.Flags = 0xC0000000;
    archive.AesKey = Bytes(16, 7);
    WriteArchive(pck, archive);
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_TRUE(info.IsAesEncrypted);
    ASSERT_TRUE(info.AesRecords.has_value());
    // There is one AES record per entry, although this test marks no entry as encrypted.
    EXPECT_EQ(info.AesRecords->size(), 3u);
}

TEST(PckArchiveReader, AesEntriesDecryptWithTheProvidersKey) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    auto archive = ThreeEntries();
    archive.Flags = 0x40000000;
    archive.AesKey = Bytes(16, 7);
    // Entries 0 and 1 cover encryption with and without compression. Entry 2 stays plain inside an
    // encrypted archive, which is why it can still be read below without a key.
    archive.Entries[0].Encrypt = true;
    archive.Entries[1].Encrypt = true;
    WriteArchive(pck, archive);

    std::filesystem::path asked;
    // Open hands the provider the path of the archive, so one provider can serve several archives
    // with different keys. The key it returns is kept in the returned info, where ReadContent
    // finds it.
    const auto withKey = PckArchiveReader::Open(pck, [&](const std::filesystem::path& path) {
        asked = path;
        return std::optional<Bytes>(Bytes(16, 7));
    });
    EXPECT_EQ(asked, pck);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(PckArchiveReader::ReadContent(withKey, withKey.Entries[i]), archive.Entries[i].Content)
            << i;
    }

    // Without a key the entries list and read as their stored bytes, decoded as far as possible.
    const auto withoutKey = PckArchiveReader::Open(pck);
    EXPECT_FALSE(withoutKey.ContentKey.has_value());
    // The size is the one thing to check here. The undecrypted bytes mean nothing, and the
    // compressed form of 5000 equal bytes is far shorter than 5000, yet the result still has the
    // declared size.
    EXPECT_EQ(PckArchiveReader::ReadContent(withoutKey, withoutKey.Entries[0]).size(), 5000u);
    EXPECT_EQ(PckArchiveReader::ReadContent(withoutKey, withoutKey.Entries[2]), ToBytes("x"));

    // A changed copy of the info is enough to switch keys, since ReadContent takes the key from
    // the info it is given. A wrong key is reported as an error; a missing one, as above, is not.
    auto wrongKey = withoutKey;
    wrongKey.ContentKey = Bytes(16, 8);
    EXPECT_EQ(CaptureError([&] { PckArchiveReader::ReadContent(wrongKey, wrongKey.Entries[1]); }).Kind(),
              PckErrorKind::Cryptographic);
}

TEST(PckArchiveReader, MainFileWithoutHeadGuardUsesItsLength) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    auto archive = ThreeEntries();
    archive.HeadGuard = false;
    WriteArchive(pck, archive);
    auto bytes = ReadFile(pck);
    // Were the zeroed field used, the trailer would be looked for at 0 - 280 = -280 and the open
    // would fail. Success shows that the length of the file was used instead.
    bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0;  // the size field is not trusted without the guard
    WriteFile(pck, bytes);
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_EQ(info.Entries.size(), 3u);
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[2]), ToBytes("x"));
}

TEST(PckArchiveReader, SplitArchiveReadsAcrossMainFileAndOverflowParts) {
    TempFolder folder;
    const auto pck = folder / "split.pck";
    const auto pkx = folder / "split.pkx";
    FixtureArchive archive;
    // The fixture fills the main file as if it ended at 2000 bytes: the first 1500 fit, another
    // 1000 would pass the mark. The file is nevertheless kLimit bytes long, as asserted below, so
    // don't load it whole with ReadFile.
    archive.SplitAt = 2000;
    archive.Entries.push_back({"first", Noise(1500, 2)});
    archive.Entries.push_back({"second", Noise(1000, 3)});  // does not fit: starts the .pkx
    archive.Entries.push_back({"third", Bytes(4000, 'z')});
    // This entry brings no content and just points at bytes already there: 16 before the limit and
    // 16 after it. Its two sizes are equal, so it is read without inflating.
    archive.Entries.push_back({"span", {}, false, kLimit - 16, 32, 32});
    const auto offsets = WriteArchive(pck, archive);
    ASSERT_EQ(offsets[1], kLimit);
    ASSERT_EQ(std::filesystem::file_size(pck), kLimit);

    const auto info = PckArchiveReader::Open(pck);
    ASSERT_EQ(info.Entries.size(), 4u);
    EXPECT_EQ(info.PackageLength, kLimit + std::filesystem::file_size(pkx));
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[0]), Noise(1500, 2));
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[1]), Noise(1000, 3));
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[2]), Bytes(4000, 'z'));

    // An entry crossing the limit: its head is the end of the main file, its rest the .pkx start.
    Bytes span(32);
    {
        // The expected bytes come through the joined stream, which makes the seek to kLimit - 16
        // cheap. The inner block closes the stream before the parts are rewritten and deleted
        // further down.
        auto main = PckArchiveReader::OpenPackageStream(pck);
        main->Seek(kLimit - 16, SeekOrigin::Begin);
        main->ReadExactly(span);
    }
    const Bytes pkxBytes = ReadFile(pkx);
    EXPECT_TRUE(std::equal(pkxBytes.begin(), pkxBytes.begin() + 16, span.begin() + 16));
    EXPECT_EQ(PckArchiveReader::ReadStoredData(pck, info, info.Entries[3]), span);
    // The bulk reader is a second way to the same bytes, with its own handling of the limit, so
    // the spanning entry and one lying wholly in the .pkx are checked through it as well.
    PckStoredDataReader bulk(pck);
    EXPECT_EQ(bulk.ReadStoredData(info.Entries[3]), span);
    EXPECT_EQ(bulk.ReadStoredData(info.Entries[1]), Noise(1000, 3));

    // A third part: the trailer moved to the end of name.pkx1, found through the concatenation.
    Bytes trailer(280);
    {
        auto main = PckArchiveReader::OpenPackageStream(pck);
        main->Seek(kLimit - 280, SeekOrigin::Begin);
        main->ReadExactly(trailer);
    }
    Bytes pkx1 = trailer;
    // The 100 zero bytes go in front, so the trailer starts at byte 100 of a 380-byte part and
    // ends exactly where the whole package ends. The reader counts 280 back from there.
    pkx1.insert(pkx1.begin(), 100, std::uint8_t{0});
    WriteFile(folder / "split.pkx1", pkx1);
    {
        // The sum is above 0x7FFFFFFF but still fits in 32 bits, so this also checks that the size
        // field is read as unsigned.
        const auto size = static_cast<std::uint32_t>(kLimit + pkxBytes.size() + pkx1.size());
        // Opening for both reading and writing keeps the contents. With the out flag alone the
        // stream would cut the main file to nothing.
        std::fstream out(pck, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(4);
        const char field[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                               static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
        out.write(field, 4);
    }
    EXPECT_EQ(PckArchiveReader::ListPackageParts(pck).size(), 3u);
    const auto three = PckArchiveReader::Open(pck);
    EXPECT_EQ(three.Entries.size(), 4u);
    EXPECT_EQ(PckArchiveReader::ReadContent(three, three.Entries[2]), Bytes(4000, 'z'));
    std::filesystem::remove(folder / "split.pkx1");

    // Without the .pkx: the main file still opens; entries beyond the limit cannot be read.
    std::filesystem::remove(pkx);
    // The info was read while the .pkx was still there, so the entry is known and the failure
    // comes from reading its data.
    auto error = CaptureError([&] { PckArchiveReader::ReadStoredData(pck, info, info.Entries[1]); });
    EXPECT_EQ(error.Kind(), PckErrorKind::FileNotFound);
    EXPECT_EQ(std::string(error.what()), "Overflow file not found: " + pkx.string());
    // Half of this entry lies in the main file, but a missing second half fails the whole read; no
    // partial result comes back.
    EXPECT_EQ(CaptureError([&] { PckArchiveReader::ReadStoredData(pck, info, info.Entries[3]); }).Kind(),
              PckErrorKind::FileNotFound);
    // Constructing the bulk reader without the .pkx succeeds. The missing part is reported at the
    // first entry that needs it, with a different text for an entry beyond the limit and for one
    // crossing it.
    PckStoredDataReader withoutPkx(pck);
    EXPECT_STREQ(CaptureError([&] { withoutPkx.ReadStoredData(info.Entries[1]); }).what(),
                 "PKX overflow file not found for split archive.");
    EXPECT_STREQ(CaptureError([&] { withoutPkx.ReadStoredData(info.Entries[3]); }).what(),
                 "PKX overflow file not found for spanning entry.");
}

TEST(PckArchiveReader, SixtyFourBitVariantIsReadOnly) {
    TempFolder folder;
    const auto pck = folder / "wide.pck";
    WriteArchive64(pck, {{kGbkPath, ToBytes("hello")}, {"b", Noise(100, 4)}});
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_TRUE(info.Is64BitOffsets);
    EXPECT_EQ(info.Version, 0x20003u);
    EXPECT_EQ(info.Description, "sixty-four");
    ASSERT_EQ(info.Entries.size(), 2u);
    EXPECT_EQ(info.Entries[0].Path, kUtf8Path);
    // The bytes of the name as stored are kept beside the decoded Path, so the GBK form is not
    // lost.
    EXPECT_EQ(*info.Entries[0].RawName, ToBytes(kGbkPath));
    EXPECT_EQ((*info.Entries[0].Extra)[0], 0xDD);
    EXPECT_EQ((*info.Entries[0].Extra)[4], 0x88);
    EXPECT_EQ(info.Entries[0].Offset64, 12u);
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[0]), ToBytes("hello"));
    EXPECT_EQ(PckArchiveReader::ReadContent(info, info.Entries[1]), Noise(100, 4));

    // Reading and writing are refused separately: Open and ReadContent accept this format, and
    // EnsureWritable is the check a caller makes before changing an archive.
    const auto error = CaptureError([&] { PckArchiveReader::EnsureWritable(info); });
    EXPECT_EQ(error.Kind(), PckErrorKind::NotSupported);
    EXPECT_EQ(std::string(error.what()),
              "PCK format 0x20003 (64-bit offsets) is read-only: '" + pck.string() + "' cannot be modified.");

    // For this format the AES flag is refused at Open, while the ordinary format opens with it
    // even when no key is known.
    WriteArchive64(pck, {{"a", ToBytes("x")}}, 0x40000000);
    EXPECT_EQ(OpenError(pck), "Encrypted PCK archives in format 0x20003 are not supported.");
}

TEST(PckArchiveReader, SixtyFourBitOffsetsUseTheSignWidenedKey) {
    // Key 1 of id 0 is 0xB6722055; its top bit is set, so the upper half is all ones.
    EXPECT_EQ(0xFFFFFFFFA8937472ull ^ WidenKey1(0xB6722055), 0x1EE15427ull);
    // Going the other way, the small offset 0x10 is stored with an upper half of all ones.
    // Widening the key with zeros would turn it into a huge offset on reading.
    EXPECT_EQ(0x10ull ^ WidenKey1(0xB6722055), 0xFFFFFFFFB6722045ull);
    // The top bit of 0x45251895 is clear, so widening leaves the upper half zero.
    EXPECT_EQ(WidenKey1(0x45251895), 0x45251895ull);
}

TEST(PckArchiveReader, PathsAndSplitStream) {
    EXPECT_EQ(PckPathUtils::Normalize("/data/a.txt"), "data\\a.txt");
    EXPECT_EQ(PckPathUtils::Normalize("\\\\x/y"), "x\\y");
    // The extension is matched in either letter case, and both it and the suffix come out in lower
    // case. The .new and .old suffixes stay behind the replaced extension.
    EXPECT_EQ(PckPathUtils::GetPkxPath("x.PCK.NEW"), "x.pkx.new");
    EXPECT_EQ(PckPathUtils::GetPkxPath("d/x.pck.old"), "d/x.pkx.old");
    EXPECT_EQ(PckPathUtils::GetPkxPath("d/models.pck"), "d/models.pkx");

    TempFolder folder;
    // Neither file is an archive: the stream joins the parts by name and does not look at their
    // content.
    WriteFile(folder / "a.pck", ToBytes("abc"));
    WriteFile(folder / "a.pkx", ToBytes("de"));
    auto stream = PckArchiveReader::OpenPackageStream(folder / "a.pck");
    EXPECT_EQ(stream->Length(), 5);
    // Reading three bytes from position 2 takes "c" from the .pck and "de" from the .pkx, so
    // ReadExactly has to carry on over the join.
    stream->Seek(2, SeekOrigin::Begin);
    Bytes three(3);
    stream->ReadExactly(three);
    EXPECT_EQ(three, ToBytes("cde"));
    // Seeking to 5 + 10 = 15 is allowed. Reading there returns 0 bytes, as at the end of the
    // stream, and does not throw.
    stream->Seek(10, SeekOrigin::End);
    Bytes one(1);
    EXPECT_EQ(stream->Read(one), 0u);
    EXPECT_EQ(CaptureError([&] { stream->Seek(0, static_cast<SeekOrigin>(7)); }).Kind(),
              PckErrorKind::ArgumentOutOfRange);
}
