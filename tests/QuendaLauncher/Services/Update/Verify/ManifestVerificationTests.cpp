/*
 * Runs the check of an installed release against its manifest on real files in a temporary folder,
 * and compares the mismatches, progress reports, log lines and number of hashed files it yields. A
 * test builds a VerifyBed, which publishes and installs a small release, then changes the
 * installed copy or the manifest and calls Run, which packs the outcome of one check into a
 * Result. The engine, its cache file and the archives' marks outlive a Run, so a second Run on the
 * same bed starts from what the first one left. The caching tests depend on that order, while the
 * fault table takes a new bed for each case.
 */
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/ReleasePublisher.h"
#include "tests/fixtures/TempDirectory.h"
#include "tests/fixtures/VerifyFixtures.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using ::testing::Contains;
using Testing::CountingHashService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Testing::LogRecorder;
using ::testing::Not;
using Testing::RecordingProgress;
using Testing::TempDirectory;
using ::testing::UnorderedElementsAreArray;

// A release of three regular files, a file the verification never checks and two archives (4 and
// 5 inner files), published and installed by copying its content folder, and the engine over it.
class VerifyBed {
public:
    // addContent runs before the release is published, so whatever it writes is listed in the
    // manifest and copied into the client like the built-in files.
    explicit VerifyBed(const std::function<void(const fs::path& content)>& addContent = {}) {
        for (const char* sub : {"bin", "logs", "data"}) {
            fs::create_directories(content_ / sub);
        }
        // Noise takes a length and a seed. The fault cases build on this: 999 bytes with seed 3 is
        // a wrong size, 1000 bytes with seed 99 is other content of the same size.
        PckFixtures::WriteFile(content_ / "bin" / "client.dat", PckFixtures::Noise(1000, 3));
        PckFixtures::WriteFile(content_ / "bin" / "options.cfg", PckFixtures::Noise(300, 4));
        PckFixtures::WriteFile(content_ / "readme.txt", PckFixtures::Noise(200, 5));
        // The log file is part of the release and counts among the 4 files of the completion
        // message, yet only 3 files are ever hashed.
        PckFixtures::WriteFile(content_ / "logs" / "first.log", PckFixtures::Noise(50, 6));
        for (int i = 0; i < 2; ++i) {
            // i = 0 gives data/a.pck with 4 inner files and i = 1 gives data/b.pck with 5. The
            // archives are kept in memory so that a test can alter a copy and write it over the
            // installed one.
            archives_.push_back(Testing::NumberedArchive(4 + i, 10 * i));
            PckFixtures::WriteArchive(content_ / "data" / Name(i), archives_[i]);
        }
        // Calling an empty std::function throws, and the default argument is empty.
        if (addContent) {
            addContent(content_);
        }
        Testing::ReleasePublisher publisher(folder_ / "site" / "_game");
        Testing::ReleaseOptions options;
        options.Version = 7;
        manifest_ = publisher.Publish(content_, options).Manifest;
        // The client is a copy made after publishing, so damage done to it leaves both the content
        // folder and the manifest as they were.
        fs::copy(content_, client_, fs::copy_options::recursive);

        GameUpdateServiceOptions engineOptions;
        engineOptions.GameDirectory = client_;
        engineOptions.VerifyDirectory = folder_ / "verify";
        // The engine shares hashes_ with the bed, which lets Run count the reads and lets a test
        // hook into them.
        engine_ = std::make_unique<GameUpdateService>(nullptr, hashes_, patches_,
                                                      Pck::PckContentKeyProvider{}, nullptr, clock_,
                                                      Testing::TestPayloadFetchPool(), engineOptions);
    }

    static std::string Name(int i) { return std::string(1, char('a' + i)) + ".pck"; }
    fs::path Installed(int i) const { return client_ / "data" / Name(i); }
    // Tests pair Container(i) with Installed(i), so the manifest has to list data/a.pck before
    // data/b.pck. The entry is returned by value and stays as it was if a test edits the manifest
    // later.
    PckContainerEntry Container(int i) const { return Json::Items(manifest_.pckContainers)[i]; }
    // An unlisted path throws, so a mistyped expectation fails the test instead of being compared
    // with an empty entry.
    FileHashInfo Regular(std::string_view path) const {
        for (const FileEntry& file : Json::Items(manifest_.files)) {
            if (file.path == path) {
                return FileHashInfo::From(file);
            }
        }
        throw std::logic_error("not in the release: " + std::string(path));
    }

    // What one run produced, copied out of the recorders because those end with Run.
    struct Result {
        std::vector<FileHashInfo> Mismatches;
        std::vector<DualProgress> Progress;
        std::vector<std::string> Log;
        int HashReads = 0;

        bool Logged(std::string_view text) const {
            return std::any_of(Log.begin(), Log.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        }
    };

    // Does one check over the bed's current manifest and client folder. The recorders are new for
    // each call, so log lines and reports of an earlier run cannot satisfy an expectation about
    // this one.
    Result Run(const ManifestVerifyOptions& options = {}) {
        Result result;
        RecordingProgress progress;
        LogRecorder log;
        // The hash service lives as long as the bed, so without this reset the second run of a
        // test would report the first run's reads too.
        hashes_->Reads = 0;
        result.Mismatches = engine_->VerifyAgainstManifest(manifest_, &progress, {}, options);
        result.Progress = progress.Reports();
        result.Log = log.Lines();
        result.HashReads = hashes_->Reads;
        return result;
    }

    // The order of the members matters: content_ and client_ are built from folder_, and patches_
    // from clock_. Members are destroyed in reverse, so the engine is gone before the temporary
    // folder is.
    TempDirectory folder_;
    fs::path content_ = folder_ / "content";
    fs::path client_ = folder_ / "client";
    std::vector<PckFixtures::FixtureArchive> archives_;
    ChunkManifest manifest_;
    ManualClock clock_;
    std::shared_ptr<CountingHashService> hashes_ = std::make_shared<CountingHashService>();
    std::shared_ptr<PckPatchService> patches_ = std::make_shared<PckPatchService>(
        std::make_shared<Pck::PckArchiveService>(), clock_, Pck::PckContentKeyProvider{}, "unknown");
    std::unique_ptr<GameUpdateService> engine_;
};

// Every report carries the run's phase and stays inside the band of its stage; the last one is the
// completion.
void ExpectBands(const std::vector<DualProgress>& reports, std::int32_t phase, std::string_view last) {
    // front() and back() below need at least one report; the assertion leaves this helper before
    // they are reached.
    ASSERT_FALSE(reports.empty());
    for (const DualProgress& report : reports) {
        EXPECT_EQ(report.Phase, phase) << report.Message;
        std::pair<int, int> band{0, 0};  // step starts leave the percent at 0
        if (report.Message.starts_with("Size check: ")) {
            band = {0, 15};
        } else if (report.Message.starts_with("Hashing: ") ||
                   report.Message.starts_with("Checking file contents")) {
            band = {15, 55};
        } else if (report.Message.starts_with("PCK check: ") ||
                   report.Message.starts_with("Checking archive: ")) {
            band = {55, 100};
        } else if (report.Message.starts_with("File check complete")) {
            band = {100, 100};
        }
        // A message that matches none of the prefixes keeps the band 0 to 0, so a new kind of
        // message with a percent above 0 fails here until it is given a band.
        EXPECT_GE(report.OverallPercent, band.first) << report.Message;
        EXPECT_LE(report.OverallPercent, band.second) << report.Message;
    }
    EXPECT_EQ(reports.front().Message, "Preparing local file check...");
    EXPECT_TRUE(reports.front().IsStepStart);
    EXPECT_EQ(reports.back().Message, last);
    EXPECT_EQ(reports.back().OverallPercent, 100);
}

TEST(ManifestVerification, AnInstalledReleaseVerifiesCleanAndASecondRunReadsNothing) {
    VerifyBed bed;
    const auto first = bed.Run();
    EXPECT_THAT(first.Mismatches, IsEmpty());
    EXPECT_EQ(first.HashReads, 3);  // the excluded log file is never read
    ExpectBands(first.Progress, DualProgress::PhaseVerifying, "File check complete: 4 files, 2 archives");
    EXPECT_TRUE(first.Logged("Checking local files against v7: Verifying"));
    EXPECT_TRUE(first.Logged("FullCheck completed in"));
    // The summary is written only when something differs, so its absence is part of a clean
    // result.
    EXPECT_FALSE(first.Logged("IntegritySummary"));
    EXPECT_TRUE(fs::is_regular_file(bed.folder_ / "verify" / std::string(LocalHashCache::FileName)));

    const auto second = bed.Run();
    EXPECT_THAT(second.Mismatches, IsEmpty());
    // Sizes and time stamps still match the cache, so all 3 regular files are answered from it and
    // both archives are skipped by their marks.
    EXPECT_EQ(second.HashReads, 0);
    EXPECT_TRUE(second.Logged("Phase 2: 0 corrupted (3 files in 0.0s, 0 computed, 3 from mtime cache"));
    EXPECT_TRUE(
        second.Logged("(2 containers in 0.0s, markSkips=2, indexChecks=0, innerReads=0, fullChecks=0, "
                      "mode=fast)"));

    // Full check: every file hashed again, no archive skipped by its mark.
    ManifestVerifyOptions full;
    // With marks ignored, the archives are settled by hashing each one whole. That hash matches,
    // which is why innerReads stays at 0 in the log line below.
    full.FullCheck = true;
    const auto third = bed.Run(full);
    EXPECT_THAT(third.Mismatches, IsEmpty());
    EXPECT_EQ(third.HashReads, 3);
    EXPECT_TRUE(third.Logged("3 computed, 0 from mtime cache"));
    EXPECT_TRUE(third.Logged("markSkips=0, indexChecks=0, innerReads=0, fullChecks=0, mode=full"));
    EXPECT_TRUE(third.Logged("PCK container skipped: data/a.pck (a), reason=archive-hash-computed-match"));
}

// Checks one after another share the cache they loaded while its file holds it; a file written
// by anyone else since is read again.
TEST(ManifestVerification, ARunTakesTheCacheTheLastRunLeftUnlessItsFileChanged) {
    VerifyBed bed;
    const fs::path file = bed.folder_ / "verify" / std::string(LocalHashCache::FileName);
    bed.Run();
    // Comparing the shared pointers tests identity: an equal pointer means that the engine handed
    // out the same object and did not load the file again.
    const std::shared_ptr<LocalHashCache> held = bed.engine_->LoadHashCache(file);
    EXPECT_EQ(bed.Run().HashReads, 0);
    EXPECT_EQ(bed.engine_->LoadHashCache(file), held);

    // Another writer's cache says that bin/client.dat, unchanged on disk, holds other content.
    const fs::path client = bed.client_ / "bin" / "client.dat";
    LocalHashCache other;
    // Stores a wrong hash for the file as it now is on disk, so the next run takes the entry as
    // current and does not read the file.
    other.Set(client, bed.client_, std::string(64, 'b'));
    other.Save(file);
    const auto after = bed.Run();
    EXPECT_NE(bed.engine_->LoadHashCache(file), held);
    // The other cache knows only bin/client.dat. The two remaining files, bin/options.cfg and
    // readme.txt, have no entry and are hashed, while the mismatch of client.dat comes from the
    // cache alone.
    EXPECT_EQ(after.HashReads, 2);
    ASSERT_EQ(after.Mismatches.size(), 1u);
    EXPECT_EQ(after.Mismatches[0].Path, "bin/client.dat");

    // Entries stored and not saved are not taken as the file's.
    const std::shared_ptr<LocalHashCache> unsaved = bed.engine_->LoadHashCache(file);
    // This changes the object in memory but not the file, so the two no longer agree and the next
    // load has to give a different object.
    unsaved->Set("extra", std::string(64, 'c'), 1, 1);
    EXPECT_NE(bed.engine_->LoadHashCache(file), unsaved);
}

// One kind of damage with the outcome it must have. HashReads starts from the 3 hashable regular
// files and drops by one for a file already rejected by its size or absence. Counters stays empty
// where no mismatch is expected, since no summary is logged then.
struct FaultCase {
    std::string Name;
    std::function<void(VerifyBed&)> Damage;
    std::function<std::vector<FileHashInfo>(const VerifyBed&)> Expected;
    std::string Counters;  // the summary's counters after "total=…, "
    int HashReads;
};

TEST(ManifestVerification, EachFaultIsFoundWithItsCounterAndTheRunGoesOn) {
    // An archive that is missing or cannot be opened is expected as one entry for the whole
    // container. Damage inside an archive that opens is expected as the single inner file.
    const std::vector<FaultCase> cases = {
        {"wrong size",
         [](VerifyBed& bed) {
             // One byte short of 1000: the size stage rejects it, so its content is not hashed and
             // 2 reads remain.
             PckFixtures::WriteFile(bed.client_ / "bin/client.dat", PckFixtures::Noise(999, 3));
         },
         [](const VerifyBed& bed) { return std::vector{bed.Regular("bin/client.dat")}; },
         "regularMissing=0, regularSize=1, regularHash=0, pckMissing=0, pckExact=0", 2},
        {"wrong hash",
         [](VerifyBed& bed) {
             // The length is still 1000, so the file passes the size stage and only its hash gives
             // it away, after all 3 reads.
             PckFixtures::WriteFile(bed.client_ / "bin/client.dat", PckFixtures::Noise(1000, 99));
         },
         [](const VerifyBed& bed) { return std::vector{bed.Regular("bin/client.dat")}; },
         "regularMissing=0, regularSize=0, regularHash=1, pckMissing=0", 3},
        {"missing file", [](VerifyBed& bed) { fs::remove(bed.client_ / "readme.txt"); },
         [](const VerifyBed& bed) { return std::vector{bed.Regular("readme.txt")}; },
         "regularMissing=1, regularSize=0, regularHash=0, pckMissing=0", 2},
        {"damaged inner file",
         [](VerifyBed& bed) {
             auto damaged = bed.archives_[1];
             // Flipping one bit keeps the length of the content, so a comparison of sizes cannot
             // find it.
             damaged.Entries[2].Content[0] ^= 1;
             PckFixtures::WriteArchive(bed.Installed(1), damaged);
         },
         [](const VerifyBed& bed) {
             // Index 2 must name the same file in the manifest as in the fixture's entries, so
             // this relies on both keeping one order.
             return std::vector{FileHashInfo::From(bed.Container(1).Files()[2], "data/b.pck")};
         },
         "pckMissing=0, pckExact=0, pckArchiveSize=0, pckArchiveHash=0, pckInner=1, pckUnreadable=0, "
         "pckFailed=0",
         3},
        {"extra inner file",
         [](VerifyBed& bed) {
             auto extra = bed.archives_[0];
             extra.Entries.push_back({"obj\\extra.bin", PckFixtures::Noise(64, 77)});
             PckFixtures::WriteArchive(bed.Installed(0), extra);
         },
         [](const VerifyBed&) {
             // The manifest knows nothing of this file, so the entry has no hash and no size. Its
             // path comes back with a forward slash although the archive was written with a
             // backslash.
             return std::vector{FileHashInfo{"", "obj/extra.bin", "data/a.pck", std::nullopt}};
         },
         "pckInner=1, pckUnreadable=0, pckFailed=0", 3},
        {"missing container", [](VerifyBed& bed) { fs::remove(bed.Installed(0)); },
         [](const VerifyBed& bed) { return std::vector{FileHashInfo::From(bed.Container(0))}; },
         "regularHash=0, pckMissing=1, pckExact=0", 3},
        {"unreadable container",
         [](VerifyBed& bed) { PckFixtures::WriteFile(bed.Installed(0), PckFixtures::Noise(400, 9)); },
         [](const VerifyBed& bed) { return std::vector{FileHashInfo::From(bed.Container(0))}; },
         "pckInner=0, pckUnreadable=0, pckFailed=1", 3},
        {"excluded file changed", [](VerifyBed& bed) { fs::remove(bed.client_ / "logs/first.log"); },
         [](const VerifyBed&) { return std::vector<FileHashInfo>{}; }, "", 3},
    };
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(fault.Name);
        VerifyBed bed;
        // The damage comes before the bed's first run, so there is no earlier cache or mark that
        // could hide it.
        fault.Damage(bed);
        const auto result = bed.Run();
        const auto expected = fault.Expected(bed);
        EXPECT_THAT(result.Mismatches, UnorderedElementsAreArray(expected));
        EXPECT_EQ(result.HashReads, fault.HashReads);
        ExpectBands(result.Progress, DualProgress::PhaseVerifying,
                    "File check complete: 4 files, 2 archives");
        // Only the excluded log file gets here: its removal is no mismatch, so there is no summary
        // or sample to look at.
        if (expected.empty()) {
            EXPECT_FALSE(result.Logged("IntegritySummary"));
            continue;
        }
        EXPECT_TRUE(
            result.Logged("IntegritySummary: manifest=v7 build=build-1, local=v0 localBuild=?, total=" +
                          std::to_string(expected.size()) + ", "));
        EXPECT_TRUE(result.Logged(fault.Counters)) << fault.Counters;
        // Each case that reaches this point expects exactly one mismatch, so the first sample in
        // the log is known.
        EXPECT_TRUE(result.Logged("IntegritySamples: sample=" +
                                  VerificationTexts::FormatIntegritySample(expected[0])));
        // The other archive was still checked.
        EXPECT_TRUE(std::any_of(
            result.Progress.begin(), result.Progress.end(),
            [](const DualProgress& report) { return report.Message == "PCK check: 2/2 \u2022 b"; }));
    }
}

TEST(ManifestVerification, AScopeChecksOnlyItsEntriesAndTheCallersPhase) {
    VerifyBed bed;
    // Both removed items lie outside the scope. A clean result therefore shows that they were not
    // looked at.
    fs::remove(bed.client_ / "readme.txt");
    fs::remove(bed.Installed(0));
    ManifestVerifyOptions options;
    options.Scope = std::set<std::string>{"bin/client.dat", "data/b.pck"};
    options.Phase = DualProgress::PhaseCheckingExistingFiles;
    const auto result = bed.Run(options);
    EXPECT_THAT(result.Mismatches, IsEmpty());
    EXPECT_EQ(result.HashReads, 1);
    // The totals count the scope and not the release: 1 file and 1 archive instead of 4 and 2.
    ExpectBands(result.Progress, DualProgress::PhaseCheckingExistingFiles,
                "File check complete: 1 files, 1 archives");
    EXPECT_TRUE(result.Logged("Checking local files against v7: CheckingExistingFiles"));
}

TEST(ManifestVerification, TouchedAndForcedContainersAreReadAgainDespiteTheirMarks) {
    VerifyBed bed;
    // This first run over intact files leaves the marks that the later runs have to overrule.
    bed.Run();
    // Same sizes, so only a read finds it: the mark still names the old stamp.
    auto damaged = bed.archives_[0];
    damaged.Entries[1].Content[3] ^= 1;
    PckFixtures::WriteArchive(bed.Installed(0), damaged);
    const FileHashInfo inner = FileHashInfo::From(bed.Container(0).Files()[1], "data/a.pck");

    ManifestVerifyOptions touched;
    // Names the inner file together with its archive; that is enough for data/a.pck to be read
    // again.
    touched.TouchedInnerFiles = {inner};
    EXPECT_THAT(bed.Run(touched).Mismatches, UnorderedElementsAreArray({inner}));

    ManifestVerifyOptions forced;
    // Other letter case and separators than the manifest's data/a.pck, so the match has to
    // disregard both.
    forced.ForcedContainers = {"DATA\\A.PCK"};
    const auto exact = bed.Run(forced);
    EXPECT_THAT(exact.Mismatches, UnorderedElementsAreArray({inner}));
    // The forced archive is first compared as a whole: its size still fits, its hash does not. Its
    // inner files are then read, and the one damaged file is what gets reported, not the
    // container.
    EXPECT_TRUE(exact.Logged("pckExact=1, pckArchiveSize=0, pckArchiveHash=1, pckInner=1"));

    // Repaired, under a release whose archive size differs: every inner file is read, all intact,
    // and the cache is saved at once, before the run ends.
    PckFixtures::WriteArchive(bed.Installed(0), bed.archives_[0]);
    (*bed.manifest_.pckContainers)[0].archiveSize += 1;
    const auto repaired = bed.Run(forced);
    // A different archive size alone is no mismatch as long as every inner file is intact.
    EXPECT_THAT(repaired.Mismatches, IsEmpty());
    EXPECT_TRUE(repaired.Logged("Hash cache checkpoint saved: reason=pck-verified"));
}

// An archive of exactly the size of a stale build's archive is read whole on the first run, even
// without a hint, and skipped by its marks from then on.
TEST(ManifestVerification, AStaleSizedArchiveIsReadInFullOnce) {
    constexpr std::int64_t staleSize = 1712611;
    VerifyBed bed([&](const fs::path& content) {
        const fs::path pck = content / "data" / "configs.pck";
        PckFixtures::FixtureArchive archive = Testing::NumberedArchive(2, 40);
        // A first guess that leaves 4096 bytes for everything in the archive besides the filler.
        std::int64_t filler = staleSize - 4096;
        for (int attempt = 0; attempt < 8; ++attempt) {
            // Drops the filler of the previous attempt and keeps the two numbered files, so there
            // is one filler at a time.
            archive.Entries.resize(2);
            archive.Entries.push_back(
                {"obj\\filler.bin", PckFixtures::Noise(static_cast<std::size_t>(filler), 41)});
            PckFixtures::WriteArchive(pck, archive);
            const auto size = static_cast<std::int64_t>(fs::file_size(pck));
            if (size == staleSize) {
                return;
            }
            // Corrects by the error just measured: an archive 100 bytes too large makes the next
            // filler 100 bytes shorter. Several attempts are allowed because the archive need not
            // grow by exactly the filler's length.
            filler += staleSize - size;
        }
        FAIL() << "could not size the archive";
    });
    // FAIL inside the lambda only leaves the lambda, so the size is asserted again here to stop
    // the test itself.
    ASSERT_EQ(fs::file_size(bed.client_ / "data" / "configs.pck"), staleSize);

    const auto first = bed.Run();
    EXPECT_THAT(first.Mismatches, IsEmpty());
    EXPECT_TRUE(
        first.Logged("has the size of a stale finished archive, reading it in full: data/configs.pck"));
    EXPECT_TRUE(first.Logged("PCK container skipped: data/configs.pck (configs)"));

    const auto second = bed.Run();
    EXPECT_THAT(second.Mismatches, IsEmpty());
    EXPECT_FALSE(second.Logged("stale finished archive"));
    // All three archives, a, b and configs, are now skipped by their marks.
    EXPECT_TRUE(second.Logged("markSkips=3, indexChecks=0"));
}

TEST(ManifestVerification, AHostileManifestIsRefusedBeforeAnyFileIsOpened) {
    VerifyBed bed;
    (*bed.manifest_.files)[0].path = "../outside.dat";
    RecordingProgress progress;
    // The path climbs out of the game directory. The manifest has to be refused as a whole before
    // work starts, so not even the opening progress report is sent.
    EXPECT_THROW(bed.engine_->VerifyAgainstManifest(bed.manifest_, &progress, {}), InvalidDataError);
    EXPECT_EQ(bed.hashes_->Reads, 0);
    EXPECT_EQ(progress.Count(), 0u);
    // The engine creates its verify folder during a run, not on construction, so its absence shows
    // that the run did not get that far.
    EXPECT_FALSE(fs::exists(bed.folder_ / "verify"));
}

TEST(ManifestVerification, AStopRequestEndsTheRunWithoutSavingTheCache) {
    VerifyBed bed;
    std::stop_source stop;
    // Requests the stop from inside a hash read, so the run is already at work on the files when
    // it has to notice it.
    bed.hashes_->DuringRead = [&](const fs::path&) { stop.request_stop(); };
    RecordingProgress progress;
    EXPECT_THROW(bed.engine_->VerifyAgainstManifest(bed.manifest_, &progress, stop.get_token()),
                 CancelledError);
    // The bed has had no earlier run, so a cache file here could only come from the cancelled one.
    EXPECT_FALSE(fs::exists(bed.folder_ / "verify" / std::string(LocalHashCache::FileName)));
}

}  // namespace
}  // namespace QuendaLauncher
