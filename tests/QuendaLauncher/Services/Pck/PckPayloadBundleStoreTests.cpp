/*
 * Checks the life of a payload bundle: whether to fetch it, downloading and verifying it, indexing
 * its entries, reading them by key, and disposing of it. The tests write small real zip files to a
 * temporary folder, and a fake download function copies them to where the store asks. Size and
 * digest are taken from the finished zip, so a test chooses which check fails by changing the zip
 * or its description, before or after that step. A bundle that fails while being opened gives a
 * null store and one warning, whereas a bad entry costs only that read. Cancellation is thrown to
 * the caller.
 */
#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/TempDirectory.h"
#include "tests/fixtures/ZipWriter.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Testing::LogRecorder;
using Testing::ReadText;
using testing::StartsWith;
using Testing::TempDirectory;
using Testing::WriteText;
using Testing::WriteZip;
using Testing::ZipEntry;

using Payload = std::vector<std::uint8_t>;
constexpr std::int64_t MiB = 1024 * 1024;

Payload ToPayload(std::string_view text) {
    return Payload(text.begin(), text.end());
}

// Zip fields may sit at odd offsets, so memcpy is used instead of a pointer cast. The bytes are
// taken in host order, which matches the format on a little-endian machine. The caller must keep
// the offset plus 4 within the string.
std::uint32_t GetU32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::uint16_t GetU16(const std::string& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}
void PutU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// Where one entry of a zip sits: its central directory record, local header and data.
struct EntryPlace {
    std::size_t Central = 0, Local = 0, Data = 0;
};
// Searches backwards for the end record, because a trailing archive comment may follow it, then
// walks the central directory from the offset stored there. The input must already be a zip with
// 32-bit offsets. The first record with the name wins, and a name that isn't found fails the test
// and gives zero offsets.
EntryPlace Locate(const std::string& zip, std::string_view name) {
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    std::size_t at = GetU32(zip, end + 16);
    for (int entry = 0; entry < GetU16(zip, end + 10); ++entry) {
        const std::size_t nameLength = GetU16(zip, at + 28);
        const std::size_t local = GetU32(zip, at + 42);
        if (zip.compare(at + 46, nameLength, name) == 0) {
            // The data follows the 30 fixed bytes of the local header plus its own name and extra
            // field. Those lengths are read from the local header, as its extra field may differ
            // in length from the central one.
            return {at, local, local + 30 + GetU16(zip, local + 26) + GetU16(zip, local + 28)};
        }
        // A central record has 46 fixed bytes followed by name, extra field and comment. Leaving
        // out any of the three lengths would misplace every later record.
        at += 46 + nameLength + GetU16(zip, at + 30) + GetU16(zip, at + 32);
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
}

// Rewrites the uncompressed size an entry claims, in both of its records.
void SetClaimedSize(const fs::path& path, std::string_view name, std::uint32_t size) {
    std::string zip = ReadText(path);
    const EntryPlace place = Locate(zip, name);
    // Both copies are changed so that the two records agree and the claim differs only from the
    // real data. The sizes are overwritten in place, so no offset moves.
    PutU32(zip, place.Central + 24, size);
    PutU32(zip, place.Local + 22, size);
    WriteText(path, zip);
}

// XOR with a non-zero value is certain to change the byte, while the file length stays the same.
// That lets a damaged file get past a length check and be caught by a digest or CRC.
void CorruptFirstByte(const fs::path& path, std::string_view name) {
    std::string zip = ReadText(path);
    zip[Locate(zip, name).Data] ^= 0x5A;
    WriteText(path, zip);
}

// Size and hash describe the file as it is now. Call this after the last change to the zip to get
// a bundle that passes verification, or change the file afterwards to get one that doesn't.
PckPayloadBundle DescribeBundle(const fs::path& zip, std::int32_t fileCount) {
    const std::string bytes = ReadText(zip);
    return {.path = std::string("ridazar/models.pck/bundle.zip"),
            .size = static_cast<std::int64_t>(bytes.size()),
            .hash = Sha256Hex(bytes),
            .fileCount = fileCount};
}

// A work folder and a source zip that the download function copies into place.
struct BundleFolder {
    // Must stay ahead of the two paths below, since members are initialised in declaration order
    // and both are built from it.
    TempDirectory root;
    fs::path work = root / "models.pck.cache";
    fs::path source = root / "origin" / "bundle.zip";
    std::atomic<int> downloads{0};
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> stages;
    LogRecorder log;

    // Creates only the source folder. The work folder is left to the store, so a test can tell
    // from its absence that nothing was attempted.
    BundleFolder() { fs::create_directories(source.parent_path()); }

    // The returned function holds a pointer to this object, which must outlive it. A missing
    // source makes copy_file throw, which serves as the failed download.
    PckPayloadBundleStore::DownloadFunction Download() {
        return [this](const std::string& bundlePath, const fs::path& target, std::stop_token) {
            EXPECT_EQ(bundlePath, "ridazar/models.pck/bundle.zip");
            ++downloads;
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        };
    }
    PckPayloadBundleStore::StageCallback Stage() {
        return [this](std::string_view stage, std::int64_t done, std::int64_t total) {
            // The stage name arrives as a view, so it is copied into a string that stays valid
            // after the callback returns.
            stages.emplace_back(std::string(stage), done, total);
        };
    }
    std::unique_ptr<PckPayloadBundleStore> Create(const PckPayloadBundle& bundle, bool keepFile = true,
                                                  std::stop_token token = {}) {
        return PckPayloadBundleStore::Create(bundle, work, Download(), token, Stage(), keepFile);
    }
    // Works from the description alone, so the file can also be looked for when Create returned
    // null. The description must be the one given to Create, as its fields decide the name.
    fs::path BundleFile(const PckPayloadBundle& bundle) const {
        return work / PckPayloadBundleStore::BundleFileName(bundle);
    }
};

TEST(PckPayloadBundleStore, DecidesWhetherTheBundleIsWorthFetching) {
    struct Case {
        std::optional<PckPayloadBundle> Bundle;
        std::int64_t ContainerPayloads, NeededPayloads, NeededBytes;
        PckPayloadBundleStore::Decision Expected;
    };
    const auto bundle = [](std::int64_t size, std::int32_t fileCount) {
        return PckPayloadBundle{.path = std::string("b.zip"), .size = size, .fileCount = fileCount};
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The last two limits are inclusive on the accepting side. 500 MiB against 200 MiB needed is
    // over twice (419430400 bytes) and refused, while against 250 MiB it is exactly twice and
    // accepted. With 80 of 100 payloads in the bundle, 49 needed are too few and 50 are enough.
    // The kMax row would go wrong if the needed bytes were doubled in 64 bits, because that
    // overflows.
    const Case cases[] = {
        {std::nullopt, 100, 100, 1, {false, "no bundle"}},
        {bundle(1, 100), 100, 31, 1, {false, "only 31 payloads needed (< 32)"}},
        {bundle(500 * MiB, 100),
         100,
         100,
         200 * MiB,
         {false, "bundle 524288000 bytes is more than 2x the 209715200 bytes needed"}},
        {bundle(500 * MiB, 100), 100, 100, 250 * MiB, {true, "bundle covers the container"}},
        // No size given, or nothing known about the bytes: the size test is skipped.
        {bundle(0, 100), 100, 100, 1, {true, "bundle covers the container"}},
        {bundle(500 * MiB, 100), 100, 100, 0, {true, "bundle covers the container"}},
        // A file count of 0 is never taken for an older release.
        {bundle(1, 0), 100, 40, 1, {true, "bundle covers the container"}},
        {bundle(1, 80),
         100,
         49,
         1,
         {false,
          "bundle has 80 payloads, container needs 100: bundle is from an older release and only 49 payloads "
          "are needed"}},
        {bundle(1, 80),
         100,
         50,
         1,
         {true,
          "bundle from an older release holds up to 80 of 100 payloads; the rest are downloaded per file"}},
        {bundle(kMax, 100), 100, 100, kMax, {true, "bundle covers the container"}},
    };
    for (const auto& c : cases) {
        // The 32 is the minimum number of needed payloads, so 31 is refused. Reasons are compared
        // in full, and the expected one also names the row that failed.
        EXPECT_EQ(PckPayloadBundleStore::ShouldUseBundle(c.Bundle, c.ContainerPayloads, c.NeededPayloads,
                                                         c.NeededBytes, 32),
                  c.Expected)
            << c.Expected.Reason;
    }
}

TEST(PckPayloadBundleStore, IndexesHexadecimalFileNamesAndServesThemByKey) {
    BundleFolder folder;
    // Nine entries leave four keys: ab, c0de, fe and 12. The folder part is dropped for either
    // separator, blanks are trimmed and case is ignored. An odd number of digits, a dot, an x or
    // an empty name rules an entry out, and a later duplicate replaces the earlier one.
    WriteZip(folder.source, {{"ab", "two digits"},
                             {"a", "one digit"},
                             {"ab.payload", "dot"},
                             {"0x12", "x"},
                             {"payloads/", ""},
                             {"payloads/C0DE", "sub-folder"},
                             {"payloads\\fe", "other separator"},
                             {" 12 ", "blanks"},
                             {"later/AB", "replaces the first ab"}});
    // The count of 6 is deliberately more than the 4 usable entries: a shortfall shows up in the
    // log line as 4/6 but doesn't make the bundle unusable.
    const PckPayloadBundle bundle = DescribeBundle(folder.source, 6);

    const auto store = folder.Create(bundle);

    ASSERT_NE(store, nullptr);
    EXPECT_EQ(folder.downloads, 1);
    EXPECT_EQ(store->Count(), 4u);
    EXPECT_EQ(store->BundleFile(), folder.BundleFile(bundle));
    EXPECT_THAT(
        folder.log.StartingWith("Payload bundle ready: "),
        ElementsAre(
            "Payload bundle ready: ridazar/models.pck/bundle.zip, 4/6 payloads, 0 MB (read in place)"));
    const std::pair<std::string, std::optional<std::string>> lookups[] = {
        {"ab", "replaces the first ab"},
        {" AB\t", "replaces the first ab"},
        {"c0de", "sub-folder"},
        {"C0DE", "sub-folder"},
        {"fe", "other separator"},
        {"12", "blanks"},
        {"a", std::nullopt},
        {"0x12", std::nullopt},
        {"ab.payload", std::nullopt},
        {"ffff", std::nullopt},
    };
    for (const auto& [key, expected] : lookups) {
        // The expected size of 64 is larger than every text here, so the size limit can't be what
        // turns a lookup away.
        const auto payload = store->TryGet(key, 64);
        if (expected) {
            EXPECT_EQ(payload, ToPayload(*expected)) << key;
        } else {
            EXPECT_EQ(payload, std::nullopt) << key;
        }
    }
    // Skipped entries and unknown keys are ordinary misses, so they must not be logged as
    // warnings.
    EXPECT_THAT(folder.log.At(LogLevel::Warning), IsEmpty());
}

TEST(PckPayloadBundleStore, KeysTheFileByPathHashAndSizeUnderANameTheTempSweepLeaves) {
    const PckPayloadBundle bundle{
        .path = std::string("p/b.zip"), .size = 12, .hash = std::string("AB"), .fileCount = 1};
    const std::string name = PckPayloadBundleStore::BundleFileName(bundle);

    // The name is the digest of path, hash and size joined by line breaks. Changing the order or
    // the separator would orphan files already kept under the old name.
    EXPECT_EQ(name, "bundle-" + Sha256Hex("p/b.zip\nAB\n12") + ".zip");
    PckPayloadBundle otherPath = bundle, otherHash = bundle, otherSize = bundle, otherCount = bundle;
    otherPath.path = std::string("p/c.zip");
    // The hash goes in as spelled, so AB and ab give two different file names even though they are
    // the same digest.
    otherHash.hash = std::string("ab");
    otherSize.size = 13;
    otherCount.fileCount = 2;
    for (const auto& other : {otherPath, otherHash, otherSize}) {
        EXPECT_NE(PckPayloadBundleStore::BundleFileName(other), name);
    }
    // The file count describes the contents but isn't part of the key, so a changed count still
    // finds the kept file.
    EXPECT_EQ(PckPayloadBundleStore::BundleFileName(otherCount), name);
}

TEST(PckPayloadBundleStore, TheManifestPathOnlyReachesTheDownloadFunction) {
    BundleFolder folder;
    WriteZip(folder.source, {{"aa", "first"}});
    PckPayloadBundle bundle = DescribeBundle(folder.source, 1);
    bundle.path = std::string("../../outside.zip");
    std::vector<std::pair<std::string, fs::path>> calls;
    auto download = [&](const std::string& path, const fs::path& target, std::stop_token) {
        calls.emplace_back(path, target);
        // Without the overwrite option this throws if the target already exists, so the test also
        // requires that the store hands over a path with no file on it.
        fs::copy_file(folder.source, target);
    };

    // The empty stage callback shows that progress reporting is optional.
    const auto store = PckPayloadBundleStore::Create(bundle, folder.work, download, {}, {}, true);

    ASSERT_NE(store, nullptr);
    EXPECT_THAT(calls, ElementsAre(std::pair{std::string("../../outside.zip"), folder.BundleFile(bundle)}));
    // The file on disk has the derived name, so the dots and slashes of the manifest path have no
    // say in where it lands.
    EXPECT_THAT(Testing::FileNames(folder.work), ElementsAre(PckPayloadBundleStore::BundleFileName(bundle)));
    EXPECT_THAT(Testing::FileNames(folder.root.Path()), ElementsAre("models.pck.cache", "origin"));
}

TEST(PckPayloadBundleStore, ReusesAKeptFileOfTheRightLengthButStillChecksItsDigest) {
    BundleFolder folder;
    WriteZip(folder.source, {{"aa", "first"}, {"bb", "second"}});
    const PckPayloadBundle bundle = DescribeBundle(folder.source, 2);
    // Destroying the store with keepFile set leaves the verified file behind for the next Create.
    folder.Create(bundle, /*keepFile=*/true).reset();
    ASSERT_TRUE(fs::exists(folder.BundleFile(bundle)));

    const auto again = folder.Create(bundle);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->TryGet("bb", 6), ToPayload("second"));
    // Ends this store's reads before the file beneath it is altered.
    again->Dispose();
    EXPECT_EQ(folder.downloads, 1);

    // Same length, one byte changed: not downloaded again, refused by its digest and deleted.
    CorruptFirstByte(folder.BundleFile(bundle), "aa");
    EXPECT_EQ(folder.Create(bundle), nullptr);
    EXPECT_EQ(folder.downloads, 1);
    EXPECT_FALSE(fs::exists(folder.BundleFile(bundle)));
    // The log covers all three Create calls, so the single warning also shows that the first two
    // were silent.
    EXPECT_THAT(
        folder.log.At(LogLevel::Warning),
        ElementsAre("Payload bundle unusable (ridazar/models.pck/bundle.zip): Payload bundle hash mismatch; "
                    "falling back to per-file downloads"));
}

TEST(PckPayloadBundleStore, AnUnusableBundleIsDeletedAndAnswersNothing) {
    struct Case {
        std::string Name;
        std::function<void(PckPayloadBundle&, BundleFolder&)> Spoil;
        std::string Message;
    };
    // Each row breaks a different step. The row that isn't a zip describes the bundle again after
    // replacing the source, so size and hash match and the failure comes from opening the archive.
    // The size and hash rows change only the description and leave the download intact.
    const Case cases[] = {
        {"size", [](PckPayloadBundle& b, BundleFolder&) { b.size += 1; },
         "Payload bundle size mismatch: expected "},
        {"hash", [](PckPayloadBundle& b, BundleFolder&) { b.hash = Sha256Hex("other"); },
         "Payload bundle hash mismatch"},
        {"not a zip",
         [](PckPayloadBundle& b, BundleFolder& f) {
             WriteText(f.source, "this is no zip archive");
             b = DescribeBundle(f.source, 2);
         },
         "Payload bundle is not a readable zip: Not a zip archive"},
        {"download failed",
         [](PckPayloadBundle& b, BundleFolder& f) {
             b.size = 0;  // no reuse by length
             fs::remove(f.source);
         },
         "filesystem error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        BundleFolder folder;
        WriteZip(folder.source, {{"aa", "first"}, {"bb", "second"}});
        PckPayloadBundle bundle = DescribeBundle(folder.source, 2);
        // Must run before Create and before BundleFile is asked for, since a changed size or hash
        // also changes the file name.
        c.Spoil(bundle, folder);

        EXPECT_EQ(folder.Create(bundle), nullptr);

        EXPECT_FALSE(fs::exists(folder.BundleFile(bundle)));
        const auto warnings = folder.log.At(LogLevel::Warning);
        // An assertion rather than an expectation, because the lines below index the first
        // warning.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], StartsWith("Payload bundle unusable (ridazar/models.pck/bundle.zip): "));
        EXPECT_THAT(warnings[0], HasSubstr(c.Message));
        EXPECT_THAT(warnings[0], testing::EndsWith("; falling back to per-file downloads"));
    }
}

TEST(PckPayloadBundleStore, ABundleWithoutPathOrPayloadsIsNotTried) {
    BundleFolder folder;
    WriteZip(folder.source, {{"aa", "first"}});
    // Each pair has one flaw: a path that is blank once trimmed, or a count of 0. ShouldUseBundle
    // lets a count of 0 through, but Create returns null for it.
    for (const auto& [path, fileCount] :
         {std::pair{std::string(" \t"), 1}, std::pair{std::string("b.zip"), 0}}) {
        PckPayloadBundle bundle = DescribeBundle(folder.source, fileCount);
        bundle.path = path;
        EXPECT_EQ(folder.Create(bundle), nullptr);
    }
    EXPECT_EQ(folder.downloads, 0);
    // The refusal comes before any work on disk, so not even the work folder is created, and
    // nothing is logged.
    EXPECT_FALSE(fs::exists(folder.work));
    EXPECT_THAT(folder.log.Lines(), IsEmpty());
}

TEST(PckPayloadBundleStore, ACancelledDownloadPassesOnAndLeavesTheFile) {
    for (const bool asCancellation : {true, false}) {
        SCOPED_TRACE(asCancellation);
        BundleFolder folder;
        WriteZip(folder.source, {{"aa", "first"}});
        const PckPayloadBundle bundle = DescribeBundle(folder.source, 1);
        std::stop_source stop;
        // The download stops half-way, reporting it as a cancellation or as the broken transfer it caused.
        auto download = [&](const std::string&, const fs::path& target, std::stop_token) {
            WriteText(target, "PK partial");
            // The stop is requested before throwing, so Create finds the token stopped when it
            // handles the exception. That is what turns the plain IoError into a CancelledError
            // instead of a warning and a null store.
            stop.request_stop();
            if (asCancellation) {
                throw CancelledError();
            }
            throw IoError("transfer aborted");
        };

        EXPECT_THROW(PckPayloadBundleStore::Create(bundle, folder.work, download, stop.get_token(), {}, true),
                     CancelledError);

        // Unlike a failed bundle, a cancelled one keeps its partial file.
        EXPECT_EQ(ReadText(folder.BundleFile(bundle)), "PK partial");
        EXPECT_THAT(folder.log.At(LogLevel::Warning), IsEmpty());
    }
}

TEST(PckPayloadBundleStore, RemovesTheFolderOfUnpackedBundles) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        BundleFolder folder;
        WriteZip(folder.source, {{"aa", "first"}});
        WriteText(folder.work / "bundle" / "aa" / "aa", "unpacked");
        const fs::path old = folder.work / "bundle";
        // The hook returns an errno value, with 0 meaning no fault. It fails only the removal of
        // the old folder itself, and it has to be alive while Create runs.
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
            return locked && operation == Platform::FileOperation::Remove && path == old ? EACCES : 0;
        });

        const auto store = folder.Create(DescribeBundle(folder.source, 1));

        ASSERT_NE(store, nullptr);
        // A folder that can't be removed stays and is noted at debug level, but the new bundle is
        // still served.
        EXPECT_EQ(fs::exists(old), locked);
        EXPECT_EQ(folder.log.Count(LogLevel::Debug, "Old payload bundle folder cleanup skipped: "),
                  locked ? 1 : 0);
    }
}

TEST(PckPayloadBundleStore, ReportsCheckingAndEveryFourThousandNinetySixthEntry) {
    struct Case {
        int Entries;
        std::vector<std::int64_t> Done;
    };
    // A report is due at each multiple of 4096 and at the end, without repeating one that falls on
    // both. So 4096 entries give one report, and 4097 give two, at 4096 and 4097.
    const Case cases[] = {{3, {3}}, {4096, {4096}}, {4097, {4096, 4097}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Entries);
        BundleFolder folder;
        // This entry is in the archive but has no hexadecimal name, so the expected counts, which
        // leave it out, show that only payloads are counted.
        std::vector<ZipEntry> entries = {{"readme.txt", "not a payload"}};
        for (int i = 0; i < c.Entries; ++i) {
            // Six digits keep the length even, which a key needs, and make each name unique: 4096
            // becomes 001000.
            entries.push_back({fmt::format("{:06x}", i), "", true});
        }
        WriteZip(folder.source, entries);

        ASSERT_NE(folder.Create(DescribeBundle(folder.source, c.Entries)), nullptr);

        // The digest check comes first with no known total, then indexing starts at 0 of the total
        // before any progress is reported.
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> expected = {
            {"CheckingBundle", 0, 0}, {"ExtractingBundle", 0, c.Entries}};
        for (const auto done : c.Done) {
            expected.emplace_back("ExtractingBundle", done, c.Entries);
        }
        EXPECT_EQ(folder.stages, expected);
    }
}

TEST(PckPayloadBundleStore, DisposeEndsReadsAndDeletesTheFileUnlessKept) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        BundleFolder folder;
        WriteZip(folder.source, {{"aa", "first"}});
        const PckPayloadBundle bundle = DescribeBundle(folder.source, 1);
        auto store = folder.Create(bundle, keep);
        ASSERT_NE(store, nullptr);

        store->Dispose();
        EXPECT_EQ(store->TryGet("aa", 5), std::nullopt);
        EXPECT_EQ(fs::exists(folder.BundleFile(bundle)), keep);
        // A second Dispose, and the destructor after it, must change nothing: a kept file stays
        // kept and a deleted one stays gone.
        store->Dispose();
        store.reset();
        EXPECT_EQ(fs::exists(folder.BundleFile(bundle)), keep);
    }
    BundleFolder folder;
    WriteZip(folder.source, {{"aa", "first"}});
    const PckPayloadBundle bundle = DescribeBundle(folder.source, 1);
    // No Dispose call here, so the deletion can only come from the destructor.
    folder.Create(bundle, /*keepFile=*/false).reset();
    EXPECT_FALSE(fs::exists(folder.BundleFile(bundle))) << "the destructor disposes";
}

// The store holds the bundle open for its whole life; a game or helper started meanwhile must not
// inherit that descriptor (it would keep a deleted bundle's disk space until it exits).
TEST(PckPayloadBundleStore, TheOpenBundleIsNotInheritedByChildProcesses) {
    BundleFolder folder;
    WriteZip(folder.source, {{"aa", "first"}});
    const PckPayloadBundle bundle = DescribeBundle(folder.source, 1);
    const auto store = folder.Create(bundle);
    ASSERT_NE(store, nullptr);

    int open = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload is used because a listed descriptor may be closed before its
        // link is read. Such an entry is skipped instead of ending the test with an exception.
        const fs::path target = fs::read_symlink(entry.path(), error);
        // The links hold resolved paths, so the bundle path is made canonical before comparing. A
        // temporary folder reached through a symlink would otherwise never match.
        if (error || target != fs::canonical(store->BundleFile())) {
            continue;
        }
        ++open;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    // Without this the test would pass even if the loop matched no descriptor at all.
    EXPECT_GE(open, 1);
}

TEST(PckPayloadBundleStore, ServesManyReadersAtOnce) {
    BundleFolder folder;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 64; ++i) {
        // Letters repeat after 26 entries, but lengths run from 1000 to 1063, so no two payloads
        // are equal and an answer mixed up between threads is noticed.
        entries.push_back({fmt::format("{:02x}", i), std::string(1000 + i, static_cast<char>('a' + i % 26))});
    }
    WriteZip(folder.source, entries);
    const auto store = folder.Create(DescribeBundle(folder.source, 64));
    ASSERT_NE(store, nullptr);

    std::atomic<int> wrong{0};
    std::vector<std::jthread> readers;
    for (int reader = 0; reader < 8; ++reader) {
        readers.emplace_back([&, reader] {
            for (int n = 0; n < 64; ++n) {
                // Each reader covers all 64 entries from a different start, so different keys are
                // read at the same time. Reader 7, for example, begins at 56 and wraps round to
                // finish at 55.
                const auto& entry = entries[(n + reader * 8) % 64];
                if (store->TryGet(entry.Name, static_cast<std::int64_t>(entry.Data.size())) !=
                    ToPayload(entry.Data)) {
                    ++wrong;
                }
            }
        });
    }
    // Destroying the jthreads joins them, so every read has finished before the counter is
    // checked.
    readers.clear();
    EXPECT_EQ(wrong, 0);
}

TEST(PckPayloadBundleStore, ServesStoredFormsThatDifferFromTheContentSize) {
    BundleFolder folder;
    const std::string packed(40, 'p');      // packed far below the content size
    const std::string encrypted(128, 'e');  // 28 bytes of nonce and tag ahead of 100 bytes
    WriteZip(folder.source, {{"aa", packed}, {"bb", encrypted}});
    const auto store = folder.Create(DescribeBundle(folder.source, 2));
    ASSERT_NE(store, nullptr);

    // The size passed in is that of the content, not of the stored bytes. It only sets an upper
    // limit, so 40 bytes are returned as they are for a content size of 1000, and 128 for a
    // content size of 100.
    EXPECT_EQ(store->TryGet("aa", 1000), ToPayload(packed));
    EXPECT_EQ(store->TryGet("bb", 100), ToPayload(encrypted));
    EXPECT_THAT(folder.log.At(LogLevel::Warning), IsEmpty());
}

TEST(PckPayloadBundleStore, RefusesEntriesBeyondWhatTheManifestAllows) {
    struct Case {
        std::string Name;
        std::string Key;  // the spoiled entry; the other one stays readable
        std::int64_t ExpectedSize;
        std::function<void(const fs::path&)> Spoil;
        std::string Message;
    };
    const std::string big(1000, 'z');
    // Each row trips a different check: the limit derived from the expected size, the claimed size
    // against the bytes actually inflated (100 or 1100 against 1000), the CRC, and the range of
    // the expected size itself. 4294967296 is one past the largest 32-bit value.
    const Case cases[] = {
        {"larger than any stored form", "aa", 10, nullptr,
         "Payload entry claims 1000 bytes; an inner file of 10 bytes is stored in at most 77"},
        // Refused from the claim alone: nothing near 4 GB is allocated.
        {"claims gigabytes", "aa", 1000, [](const fs::path& zip) { SetClaimedSize(zip, "aa", 4000000000u); },
         "Payload entry claims 4000000000 bytes"},
        {"inflates past its claim", "aa", 1000, [](const fs::path& zip) { SetClaimedSize(zip, "aa", 100); },
         "Payload entry holds more than the 100 bytes it claims"},
        {"inflates short of its claim", "aa", 1000,
         [](const fs::path& zip) { SetClaimedSize(zip, "aa", 1100); },
         "Payload entry ended after 1000 of the 1100 bytes it claims"},
        {"damaged", "bb", 1000, [](const fs::path& zip) { CorruptFirstByte(zip, "bb"); }, "CRC error"},
        {"expected size beyond an archive's", "aa", 0x100000000LL, nullptr,
         "Expected payload size 4294967296 is outside 0..4294967295"},
        {"negative expected size", "aa", -1, nullptr, "Expected payload size -1 is outside 0..4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        BundleFolder folder;
        WriteZip(folder.source, {{"aa", big}, {"bb", big, true}});
        // Rows without a spoiler leave the archive intact, and only the expected size is wrong.
        if (c.Spoil) {
            c.Spoil(folder.source);
        }
        // The bundle is described after the damage, so its size and digest match and Create
        // succeeds. The bad entry is then found only when it is read.
        const auto store = folder.Create(DescribeBundle(folder.source, 2));
        ASSERT_NE(store, nullptr);

        EXPECT_EQ(store->TryGet(c.Key, c.ExpectedSize), std::nullopt);

        EXPECT_THAT(folder.log.At(LogLevel::Warning),
                    ElementsAre(StartsWith("Payload bundle read failed for " + c.Key + ": " + c.Message)));
        // One failed read must not harm the store, so the other entry still comes back whole.
        EXPECT_EQ(store->TryGet(c.Key == "aa" ? "bb" : "aa", 1000), ToPayload(big));
    }
}

TEST(PckPayloadBundleStore, AStopBeforeAReadPassesOn) {
    BundleFolder folder;
    WriteZip(folder.source, {{"aa", "first"}});
    const auto store = folder.Create(DescribeBundle(folder.source, 1));
    ASSERT_NE(store, nullptr);
    std::stop_source stop;
    stop.request_stop();

    EXPECT_THROW(store->TryGet("aa", 5, stop.get_token()), CancelledError);
    // The key is looked up before the token is examined, so an unknown key gives an empty answer
    // even after a stop.
    EXPECT_EQ(store->TryGet("missing", 5, stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace QuendaLauncher
