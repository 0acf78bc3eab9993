/*
 * Tests how the files of a launcher build are put together from stored chunks. The tests follow
 * the path of the data: SliceOf cuts a part out of a chunk, DecompressChunk turns stored bytes
 * into content, and AssembleLauncherFiles uses a manifest and a chunk map to write whole files
 * into a folder. Test chunks carry both forms, so Stored goes in and Content is what the result is
 * compared with. Bad input ends in one of two exceptions: DamagedDataError when the finished file
 * differs from the manifest, InvalidDataError when the input itself cannot be used.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherFileAssembly.h"

#include <gtest/gtest.h>

#include <climits>

#include "LauncherUpdateTestSupport.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace LauncherFileAssembly;

// Keys the stored bytes by hash, since that is how a manifest part names its chunk. Chunks with
// equal hashes share one entry.
ChunkMap MapOf(const std::vector<StoredChunk>& chunks) {
    ChunkMap map;
    for (const auto& chunk : chunks) {
        map[chunk.Hash()] = AsBytes(chunk.Stored);
    }
    return map;
}

TEST(LauncherFileAssemblyTest, SlicesOnlyWithinTheChunkComputedIn64Bits) {
    const std::vector<std::uint8_t> content(100, 7);
    struct Case {
        std::int64_t Offset, Size;
        bool Fits;
    };
    // A slice fits when offset and size are not negative and their sum is at most 100, so an empty
    // slice at 100 is allowed and one at 101 is not. INT32_MAX twice would wrap to -2 in 32 bits,
    // and 1 + INT64_MAX overflows even 64 bits, so a plain addition could let either through.
    for (const auto& c : std::vector<Case>{{0, 100, true},
                                           {100, 0, true},
                                           {40, 60, true},
                                           {40, 61, false},
                                           {-1, 10, false},
                                           {10, -1, false},
                                           {101, 0, false},
                                           {INT32_MAX, INT32_MAX, false},
                                           {1, INT64_MAX, false}}) {
        if (c.Fits) {
            EXPECT_EQ(SliceOf(content, c.Offset, c.Size).size(), static_cast<std::size_t>(c.Size));
        } else {
            // Caught by hand instead of with EXPECT_THROW, because the message with its numbers is
            // checked too.
            try {
                SliceOf(content, c.Offset, c.Size);
                ADD_FAILURE() << c.Offset << "+" << c.Size;
            } catch (const InvalidDataError& failure) {
                EXPECT_EQ(std::string(failure.what()),
                          "Chunk part out of bounds: offset=" + std::to_string(c.Offset) +
                              ", size=" + std::to_string(c.Size) + ", available=100");
            }
        }
    }
}

TEST(LauncherFileAssemblyTest, DecompressesZlibTakesRawAsStoredAndStopsAtTheDeclaredSize) {
    const std::string content = PatternContent(300'000);
    // The second argument is an upper limit, not an exact size: 300,000 bytes come out under a
    // limit of 1,048,576.
    EXPECT_EQ(DecompressChunk(AsBytes(Deflate(content)), 1 << 20), AsBytes(content));
    // Output beyond the declared size is never produced, however far the stream would inflate.
    const std::string bomb(8 << 20, '\0');
    // The stream holds 8 MiB of zeros, yet the output ends at 1,000 bytes.
    EXPECT_EQ(DecompressChunk(AsBytes(Deflate(bomb)), 1000).size(), 1000u);
    // Content stored as it is (not a zlib stream, whatever its first byte).
    EXPECT_EQ(DecompressChunk(AsBytes("plain text"), 1000), AsBytes("plain text"));
    // The letter x is 0x78, the usual first byte of a zlib stream, but a single byte is too short
    // for the two-byte header.
    EXPECT_EQ(DecompressChunk(AsBytes("x"), 1000), AsBytes("x"));
    // The content of the declared size is taken before the stream's checksum, missing or wrong.
    const std::string whole = Deflate(content);
    // A zlib stream ends with a four-byte checksum. One variant lacks those bytes, the other has
    // its last byte altered; since the declared size equals the content's, the output is full
    // before the checksum matters.
    std::string wrongChecksum = whole;
    wrongChecksum.back() ^= 0x55;
    for (const std::string& stored : {whole.substr(0, whole.size() - 4), wrongChecksum}) {
        EXPECT_EQ(DecompressChunk(AsBytes(stored), content.size()), AsBytes(content));
    }

    LogRecorder warnings(LogLevel::Warning);
    // Unlike the streams above, this one loses real data: half is cut off and a byte of the rest
    // is changed, so the declared size cannot be reached.
    std::string damaged = Deflate(content);
    damaged.resize(damaged.size() / 2);
    damaged[40] ^= 0x55;
    EXPECT_THROW(DecompressChunk(AsBytes(damaged), 1 << 20), InvalidDataError);
    // Only the start of the message is given, which leaves zlib's reason for this damage open.
    EXPECT_EQ(warnings.Count(LogLevel::Warning, "Chunk decompression failed for zlib data (" +
                                                    std::to_string(damaged.size()) + " bytes): "),
              1);
    // A zlib header that does not check out: zlib's own reason.
    EXPECT_THROW(DecompressChunk(AsBytes(std::string("\x78\x00\x01\x02", 4)), 1000), InvalidDataError);
    EXPECT_EQ(warnings.Count(LogLevel::Warning,
                             "Chunk decompression failed for zlib data (4 bytes): incorrect header check"),
              1);
}

TEST(LauncherFileAssemblyTest, WritesEveryFileFromItsPartsInTheirOrder) {
    TempDirectory folder;
    const auto zlib = ZlibChunk(PatternContent(70'000, 3));
    const auto raw = RawChunk(PatternContent(5'000, 4));
    const std::vector<StoredChunk> chunks{zlib, raw};
    // The second file takes its parts in the opposite order to the chunk list, so only the order
    // of the parts can give the right bytes. Its raw part ends exactly at the chunk's 5,000 bytes.
    // A file without parts must still be created, empty.
    const auto manifest = ManifestOf(
        chunks, {FileOf("tarnesk.exe", {PartOf(zlib, 0, 70'000), PartOf(raw, 10, 4'000)}, chunks),
                 FileOf("docs/deep/notes.txt", {PartOf(raw, 4'000, 1'000), PartOf(zlib, 5, 20)}, chunks),
                 FileOf("empty.dat", {}, chunks)});
    AssembleLauncherFiles(manifest, MapOf(chunks), folder.Path(), {});
    EXPECT_EQ(Platform::ReadFile(folder.Path() / "tarnesk.exe", 1 << 20),
              zlib.Content + raw.Content.substr(10, 4'000));
    EXPECT_EQ(Platform::ReadFile(folder.Path() / "docs/deep/notes.txt", 1 << 20),
              raw.Content.substr(4'000) + zlib.Content.substr(5, 20));
    EXPECT_EQ(fs::file_size(folder.Path() / "empty.dat"), 0u);
    // The build's programs can run where they are staged; other files are plain data.
    const fs::perms data =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // In octal, data is 0644 and program is 0755.
    const fs::perms program = data | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    EXPECT_EQ(fs::status(folder.Path() / "tarnesk.exe").permissions(), program);
    EXPECT_EQ(fs::status(folder.Path() / "docs/deep/notes.txt").permissions(), data);
    // The exact list also proves that no temporary file stays behind.
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"docs", "empty.dat", "tarnesk.exe"}));
}

TEST(LauncherFileAssemblyTest, RefusesFilesThatDoNotMatchTheManifestAndPathsOutsideTheFolder) {
    TempDirectory folder;
    // One level below the temporary folder, so that "../outside.exe" would land where the test can
    // look for it.
    const fs::path staging = folder.Path() / ".update";
    const auto chunk = ZlibChunk(PatternContent(10'000, 5));
    const std::vector<StoredChunk> chunks{chunk};
    const FileEntry good = FileOf("tarnesk.exe", {PartOf(chunk, 0, 10'000)}, chunks);

    struct Case {
        const char* Name;
        std::function<void(FileEntry&)> Change;
        bool Damaged;  // else refused as invalid data
    };
    // Each case changes one field of an entry that is otherwise right. Sizes one byte off either
    // way count as damage, as does a different hash. An entry with no hash is refused instead of
    // being written unchecked, and a part of 10,001 bytes exceeds its 10,000-byte chunk.
    const std::vector<Case> cases = {
        {"hash differs", [](FileEntry& f) { f.hash = std::string(64, 'a'); }, true},
        {"shorter than declared", [](FileEntry& f) { f.size += 1; }, true},
        {"longer than declared", [](FileEntry& f) { f.size -= 1; }, true},
        {"no hash", [](FileEntry& f) { f.hash = std::nullopt; }, false},
        {"climbs out", [](FileEntry& f) { f.path = "../outside.exe"; }, false},
        {"absolute", [&](FileEntry& f) { f.path = (folder.Path() / "outside.exe").string(); }, false},
        {"missing chunk", [](FileEntry& f) { (*f.chunkParts)[0].chunkHash = std::string(64, 'b'); }, false},
        {"part beyond the chunk", [](FileEntry& f) { (*f.chunkParts)[0].size = 10'001; }, false},
    };
    for (const auto& c : cases) {
        FileEntry file = good;
        c.Change(file);
        try {
            // The cases share the staging folder, and it may not exist at all when an entry is
            // refused early, which is why the check below accepts both a missing and an empty
            // folder.
            AssembleLauncherFiles(ManifestOf(chunks, {file}), MapOf(chunks), staging, {});
            ADD_FAILURE() << c.Name;
        } catch (const DamagedDataError& failure) {
            EXPECT_TRUE(c.Damaged) << c.Name;
            EXPECT_NE(std::string(failure.what()).find("does not match the release manifest"),
                      std::string::npos);
        } catch (const InvalidDataError&) {
            EXPECT_FALSE(c.Damaged) << c.Name;
        }
        EXPECT_FALSE(fs::exists(folder.Path() / "outside.exe")) << c.Name;
        // A file that failed leaves nothing under its name nor beside it.
        EXPECT_TRUE(!fs::exists(staging) || FileNames(staging).empty()) << c.Name;
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
