// The full save with modified entries prepared ahead on several threads: the same file, the
// same progress and the same failures as a save on one thread, within its budget of pending
// bytes, and a clean stop when cancelled in the middle.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "PckSaveTestSupport.h"
#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckArchiveSaveEngine.h"
#include "Quenda.Data.Pck/PckArchiveService.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;
using namespace PckSaveTests;

namespace {

const Bytes kKey(16, 7);

// Throws makes the provider raise an error for the failing entry, while Missing makes it return
// nothing, which the save itself has to turn into an error.
enum class Failure { None, Throws, Missing };

struct SaveCase {
    // Becomes part of the test's name in googletest, so it must be unique among the cases and free
    // of spaces and punctuation.
    const char* Name;
    std::uint64_t Budget;
    std::size_t BigSize;  // every tenth entry this large, else small ones
    bool Encrypted;
    Failure Fails;
};

// Text-like content that compresses, or noise, of a size that varies with the entry.
Bytes ContentOf(std::size_t i, std::size_t bigSize, std::uint32_t seed) {
    // The seed shifts the small sizes too: for i = 62 they are (2294 + 1) % 1500 = 795 with seed 1
    // and 796 with seed 2, so a replaced small entry also changes length. Big entries come as
    // noise (3, 33, 63, 93) and as text (13, 23 and so on).
    const std::size_t size = i % 10 == 3 && bigSize > 0 ? bigSize : (i * 37 + seed) % 1500;
    if (i % 3 == 0) {
        return Noise(size, static_cast<std::uint32_t>(i) + seed);
    }
    Bytes bytes;
    while (bytes.size() < size) {
        // The number depends on how much is already there, so the words vary along the content.
        // The last word may overshoot the size, and the resize below cuts it.
        const std::string word = "mesh " + std::to_string((i + bytes.size()) % 97) + " ";
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(size);
    return bytes;
}

std::string NameOf(std::size_t i) {
    // Counting from 1000 gives each index used here four digits, so names sort in numeric order.
    // The checks on the entry before the failing one and on the position of entry 40 rest on that.
    return "data\\e" + std::to_string(1000 + i);
}

struct SaveResult {
    std::string Error;
    std::vector<std::string> Progress;
    std::vector<std::string> Asked;
    std::uint64_t MostAhead = 0;  // content given by the provider and not yet reported written
    Bytes File;
    Bytes Before;
    Contents Read;
    std::vector<std::string> Leftovers;
};

constexpr std::size_t kEntries = 120;
// Must not leave remainder 1 when divided by 4: such entries are kept as stored, the provider
// would not be asked for them and no failure would happen.
constexpr std::size_t kFailingPath = 62;  // a modified entry in the middle

// Builds the same archive anew on each call, so two results for one case can be compared although
// each save ran in its own folder. A failing save does not fail the test here: its message goes
// into Error, and the files are read afterwards either way.
SaveResult SaveWith(const SaveCase& c, unsigned threads) {
    TempFolder folder;
    const auto pck = folder / "p.pck";
    FixtureArchive fixture;
    if (c.Encrypted) {
        fixture.Flags = 0x40000000;
        fixture.AesKey = kKey;
    }
    for (std::size_t i = 0; i < kEntries; ++i) {
        fixture.Entries.push_back({NameOf(i), ContentOf(i, c.BigSize, 1)});
        // Kept entries have odd indices and are therefore stored unencrypted, while the replaced
        // ones start out as both kinds.
        fixture.Entries.back().Encrypt = c.Encrypted && i % 2 == 0;
    }
    WriteArchive(pck, fixture);
    SaveResult result;
    result.Before = ReadFile(pck);

    PckArchiveService service([&](const std::filesystem::path&) { return std::optional<Bytes>(kKey); });
    PckMutableArchive archive = service.OpenArchive(pck, {});
    service.DeleteFile(archive, NameOf(5), {});
    // Most entries replaced, some kept as stored, a few added (sorted among the others).
    Contents changed;
    PckPathSet modified;
    for (std::size_t i = 0; i < kEntries + 8; ++i) {
        // Of the 120 entries this replaces 90 and leaves 29 to be copied, entry 5 being deleted.
        // Of the eight indices from 120 on, 121 and 125 drop out, which leaves six additions and
        // 125 entries in the saved archive.
        if (i % 4 != 1 && i != 5) {
            const std::string path = i < kEntries ? NameOf(i) : NameOf(i) + ".added";
            changed[path] = ContentOf(i, c.BigSize, 2);
            modified.Add(path);
        }
    }
    const std::string failing = NameOf(kFailingPath);
    std::uint64_t given = 0;
    std::uint64_t written = 0;
    const PckPendingDataProvider provider = [&](const std::string& path,
                                                std::stop_token) -> std::optional<PckPendingEntryData> {
        // Recorded before either failure below, so the failing path is itself the last one in the
        // list if nothing is asked after it.
        result.Asked.push_back(path);
        if (path == failing && c.Fails == Failure::Throws) {
            throw std::runtime_error("the update lost " + path);
        }
        if (path == failing && c.Fails == Failure::Missing) {
            return std::nullopt;
        }
        const Bytes& content = changed.at(path);
        // These counters have no lock, so the test relies on the save not running provider calls
        // and progress reports at the same time. The unsigned difference cannot wrap as long as an
        // entry is reported written only after it was asked for.
        given += content.size();
        result.MostAhead = std::max(result.MostAhead, given - written);
        return PckPendingEntryData{content, true};
    };
    const PckSaveProgressSink progress = [&](const PckSaveProgress& p) {
        result.Progress.push_back(p.Phase + " " + p.CurrentFile + " " + std::to_string(p.Processed) + "/" +
                                  std::to_string(p.Total) + " " + std::to_string(p.Percent));
        // Copied entries and phases that name no file are not in the map, so only bytes that came
        // from the provider are counted as written.
        if (const auto found = changed.find(p.CurrentFile); found != changed.end()) {
            written += found->second.size();
        }
    };
    PckStreamSaveOptions options;
    options.Threads = threads;
    options.PendingBudget = c.Budget;
    try {
        PckArchiveSaveEngine::StreamSave(archive, modified, provider, std::nullopt, progress, {}, options);
    } catch (const std::exception& error) {
        result.Error = error.what();
    }
    result.File = ReadFile(pck);
    result.Read = ReadAll(pck, kKey);
    result.Leftovers = Leftovers(folder.Path());
    return result;
}

class ParallelSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(ParallelSave, WritesWhatOneThreadWrites) {
    const SaveCase& c = GetParam();
    // The one-thread run is the reference, and the checks further down hold it to fixed
    // expectations, so two runs that are wrong in the same way do not pass by agreeing.
    const SaveResult serial = SaveWith(c, 1);
    const SaveResult parallel = SaveWith(c, 4);

    EXPECT_EQ(parallel.Error, serial.Error);
    EXPECT_EQ(parallel.Progress, serial.Progress);
    EXPECT_TRUE(parallel.Leftovers.empty());
    if (c.Encrypted) {
        // New entries get fresh nonces: the places, sizes and contents agree, not the bytes.
        EXPECT_EQ(parallel.File.size(), serial.File.size());
        EXPECT_EQ(parallel.Read, serial.Read);
    } else {
        EXPECT_TRUE(parallel.File == serial.File) << "the files differ";
    }
    // What ran ahead stayed near the budget: at most one entry beyond it and the one written.
    const std::uint64_t largest = std::max<std::uint64_t>(c.BigSize, 1500);
    // With a budget of 2048 and big entries of 40000 the limit is 2048 + 2 * 40000 = 82048. An
    // entry larger than the whole budget must still get through, or the save could not finish.
    EXPECT_LE(parallel.MostAhead, c.Budget + 2 * largest);

    if (c.Fails == Failure::None) {
        EXPECT_EQ(serial.Error, "");
        EXPECT_NE(serial.File, serial.Before);
        EXPECT_EQ(serial.Read.size(), kEntries - 1 + 6);  // one removed, six added
        return;
    }
    const std::string failing = NameOf(kFailingPath);
    EXPECT_EQ(serial.Error, c.Fails == Failure::Throws ? "the update lost " + failing
                                                       : "Missing modified data for '" + failing + "'.");
    EXPECT_EQ(parallel.File, parallel.Before);
    // Nothing asked after the failure; the entries before it were written, none after.
    EXPECT_EQ(parallel.Asked.back(), failing);
    EXPECT_EQ(serial.Asked.back(), failing);
    ASSERT_FALSE(parallel.Progress.empty());
    // Entry 61 is one of the copied ones (61 % 4 is 1). A failure met while preparing ahead must
    // therefore wait until everything sorted before it, copied entries included, has been written
    // and reported.
    EXPECT_TRUE(parallel.Progress.back().starts_with("Writing " + NameOf(kFailingPath - 1) + " "))
        << parallel.Progress.back();
}

// The last case has a budget of 1 MiB, more than all its modified content together, so the budget
// does not hold back preparation and the failure can be met well before its turn to be written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelSave,
    ::testing::Values(SaveCase{"ManySmallEntries", 4096, 0, false, Failure::None},
                      SaveCase{"EntriesLargerThanTheBudget", 2048, 40000, false, Failure::None},
                      SaveCase{"Encrypted", 8192, 5000, true, Failure::None},
                      SaveCase{"ProviderFailsInTheMiddle", 4096, 0, false, Failure::Throws},
                      SaveCase{"ProviderHasNothingInTheMiddle", 1 << 20, 3000, false, Failure::Missing}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ParallelSaveStop, CancelledInTheMiddleStopsAndLeavesTheArchive) {
    TempFolder folder;
    const auto pck = folder / "c.pck";
    FixtureArchive fixture;
    for (std::size_t i = 0; i < kEntries; ++i) {
        fixture.Entries.push_back({NameOf(i), ContentOf(i, 20000, 1)});
    }
    WriteArchive(pck, fixture);
    const Bytes before = ReadFile(pck);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    PckPathSet modified;
    for (std::size_t i = 0; i < kEntries; ++i) {
        modified.Add(NameOf(i));
    }
    std::stop_source stop;
    std::size_t askedAfterStop = 0;
    const PckPendingDataProvider provider = [&](const std::string& path,
                                                std::stop_token) -> std::optional<PckPendingEntryData> {
        // Counted before the stop is requested below, so the request for entry 40 itself does not
        // count, but one for any later entry would.
        askedAfterStop += stop.stop_requested() ? 1 : 0;
        if (path == NameOf(40)) {
            stop.request_stop();
        }
        // Content is returned even for the entry that requested the stop, so the save has to
        // notice the cancellation by its own token. Each entry gets the same 262 bytes (7 * 37 +
        // 3), about 31 KB in all, far below the budget.
        return PckPendingEntryData{ContentOf(7, 20000, 3), true};
    };
    int lastWritten = 0;
    const PckSaveProgressSink progress = [&](const PckSaveProgress& p) {
        // Later phases carry a processed count as well, so only this one tells how far the writing
        // went.
        if (p.Phase == "Writing") {
            lastWritten = p.Processed;
        }
    };
    PckStreamSaveOptions options;
    options.Threads = 4;
    options.PendingBudget = 1 << 20;
    const auto error = CaptureError([&] {
        PckArchiveSaveEngine::StreamSave(archive, modified, provider, std::nullopt, progress,
                                         stop.get_token(), options);
    });
    EXPECT_EQ(error.Kind(), PckErrorKind::Cancelled);
    EXPECT_EQ(askedAfterStop, 0u);
    // Processed counts from one, so entry 40, with 40 entries sorted before it, is number 41.
    EXPECT_LE(lastWritten, 41);  // at most up to the entry whose asking stopped the save
    EXPECT_EQ(ReadFile(pck), before);
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
    EXPECT_EQ(archive.Entries.size(), kEntries);
}

}  // namespace
