/*
 * Runs the archive step of a verification over an installed copy of a small published release. A
 * test builds an ArchiveCheckBed, may damage installed archives or edit the manifest, calls Run,
 * and compares the counters, mismatches, checkpoints and progress. The hash cache and the record
 * of checked containers live in the bed and outlast a Run, so what one Run stores decides what the
 * next can skip. The order of Runs within a test therefore matters.
 */
#include "QuendaLauncher/Services/Update/Containers/PckArchiveCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Testing::LogRecorder;
using Testing::TempDirectory;

// A published release of three archives (4, 5 and 6 inner files) and a regular file, installed by
// copying its content folder, and a verification's archive step over it.
class ArchiveCheckBed {
public:
    ArchiveCheckBed() {
        for (int i = 0; i < 3; ++i) {
            archives_.push_back(Testing::NumberedArchive(4 + i, 10 * i));
            fs::create_directories(content_ / "data");
            PckFixtures::WriteArchive(content_ / "data" / Name(i), archives_[i]);
        }
        PckFixtures::WriteFile(content_ / "bin" / "client.dat", PckFixtures::Noise(1000, 3));
        Testing::ReleasePublisher publisher(folder_ / "site" / "_game");
        Testing::ReleaseOptions options;
        options.Version = 7;
        manifest_ = publisher.Publish(content_, options).Manifest;
        // Copied after publishing, so the install starts with the very content the manifest
        // describes; each test then departs from that matching state.
        fs::copy(content_, client_, fs::copy_options::recursive);
    }

    // Maps 0, 1, 2 to a.pck, b.pck, c.pck, which is also the order in which the tests index the
    // manifest's containers.
    static std::string Name(int i) { return std::string(1, char('a' + i)) + ".pck"; }
    fs::path Installed(int i) const { return client_ / "data" / Name(i); }

    struct Result {
        PckCheckCounters Counters;
        std::vector<FileHashInfo> Mismatches;
        std::vector<std::string> Checkpoints;
        std::vector<DualProgress> Progress;
    };

    // Fills one run description and passes every container through the check in manifest order.
    // The description holds pointers and a lambda that refer to locals of this function, so it
    // must not outlive the call.
    Result Run(bool fullCheck = false, std::set<std::string> forced = {}) {
        Result result;
        ProgressCallback<DualProgress> progress([&](const DualProgress& p) { result.Progress.push_back(p); });
        PckArchiveCheckRun run;
        run.Manifest = &manifest_;
        run.Cache = &cache_;
        // Folds the force flag into the text, so one list of strings shows both the reason and the
        // urgency, as in "pck-verified forced".
        run.Checkpoint = [&](std::string_view reason, bool force) {
            result.Checkpoints.push_back(std::string(reason) + (force ? " forced" : ""));
        };
        run.Mismatches = &result.Mismatches;
        run.FullCheck = fullCheck;
        run.ForcedContainers = std::move(forced);
        run.Progress = &progress;
        run.Started = clock_.SteadyNow();
        // Read from manifest_ on every Run, so a test's edit to a container entry takes effect the
        // next time. The inner total is summed before the first check: 4 + 5 + 6 = 15 for the
        // unedited release.
        const auto containers = Json::Items(manifest_.pckContainers);
        for (const auto& container : containers) {
            run.InnerTotal += static_cast<std::int64_t>(container.Files().size());
        }
        // State and check are new for each Run but receive the bed's checked_, so a later skip
        // rests on that record and the cache, not on leftovers in these objects.
        PckContainerState state(patches_, checked_, client_);
        PckArchiveCheck check(patches_, state, client_, clock_);
        for (std::size_t k = 0; k < containers.size(); ++k) {
            check.CheckContainer(run, containers[k], static_cast<int>(k), static_cast<int>(containers.size()),
                                 {});
        }
        result.Counters = run.Counters;
        return result;
    }

    // Declared first because content_ and client_ are built from it; it is also destroyed last,
    // after everything that uses the folder.
    TempDirectory folder_;
    fs::path content_ = folder_ / "content";
    fs::path client_ = folder_ / "client";
    std::vector<PckFixtures::FixtureArchive> archives_;
    ChunkManifest manifest_;
    ManualClock clock_;
    PckPatchService patches_{std::make_shared<Pck::PckArchiveService>(), clock_, {}, "unknown"};
    PckCheckedContainers checked_;
    LocalHashCache cache_;
};

// Sets the named fields and leaves the others at their defaults. As the tests compare whole
// structs, a counter that is not listed is asserted too: it must not have moved.
PckCheckCounters Counters(
    std::initializer_list<std::pair<std::int32_t PckCheckCounters::*, std::int32_t>> values) {
    PckCheckCounters counters;
    for (const auto& [field, value] : values) {
        counters.*field = value;
    }
    return counters;
}

TEST(PckArchiveCheck, ASecondRunOverAnUnchangedInstallReadsNoArchive) {
    ArchiveCheckBed bed;
    const auto first = bed.Run();
    EXPECT_THAT(first.Mismatches, IsEmpty());
    // Nothing is marked yet, so all three indexes are checked and each of the 4 + 5 + 6 inner
    // files is read.
    EXPECT_EQ(first.Counters,
              Counters({{&PckCheckCounters::IndexChecks, 3}, {&PckCheckCounters::InnerReads, 15}}));

    // Created after the first run, so the lines searched below come from the second.
    LogRecorder log(LogLevel::Info);
    const auto second = bed.Run();
    EXPECT_THAT(second.Mismatches, IsEmpty());
    EXPECT_EQ(second.Counters, Counters({{&PckCheckCounters::MarkSkips, 3}}));
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("PCK container current: data/b.pck (b), reason=content-mark, "
                                                "issues=0, indexEntries=not-read, innerReads=0")));

    // Progress stays in the archive band and ends there.
    ASSERT_FALSE(second.Progress.empty());
    for (const DualProgress& p : second.Progress) {
        EXPECT_GE(p.OverallPercent, 55);
        EXPECT_LE(p.OverallPercent, 100);
    }
    EXPECT_EQ(second.Progress.back().OverallPercent, 100);
    EXPECT_EQ(second.Progress.back().Message, "PCK check: 3/3 \u2022 c");
    // Each container's check opens with a step-start report, and no other report is one.
    std::vector<std::string> stepStarts;
    for (const DualProgress& p : second.Progress) {
        if (p.IsStepStart) {
            stepStarts.push_back(p.Message);
        }
    }
    EXPECT_THAT(stepStarts, ElementsAre("Checking archive: 1/3 \u2022 a", "Checking archive: 2/3 \u2022 b",
                                        "Checking archive: 3/3 \u2022 c"));
}

TEST(PckArchiveCheck, AFullCheckHashesEveryArchiveAndMarksItWithoutInnerReads) {
    ArchiveCheckBed bed;
    LogRecorder log(LogLevel::Info);
    const auto result = bed.Run(true);
    EXPECT_THAT(result.Mismatches, IsEmpty());
    // Each whole-archive hash matches the manifest, which settles the container without touching a
    // counter.
    EXPECT_EQ(result.Counters, PckCheckCounters{});
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("PCK container skipped: data/a.pck (a), "
                                                "reason=archive-hash-computed-match")));
    // An ordinary run can now skip all three, so a match by whole hash leaves the same kind of
    // mark as an inner check.
    EXPECT_EQ(bed.Run().Counters, Counters({{&PckCheckCounters::MarkSkips, 3}}));
}

TEST(PckArchiveCheck, FindingsAreCountedAndAnUnreadableArchiveIsReportedOnceWhileTheRunGoesOn) {
    ArchiveCheckBed bed;
    auto damaged = bed.archives_[1];
    // Flipping one bit keeps every size the same, so only the content of this one entry gives the
    // damage away.
    damaged.Entries[2].Content[0] ^= 1;
    PckFixtures::WriteArchive(bed.Installed(1), damaged);
    // Not an archive at all: its index cannot be read.
    PckFixtures::WriteFile(bed.Installed(0), PckFixtures::Noise(400, 9));
    fs::remove(bed.Installed(2));

    LogRecorder log(LogLevel::Warning);
    const auto result = bed.Run();
    const auto containers = Json::Items(bed.manifest_.pckContainers);
    // The unreadable and the missing archive are reported as whole containers, the damaged one
    // only through its third inner file.
    EXPECT_THAT(result.Mismatches, ElementsAre(FileHashInfo::From(containers[0]),
                                               FileHashInfo::From(containers[1].Files()[2], "data/b.pck"),
                                               FileHashInfo::From(containers[2])));
    // Only b.pck gets past its index, hence one index check and its 5 inner reads; a.pck fails
    // before that and c.pck is gone.
    EXPECT_EQ(result.Counters, Counters({{&PckCheckCounters::PckFailed, 1},
                                         {&PckCheckCounters::PckInner, 1},
                                         {&PckCheckCounters::PckMissing, 1},
                                         {&PckCheckCounters::IndexChecks, 1},
                                         {&PckCheckCounters::InnerReads, 5}}));
    EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("PCK verify failed for data/a.pck: ")));
    EXPECT_EQ(bed.Run().Counters.IndexChecks, 1);  // a container with findings gets no mark
}

TEST(PckArchiveCheck, AForcedContainerIsHashedWholeAndReadInFullWhenItsHashDiffers) {
    ArchiveCheckBed bed;
    // Marks all three containers, so that forcing has something to override.
    bed.Run();
    auto damaged = bed.archives_[2];
    damaged.Entries[0].Content[1] ^= 1;  // same sizes: the mark's size still fits, the stamp does not
    PckFixtures::WriteArchive(bed.Installed(2), damaged);

    // The forced paths are upper case, while the manifest's are lower case, so the match must
    // ignore case.
    const auto result = bed.Run(false, {"DATA/C.PCK", "DATA/A.PCK"});
    // b.pck is not forced and passes on its mark. a.pck matches its hash and adds nothing, so the
    // other three counts come from c.pck: read in full, archive hash different, one inner file
    // wrong.
    EXPECT_EQ(result.Counters, Counters({{&PckCheckCounters::PckExact, 1},
                                         {&PckCheckCounters::PckArchiveHash, 1},
                                         {&PckCheckCounters::PckInner, 1},
                                         {&PckCheckCounters::MarkSkips, 1}}));
    EXPECT_THAT(result.Mismatches,
                ElementsAre(FileHashInfo::From(Json::Items(bed.manifest_.pckContainers)[2].Files()[0],
                                               "data/c.pck")));
    // A container with a finding triggers no checkpoint.
    EXPECT_THAT(result.Checkpoints, IsEmpty());

    PckFixtures::WriteArchive(bed.Installed(2), bed.archives_[2]);
    // Pushes the write time well clear of the earlier writes, which might share a timestamp on a
    // file system with coarse times.
    fs::last_write_time(bed.Installed(2), fs::last_write_time(bed.Installed(2)) + std::chrono::seconds(3));
    // A reference into the bed's manifest, so the changed size stays in force for the later runs
    // as well.
    PckContainerEntry& c = (*bed.manifest_.pckContainers)[2];
    c.archiveSize += 1;  // the size differs: every inner file is read, all intact
    const auto repaired = bed.Run(false, {"DATA/C.PCK"});
    EXPECT_THAT(repaired.Mismatches, IsEmpty());
    // The differing archive size is counted, yet it is no mismatch because every inner file is
    // intact. The two archives not forced pass on their marks.
    EXPECT_EQ(repaired.Counters, Counters({{&PckCheckCounters::PckExact, 1},
                                           {&PckCheckCounters::PckArchiveSize, 1},
                                           {&PckCheckCounters::MarkSkips, 2}}));
    EXPECT_THAT(repaired.Checkpoints, ElementsAre("pck-verified forced"));
    // The full read renewed the mark of c.pck, so a plain run skips it even though the manifest's
    // archive size is still off by one.
    EXPECT_EQ(bed.Run().Counters, Counters({{&PckCheckCounters::MarkSkips, 3}}));
}

TEST(PckArchiveCheck, AContainerPathOutsideTheClientFolderEndsTheVerification) {
    ArchiveCheckBed bed;
    (*bed.manifest_.pckContainers)[1].path = "..\\outside.pck";
    // Unlike an unreadable archive, which is reported while the run goes on, a path that climbs
    // out of the client folder throws through Run to the caller.
    EXPECT_ANY_THROW(bed.Run());
}

}  // namespace
}  // namespace QuendaLauncher
