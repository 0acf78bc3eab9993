/*
 * Checks a cache of file hashes and its file on disk. A hash comes back when the key, size and
 * last-write stamp match, and is missed when size or stamp differs. The helpers build and walk the
 * stored format by hand, so results are compared with raw bytes: a 12-byte header of magic,
 * version and record count, then records of key length, key, hash, size and stamp. The later tests
 * cover parallel use, saves that are skipped because the file is already in step, and a save that
 * fails at its last step.
 */
#include "QuendaLauncher/Utils/LocalHashCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDirectory;

// Fills the 64-byte hash field of a record exactly, so it survives a save and a load without
// padding.
const std::string kDigest(64, 'a');

std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

template <typename T>
void Put(std::string& out, T value) {
    // Copies the value's own bytes, so numbers come out in the machine's byte order: version 2 is
    // 02 00 00 00 on a little-endian host.
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

// The records that follow the header of a saved file, walked to the end; -1 when the bytes do
// not end exactly after a whole record.
long long RecordsIn(const std::string& file) {
    long long records = 0;
    std::size_t offset = 12;
    // Two bytes must remain for a key length to be read. A record cut short pushes the offset past
    // the end, and a single left-over byte stops it before the end; both give -1 below.
    while (offset + 2 <= file.size()) {
        std::uint16_t keyLength = 0;
        std::memcpy(&keyLength, file.data() + offset, 2);
        // A record takes 82 bytes plus its key, so a file with the single key "a" is 12 + 83 = 95
        // bytes long.
        offset += 2 + keyLength + 64 + 8 + 8;
        ++records;
    }
    return offset == file.size() ? records : -1;
}

// A file in the stored format with one record.
std::string OneRecordFile(std::int32_t version, std::string_view key, std::string_view hash,
                          std::int64_t size, std::int64_t stamp) {
    std::string out = "LHDB";
    Put<std::int32_t>(out, version);
    Put<std::int32_t>(out, 1);
    Put<std::uint16_t>(out, static_cast<std::uint16_t>(key.size()));
    out += key;
    out += hash;
    Put<std::int64_t>(out, size);
    Put<std::int64_t>(out, stamp);
    return out;
}

TEST(LocalHashCache, ReadsTheStoredFormatAndWritesItBack) {
    TempDirectory folder;
    const fs::path file = folder / "verify" / "local_hashes_sha256.db";
    fs::create_directories(file.parent_path());
    const std::string stored = OneRecordFile(2, "data/models.pck", kDigest, 1234, 5678);
    WriteBytes(file, stored);

    const auto cache = LocalHashCache::Load(file);
    ASSERT_EQ(cache->Count(), 1u);
    EXPECT_EQ(cache->TryGet("data/models.pck", 1234, 5678), kDigest);
    EXPECT_FALSE(cache->TryGet("data/models.pck", 1235, 5678));
    EXPECT_FALSE(cache->TryGet("data/models.pck", 1234, 5679));

    // With the file still in place the save would be skipped, as the cache was just loaded from it
    // and has not changed. Removing it forces a real write, which must reproduce the stored bytes.
    fs::remove(file);
    cache->Save(file);
    EXPECT_EQ(Bytes(file), stored);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(LocalHashCache, UnusableFilesLoadAsAnEmptyCache) {
    TempDirectory folder;
    const fs::path file = folder / "cache.db";
    const std::string good = OneRecordFile(2, "a.txt", kDigest, 1, 2);
    std::string hugeCount = good;
    const std::uint32_t claimed = 0xFFFFFFFFu;  // must not drive an allocation of that size
    std::memcpy(hugeCount.data() + 8, &claimed, 4);
    std::string badKey = good;
    // Offset 14 is the first byte of the key, after 12 bytes of header and 2 of key length.
    badKey[14] = '\xFF';  // not UTF-8
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version 1", OneRecordFile(1, "a.txt", kDigest, 1, 2)},
        {"other magic", "LHDX" + good.substr(4)},
        {"cut inside the last record", good.substr(0, good.size() - 3)},
        {"header only", good.substr(0, 6)},
        {"count beyond the file", hugeCount},
        {"key not UTF-8", badKey},
    };
    for (const auto& [name, bytes] : cases) {
        WriteBytes(file, bytes);
        EXPECT_EQ(LocalHashCache::Load(file)->Count(), 0u) << name;
    }
    EXPECT_EQ(LocalHashCache::Load(folder / "absent.db")->Count(), 0u);
    // Bytes after the last record are not read.
    WriteBytes(file, good + "trailing");
    EXPECT_EQ(LocalHashCache::Load(file)->Count(), 1u);
}

TEST(LocalHashCache, KeysIgnoreLetterCaseAndShortHashesComeBackPadded) {
    TempDirectory folder;
    LocalHashCache cache;
    cache.Set("Data/Models.PCK", "abc", 10, 20);
    // The same key as above once case is ignored, so this replaces "abc" and the three calls leave
    // two entries.
    cache.Set("data/models.pck", "abcd", 10, 20);
    cache.Set("Ünïcode/Ä.txt", kDigest, 1, 1);
    EXPECT_EQ(cache.Count(), 2u);
    // In memory the hash keeps the length it was given. The zeros appear after a load, because the
    // file's hash field is fixed at 64 bytes: 4 characters and 60 zeros.
    EXPECT_EQ(cache.TryGet("DATA/MODELS.pck", 10, 20), "abcd");
    EXPECT_EQ(cache.TryGet("ünïcode/ä.TXT", 1, 1), kDigest);

    const fs::path file = folder / "new" / "folder" / "cache.db";  // folders created by the save
    cache.Save(file);
    const auto loaded = LocalHashCache::Load(file);
    EXPECT_EQ(loaded->TryGet("data/models.pck", 10, 20), "abcd" + std::string(60, '0'));
    EXPECT_EQ(loaded->Count(), 2u);
}

TEST(LocalHashCache, FileLookupsFollowSizeAndLastWriteTime) {
    TempDirectory folder;
    const fs::path game = folder / "game";
    const fs::path file = game / "ridazar" / "config.ini";
    Testing::WriteText(file, "one");
    LocalHashCache cache;
    cache.Set(file, game, kDigest);
    EXPECT_EQ(cache.TryGet("ridazar/config.ini", 3, *LocalHashCache::LastWriteTicks(file)), kDigest);
    EXPECT_EQ(cache.TryGet(file, game), kDigest);
    // The folder's letter case does not change the key.
    EXPECT_EQ(cache.TryGet(file, folder / "GAME"), kDigest);

    // Touched without a change of content: a new last-write time misses.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_FALSE(cache.TryGet(file, game));

    fs::remove(file);
    EXPECT_FALSE(cache.TryGet(file, game));
    cache.Set(file, game, "ignored");  // nothing to stamp: nothing stored
    // The one entry left is from the first Set; the lookups that missed did not drop it.
    EXPECT_EQ(cache.Count(), 1u);
}

TEST(LocalHashCache, StampsAreTicksSinceYearOne) {
    TempDirectory folder;
    const fs::path file = folder / "f";
    Testing::WriteText(file, "x");
    // 2001-09-09 01:46:40 UTC is 1,000,000,000 s after the Unix epoch.
    const auto time =
        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'000'000'000)));
    fs::last_write_time(file, time);
    // A tick is 100 ns, so 10^9 seconds make 10^16 ticks. The first number is the ticks from the
    // start of year 1 to the Unix epoch.
    EXPECT_EQ(LocalHashCache::LastWriteTicks(file), 621355968000000000LL + 10'000'000'000'000'000LL);
}

TEST(LocalHashCache, ManyThreadsStoreAndLookUpWhileSavesRun) {
    TempDirectory folder;
    const fs::path file = folder / "cache.db";
    LocalHashCache cache;
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                // The thread number keeps the threads' keys apart, so 8 times 2000 entries give
                // the 16,000 counted at the end.
                const std::string key = "w" + std::to_string(t) + "/f" + std::to_string(i);
                cache.Set(key, kDigest, i, t);
                EXPECT_EQ(cache.TryGet(key, i, t), kDigest);
            }
        });
    }
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&cache, &file] {
            for (int n = 0; n < 5; ++n) {
                cache.Save(file);
                // Every saved file is whole: its count matches its records.
                const std::string saved = Bytes(file);
                // A failed ASSERT leaves the lambda, not the test, but that is enough to keep the
                // copy below from reading past the end.
                ASSERT_GE(saved.size(), 12u);
                std::uint32_t count = 0;
                std::memcpy(&count, saved.data() + 8, 4);
                EXPECT_EQ(RecordsIn(saved), static_cast<long long>(count));
            }
        });
    }
    // Joins the threads, so the save that follows includes entries stored after the last save in a
    // worker.
    workers.clear();
    cache.Save(file);
    EXPECT_EQ(LocalHashCache::Load(file)->Count(), 16000u);
}

// The inode and modification time of a file, or none when it is missing.
std::optional<std::pair<std::uint64_t, std::int64_t>> Identity(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Seconds and nanoseconds join into one number: 2 s and 5 ns become 2,000,000,005. The time
    // still tells files apart when a new one is given a freed inode number.
    return std::pair<std::uint64_t, std::int64_t>(
        info.st_ino, std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec);
}

// A save writes the file anew, as a new file in its place, unless the file is the one the cache
// last read or wrote whole and no entry changed since.
TEST(LocalHashCache, ASaveWritesOnlyWhatTheFileDoesNotHold) {
    // Between runs after the first save or load and before the save under test; Written tells
    // whether that save must put a new file in place.
    struct Case {
        const char* Name;
        std::function<void(LocalHashCache&, const fs::path&)> Between;
        bool Written;
    };
    const std::vector<Case> cases = {
        {"nothing", [](LocalHashCache&, const fs::path&) {}, false},
        {"the same entry stored again", [](LocalHashCache& c, const fs::path&) { c.Set("a", kDigest, 1, 1); },
         false},
        {"an entry changed", [](LocalHashCache& c, const fs::path&) { c.Set("a", kDigest, 1, 2); }, true},
        {"an entry added", [](LocalHashCache& c, const fs::path&) { c.Set("b", kDigest, 1, 1); }, true},
        {"the file replaced by another writer",
         [](LocalHashCache&, const fs::path& file) {
             const fs::path written = file.string() + ".other";
             // The bytes stay the same, but the rename brings in another inode, so the cache can
             // no longer take the file for its own.
             WriteBytes(written, Bytes(file));
             fs::rename(written, file);
         },
         true},
        {"the file removed", [](LocalHashCache&, const fs::path& file) { fs::remove(file); }, true},
    };
    for (const bool loaded : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (loaded ? ", after a load" : ", after a save"));
            TempDirectory folder;
            const fs::path file = folder / "cache.db";
            auto cache = std::make_unique<LocalHashCache>();
            cache->Set("a", kDigest, 1, 1);
            cache->Save(file);
            if (loaded) {
                cache = LocalHashCache::Load(file);
            }
            const auto before = Identity(file);
            c.Between(*cache, file);
            // Taken after the step, so a replacement made by the step itself is not counted as the
            // save's work. For a removed file it is empty, and a newly written file differs from
            // that.
            const auto between = Identity(file);
            cache->Save(file);
            EXPECT_EQ(Identity(file) != between, c.Written);
            EXPECT_TRUE(before.has_value());
            const auto reloaded = LocalHashCache::Load(file);
            EXPECT_EQ(reloaded->Count(), cache->Count());
            EXPECT_EQ(reloaded->TryGet("a", 1, 1).has_value(), cache->TryGet("a", 1, 1).has_value());
        }
    }
    // A file that loads as an empty cache is not taken as in step with it.
    TempDirectory folder;
    const fs::path file = folder / "cache.db";
    WriteBytes(file, OneRecordFile(1, "a", kDigest, 1, 1));
    LocalHashCache::Load(file)->Save(file);
    EXPECT_EQ(Bytes(file).substr(4, 4), std::string("\x02\0\0\0", 4));
}

TEST(LocalHashCache, AFailedSaveLeavesThePreviousFile) {
    TempDirectory folder;
    const fs::path file = folder / "cache.db";
    LocalHashCache cache;
    cache.Set("a", kDigest, 1, 1);
    cache.Save(file);
    const std::string before = Bytes(file);
    // Without a new entry the next save would be skipped and would not reach the failing move.
    cache.Set("b", kDigest, 2, 2);
    {
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path&) {
            // A non-zero errno makes the operation fail and 0 lets it run. Failing the move alone
            // stops the save just before the new file would replace the old one.
            return operation == Platform::FileOperation::Move ? ENOSPC : 0;
        });
        EXPECT_THROW(cache.Save(file), IoError);
    }
    EXPECT_EQ(Bytes(file), before);
    // A temporary file left by a stopped save does not block the next one.
    WriteBytes(file.string() + ".tmp", "stale");
    cache.Save(file);
    // Two entries show that the failed save did not mark "b" as already on disk, or this save
    // would have been skipped.
    EXPECT_EQ(LocalHashCache::Load(file)->Count(), 2u);
}

}  // namespace
}  // namespace QuendaLauncher
