/*
 * Builds a small container on disk and verifies it against a list of expected hashes under
 * different worker counts and budgets, demanding the same outcome from each. A case changes the
 * archive or the list; Container applies that change, writes the file once and then serves several
 * Verify runs. Each run gathers what a caller could observe into an Outcome. The first test
 * compares whole Outcomes with the one-worker run, the second stops a run from inside its progress
 * callback and counts what was done by then.
 */
#include "QuendaLauncher/Services/Pck/PckVerifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using Testing::LogRecorder;
using Testing::TempDirectory;

// Content that compresses, of a given size, different for every seed.
Pck::Bytes Text(std::size_t size, int seed) {
    const std::string word = "vertex " + std::to_string(seed) + " bone ";
    Pck::Bytes bytes;
    // Whole words are added until the size is reached or passed, then the surplus is cut:
    // Text(1800, 1) appends its 14-byte word 129 times, 1,806 bytes, and drops the last 6.
    while (bytes.size() < size) {
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(size);
    return bytes;
}

// Everything a verification shows its caller: what it returned or the failure it ended with, the
// progress reports, the log lines and the hash cache it left.
struct Outcome {
    std::vector<FileHashInfo> Problems;
    std::string Failure;
    std::vector<std::tuple<int, int, std::string>> Progress;
    std::vector<std::string> Log;
    std::size_t CachedCount = 0;
    PckFixtures::Bytes CacheFile;

    // Compares member by member and the vectors in order, so progress reports or log lines in
    // another order make two runs unequal even when both found the same damaged files.
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A container of 40 entries, compressed and stored, small and large, with one entry changed by
// each case, checked against the list of the intact entries.
struct Case {
    std::string name;
    // Runs after the list was filled from the intact entries and before the archive is written, so
    // it can alter either side without the other following.
    std::function<void(PckFixtures::FixtureArchive&, std::vector<FileHashInfo>&)> change;
    std::string shows;  // a log line that shows the change was found
};

class Container {
public:
    explicit Container(const Case& c) {
        archive_.Flags = 0x40000000;
        archive_.AesKey = Pck::Bytes(16, 7);
        for (int i = 0; i < 40; ++i) {
            PckFixtures::FixtureEntry entry;
            // The archive stores the name with a backslash while the expected list uses a slash,
            // so the verifier has to bring both to one form to pair them.
            entry.GbkPath = "models\\" + std::to_string(i) + ".ski";
            entry.Content = i % 3 == 0 ? PckFixtures::Noise(500 + 997 * i, i) : Text(300 + 1500 * i, i);
            expected_.push_back(FileHashInfo{PckFixtures::Sha256Hex(entry.Content),
                                             "models/" + std::to_string(i) + ".ski", "models.pck",
                                             static_cast<std::int64_t>(entry.Content.size())});
            archive_.Entries.push_back(std::move(entry));
        }
        c.change(archive_, expected_);
        PckFixtures::WriteArchive(pck_, archive_);
    }

    Outcome Verify(const PckVerifyOptions& options, std::stop_source* stopAt = nullptr, int stopAfter = 0) {
        ManualClock clock;  // never advanced: every timing in the log reads 0
        PckPatchService service{std::make_shared<Pck::PckArchiveService>([](const fs::path&) {
                                    return std::optional<Pck::Bytes>(Pck::Bytes(16, 7));
                                }),
                                clock,
                                {},
                                "unknown"};
        service.Verifier().SetOptions(options);
        // The cache is empty and the service new in each run, so hashes stored by one run cannot
        // spare the next one its reads.
        LocalHashCache cache;
        Outcome outcome;
        {
            LogRecorder log;
            try {
                outcome.Problems = service.VerifyPckFiles(
                    pck_, "models.pck", expected_, &cache,
                    [&](int done, int total, const std::string& path) {
                        // Appended without a lock, so the test relies on the verifier never making
                        // two progress calls at once, whatever the worker count.
                        outcome.Progress.emplace_back(done, total, path);
                        if (stopAt != nullptr && done == stopAfter) {
                            stopAt->request_stop();
                        }
                    },
                    {}, stopAt != nullptr ? stopAt->get_token() : std::stop_token());
            } catch (const std::exception& failure) {
                outcome.Failure = typeid(failure).name() + std::string(": ") + failure.what();
            }
            outcome.Log = log.Lines();
        }
        outcome.CachedCount = cache.Count();
        cache.Save(folder_ / "cache.db");
        outcome.CacheFile = PckFixtures::ReadFile(folder_ / "cache.db");
        return outcome;
    }

private:
    TempDirectory folder_;
    fs::path pck_ = folder_ / "models.pck";
    PckFixtures::FixtureArchive archive_;
    std::vector<FileHashInfo> expected_;
};

// The changes aim at different checks: flipping one bit of entry 11 keeps its size, so its hash
// has to reveal it, while raising the listed size of entry 25 from 37,800 to 37,801 is settled by
// the sizes and leaves 39 of 40 entries to hash. The clean case has to stay first, because the
// cancellation test picks it by index.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"clean", [](auto&, auto&) {}, "PCK verify done: models.pck, corrupted=0, exact=40/40"},
        {"entry past the end",
         [](PckFixtures::FixtureArchive& archive, auto&) {
             archive.Entries[7].Offset = 0x10000000;  // past the end of the file
         },
         "PCK damaged files in models.pck: 1 total, sample: models/7.ski: "},
        {"different content",
         [](PckFixtures::FixtureArchive& archive, auto&) { archive.Entries[11].Content[5] ^= 1; },
         "PCK verify done: models.pck, corrupted=1, exact=40/40"},
        {"missing entry", [](PckFixtures::FixtureArchive& archive,
                             auto&) { archive.Entries.erase(archive.Entries.begin() + 20); }},
        {"wrong size", [](auto&, std::vector<FileHashInfo>& expected) { *expected[25].Size += 1; },
         "PCK verify plan: models.pck, exactChecks=39, innerCacheHits=0, innerCacheMismatches=0, missing=0, "
         "extra=0, sizeMismatch=1"},
        {"unreadable container",
         [](PckFixtures::FixtureArchive& archive, auto&) {
             // The entries are encrypted under a key other than the one the lookup in Verify
             // returns. The run gives up at 16 failed reads, with 24 of the 40 entries not
             // attempted.
             for (auto& entry : archive.Entries) {
                 entry.Encrypt = true;
             }
             archive.AesKey = Pck::Bytes(16, 8);
         },
         "PCK container unreadable: models.pck, failedReads=16, attemptedReads=16, threshold=16"},
    };
    return cases;
}

TEST(PckVerifier, EveryCoreGivesWhatOneWorkerGives) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Container container(c);
        const Outcome serial = container.Verify(PckVerifyOptions{1});
        EXPECT_THAT(serial.Log, testing::Contains(testing::StartsWith(c.shows)));
        // The default pool, and four workers whose budget is smaller than most single entries.
        EXPECT_EQ(container.Verify(PckVerifyOptions{}), serial);
        EXPECT_EQ(container.Verify(PckVerifyOptions{4, 1024}), serial);
    }
}

TEST(PckVerifier, ACancellationInTheMiddleStopsWhereOneWorkerStops) {
    Container container(Cases()[0]);
    for (const PckVerifyOptions& options :
         {PckVerifyOptions{1}, PckVerifyOptions{8}, PckVerifyOptions{4, 1024}}) {
        // A stop source cannot be reset once a stop was requested, so each run gets its own.
        std::stop_source stop;
        const Outcome outcome = container.Verify(options, &stop, 10);
        EXPECT_THAT(outcome.Failure, testing::HasSubstr("Cancelled"));
        // The tenth report itself requests the stop, so it has to be the last one. Workers may
        // have read ahead, but nothing beyond the tenth entry may be reported or cached.
        ASSERT_EQ(outcome.Progress.size(), 10u);
        EXPECT_EQ(std::get<0>(outcome.Progress.back()), 10);
        EXPECT_EQ(outcome.CachedCount, 10u);  // no digest stored past the stop
    }
}

}  // namespace
}  // namespace QuendaLauncher
