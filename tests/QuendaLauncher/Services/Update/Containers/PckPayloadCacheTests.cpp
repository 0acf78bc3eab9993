// The payload cache beside a container: where an entry lives, which hashes may name one, what a
// damaged entry turns into, and that racing writers of one payload leave one whole entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Runs PckPayloadCache over a temporary folder of its own per test and checks the outcome both
// through the cache and on disk. Request supplies the key of an entry and CacheBed the cache with
// its folder; TryWrite and TryRead then move the bytes, while GetFilePath and GetDirectory show
// where to look for them. A miss or a disk fault comes back as an ordinary result, with a warning
// for the faults, but a bad name or a requested stop throws. Hash has 64 digits and starts with
// "ab", which also names its subfolder.
const std::string Hash = "ab0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd";

// DisplayPath is what the cache's warnings quote, so the default request shows up in the log as
// data/models.pck/tex\a.dds. The size matters too: it limits how large an entry may be when read.
PckPayloadRequest Request(std::string hash, std::int64_t size = 16,
                          std::string container = "data/models.pck") {
    PckPayloadRequest request;
    request.File.innerPath = std::string("tex\\a.dds");
    request.File.hash = std::move(hash);
    request.File.size = size;
    request.PckRelativePath = std::move(container);
    request.DisplayPath = request.PckRelativePath + "/tex\\a.dds";
    return request;
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The cache asks for its root through a lambda that holds this bed, so folder must be declared
// first: it is then built before the cache and removed after it.
struct CacheBed {
    TempDirectory folder;
    PckPayloadCache cache{[this] { return folder.Path(); }};
};

TEST(PckPayloadCacheTests, EntriesAreNamedByTheTrimmedLowerCaseHashAndOnlyFullHashesNameOne) {
    CacheBed bed;
    const fs::path expected = bed.folder.Path() / "data/models.pck.cache" / "ab" / (Hash + ".payload");
    std::string upper = Hash;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& hash : {Hash, "  " + upper + "\t"}) {
        EXPECT_EQ(bed.cache.GetFilePath(Request(hash)), expected) << hash;
    }
    // The "g" and "../" cases are 64 characters long like a real hash (3 + 61 for the second), so
    // a check of the length alone would let them through.
    for (const std::string& hash : {std::string("a"), std::string("ab12"), "g" + Hash.substr(1), Hash + "0",
                                    "../" + Hash.substr(3), std::string()}) {
        try {
            bed.cache.GetFilePath(Request(hash));
            ADD_FAILURE() << "accepted " << hash;
        } catch (const DamagedDataError& error) {
            // rfind with position 0 matches only at the start, which makes this a prefix test; the
            // text after the prefix is left open.
            EXPECT_EQ(std::string(error.what()).rfind("Invalid payload hash: ", 0), 0u) << hash;
        }
    }
    EXPECT_THROW(bed.cache.GetDirectory("../outside.pck"), LauncherError);
}

TEST(PckPayloadCacheTests, ReadsBackWhatWasWrittenAndTreatsDamagedEntriesAsAbsent) {
    CacheBed bed;
    const auto request = Request(Hash, 16);
    EXPECT_FALSE(bed.cache.TryRead(request, {}));

    bed.cache.TryWrite(request, Bytes("stored payload"), {});
    const auto read = bed.cache.TryRead(request, {});
    ASSERT_TRUE(read);
    // The 14 bytes match neither the declared size of 16 nor the hash, yet they come back as
    // written: judging the content is left to the caller of the cache.
    EXPECT_EQ(*read, (RawPckPayload{Bytes("stored payload"), true, false}));

    struct Damage {
        const char* name;
        std::string content;
        bool warns;
    };
    // An entry can only be as large as the stored form of a 16-byte file (114 bytes at most).
    for (const Damage& damage :
         {Damage{"empty", "", false}, Damage{"oversized", std::string(4096, 'x'), true}}) {
        SCOPED_TRACE(damage.name);
        const fs::path entry = bed.cache.GetFilePath(request);
        // The unnamed stream closes at the end of this statement, so the damaged bytes are on disk
        // before TryRead looks.
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << damage.content;
        LogRecorder log;
        EXPECT_FALSE(bed.cache.TryRead(request, {}));
        // The damaged entry is deleted as well as refused, so the second round has to create the
        // file anew.
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(
            log.Count(LogLevel::Warning, "Failed to read PCK payload cache for data/models.pck/tex\\a.dds: "),
            damage.warns ? 1 : 0);
    }

    // The token is stopped before the calls. Cancellation must come out as an exception and not be
    // mistaken for a miss or a failed write.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(bed.cache.TryRead(request, stop.get_token()), CancelledError);
    EXPECT_THROW(bed.cache.TryWrite(request, Bytes("x"), stop.get_token()), CancelledError);
}

TEST(PckPayloadCacheTests, RacingWritersOfOnePayloadLeaveOneWholeEntryAndNoTemporaryFile) {
    CacheBed bed;
    // The declared size equals the payload's 1,048,576 bytes, so the final read does not refuse
    // the entry as oversized.
    const auto request = Request(Hash, 1 << 20);
    const auto payload = Bytes(std::string(1 << 20, 'p'));
    {
        // The jthreads join when this scope closes, so all 20 writes (4 threads, 5 rounds) are
        // over before the entry is read.
        std::vector<std::jthread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                for (int round = 0; round < 5; ++round) {
                    bed.cache.TryWrite(request, payload, {});
                }
            });
        }
    }
    const auto read = bed.cache.TryRead(request, {});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Data, payload);
    // The whole list is compared, so a temporary file left anywhere below the cache folder would
    // appear as a second item.
    std::vector<fs::path> files;
    for (const auto& item :
         fs::recursive_directory_iterator(bed.cache.GetDirectory(request.PckRelativePath))) {
        if (item.is_regular_file()) {
            files.push_back(item.path());
        }
    }
    EXPECT_EQ(files, std::vector<fs::path>{bed.cache.GetFilePath(request)});
}

TEST(PckPayloadCacheTests, AWriteThatCannotHappenIsLoggedAndLeavesNothingBehind) {
    CacheBed bed;
    const auto request = Request(Hash);
    // A file where the entry's folder should be.
    fs::create_directories(bed.cache.GetDirectory(request.PckRelativePath));
    std::ofstream(bed.cache.GetDirectory(request.PckRelativePath) / "ab") << "in the way";
    LogRecorder log;
    // The failure does not reach the caller: TryWrite returns normally and the warning is the only
    // sign of it.
    bed.cache.TryWrite(request, Bytes("payload"), {});
    EXPECT_EQ(
        log.Count(LogLevel::Warning, "Failed to write PCK payload cache for data/models.pck/tex\\a.dds: "),
        1);
    EXPECT_FALSE(bed.cache.TryRead(request, {}));

    bed.cache.DeleteDirectory(request.PckRelativePath);
    EXPECT_FALSE(fs::exists(bed.cache.GetDirectory(request.PckRelativePath)));
    bed.cache.DeleteDirectory(request.PckRelativePath);  // nothing there: nothing happens
}

// A removal that does not wait: the cache is gone from its place at once, so a new install of the
// container starts without it (and may fill a new one), and the moved-aside folder goes later, with
// what a removal that a stopped process cut short left beside it; a removal that waits takes such
// leftovers too. Other containers' caches and their leftovers stay.
TEST(PckPayloadCacheTests, RemovalsTakeTheCacheAndWhatStoppedRemovalsLeftOfIt) {
    CacheBed bed;
    const auto request = Request(Hash);
    const auto other = Request(Hash, 16, "data/other.pck");
    bed.cache.TryWrite(request, Bytes("payload"), {});
    bed.cache.TryWrite(other, Bytes("payload"), {});
    const fs::path directory = bed.cache.GetDirectory(request.PckRelativePath);
    // Leftovers are recognised by name: the cache folder's name, then ".deleting-" and 32 hex
    // digits. The id is appended to the path as text, which makes the folder a sibling of the
    // cache and not a child.
    const std::string id = ".deleting-0123456789abcdef0123456789abcdef";
    const fs::path othersLeftover = bed.cache.GetDirectory(other.PckRelativePath).string() + id;
    fs::create_directories(directory.string() + id + "/ab");
    fs::create_directories(othersLeftover);
    const auto left = [&] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(directory.parent_path())) {
            names.push_back(entry.path().filename());
        }
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    };

    LogRecorder log;
    const auto aside = bed.cache.MoveDirectoryAside(request.PckRelativePath);
    ASSERT_TRUE(aside);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(fs::exists(*aside / "ab"));
    EXPECT_EQ(log.Count(LogLevel::Debug, "PCK payload cache cleaned: data/models.pck"), 1);
    // The place is free again after the move, so a new entry can be written while the old folder
    // still exists. The removal below must not touch it.
    bed.cache.TryWrite(request, Bytes("again"), {});

    // Only the moved folder is passed, yet the made-up leftover of models.pck goes too. The
    // leftover of other.pck stays until its own cache is deleted below.
    PckPayloadCache::RemoveMovedAside(*aside);
    EXPECT_EQ(left(),
              (std::vector<fs::path>{"models.pck.cache", "other.pck.cache", othersLeftover.filename()}));
    EXPECT_TRUE(bed.cache.TryRead(request, {}));
    EXPECT_FALSE(bed.cache.MoveDirectoryAside("data/missing.pck"));  // nothing there: nothing happens

    bed.cache.DeleteDirectory(other.PckRelativePath);
    EXPECT_EQ(left(), (std::vector<fs::path>{"models.pck.cache"}));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
