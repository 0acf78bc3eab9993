/*
 * Exercises the state of one verification run: hashing files against their expected hashes through
 * a shared cache, progress and counters, the limit on parallel work, scope rules, and the choice
 * of the manifest that archives are compared with. HashingFixture owns the files, cache, clock and
 * counting hash service, and each Run call builds a new state over them. What one run leaves in
 * the cache is therefore what the next one finds, and most hashing tests rely on that order.
 */
#include "QuendaLauncher/Services/Update/Verify/VerifyRunState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/VerifyFixtures.h"

namespace QuendaLauncher {
namespace {

using Testing::CountingHashService;
using Testing::RecordingProgress;
using Testing::TempDirectory;
using Testing::WriteText;

// Owns everything a run only points to, so it must outlive each state that Run returns. The cache
// and the read counter carry over from run to run, while a state's own counters start again.
struct HashingFixture {
    TempDirectory client;
    CountingHashService hashes;
    LocalHashCache cache;
    ManualClock clock;
    std::vector<FileHashInfo> files;

    // Writes count files and lists them with their right hashes.
    explicit HashingFixture(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string path = "data/file" + std::to_string(i) + ".bin";
            // The content includes the path, so each file has its own hash and a mix-up between
            // two files would show as a mismatch.
            const std::string content = "content of " + path;
            WriteText(client / path, content);
            files.push_back(FileHashInfo{Sha256Hex(content), path, std::nullopt,
                                         static_cast<std::int64_t>(content.size())});
        }
    }

    // The defaults give an ordinary cached run without reports. A parallelism of 0 names no limit
    // of the test's own and leaves the choice to the run.
    VerifyRunState Run(IProgress<DualProgress>* progress = nullptr, bool forceFull = false,
                       int parallelism = 0, std::stop_token token = {}) {
        VerifyRunSettings settings;
        settings.GameDirectory = client.Path();
        settings.Hashes = &hashes;
        settings.Cache = &cache;
        settings.Progress = progress;
        settings.ForceFull = forceFull;
        settings.Parallelism = parallelism;
        settings.Token = std::move(token);
        return VerifyRunState(std::move(settings), clock);
    }
};

// Sorted because files are hashed several at a time, so the order in which mismatches are found is
// not fixed.
std::vector<std::string> MismatchPaths(const VerifyRunState& run) {
    std::vector<std::string> paths;
    for (const FileHashInfo& entry : run.Mismatches()) {
        paths.push_back(entry.Path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Three runs over the same ten files: the first fills the cache, the second needs no read, and the
// full check ignores the cache and reads everything again.
TEST(VerifyRunState, SecondRunTakesEveryHashFromTheCacheAndFullCheckReadsAll) {
    HashingFixture fixture(10);
    // An upper-case expected hash must still match: only file 4 is expected among the mismatches,
    // although file 1 differs in letter case.
    std::transform(fixture.files[1].Hash.begin(), fixture.files[1].Hash.end(), fixture.files[1].Hash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Gives file 4 an expected hash that its content does not have, while the file itself stays
    // untouched.
    fixture.files[4].Hash = std::string(64, '0');

    VerifyRunState first = fixture.Run();
    first.HashFiles(fixture.files);
    EXPECT_EQ(MismatchPaths(first), std::vector<std::string>{"data/file4.bin"});
    EXPECT_EQ(first.HashesComputed(), 10);
    EXPECT_EQ(first.CacheHits(), 0);
    EXPECT_EQ(first.HashMismatches(), 1);
    EXPECT_EQ(first.FilesProcessed(), 10);
    // File 4 is cached too. The cache keeps the hash a file really has, not the verdict on it,
    // which lets the second run report the mismatch without reading.
    EXPECT_EQ(fixture.cache.Count(), 10u);

    VerifyRunState second = fixture.Run();
    second.HashFiles(fixture.files);
    // Still the first run's 10 reads, so the second run opened nothing. The full check below
    // brings the total to 20.
    EXPECT_EQ(fixture.hashes.Reads, 10);
    EXPECT_EQ(second.CacheHits(), 10);
    EXPECT_EQ(second.HashesComputed(), 0);
    EXPECT_EQ(MismatchPaths(second), std::vector<std::string>{"data/file4.bin"});

    VerifyRunState full = fixture.Run(nullptr, true);
    full.HashFiles(fixture.files);
    EXPECT_EQ(fixture.hashes.Reads, 20);
    EXPECT_EQ(full.CacheHits(), 0);
    EXPECT_EQ(full.HashesComputed(), 10);
}

// The size stays the same, so only the time stamp can tell the run that the cached hash is out of
// date.
TEST(VerifyRunState, FileRewrittenWithTheSameLengthIsHashedAgain) {
    HashingFixture fixture(2);
    fixture.Run().HashFiles(fixture.files);
    const std::filesystem::path changed = fixture.client / fixture.files[0].Path;
    const auto stamp = std::filesystem::last_write_time(changed);
    std::string content = Testing::ReadText(changed);
    content[0] = 'X';
    WriteText(changed, content);
    // Moves the stamp on explicitly: a rewrite this soon after the first could otherwise carry the
    // same time on a file system with coarse stamps, and the change would go unseen.
    std::filesystem::last_write_time(changed, stamp + std::chrono::seconds(5));

    VerifyRunState run = fixture.Run();
    run.HashFiles(fixture.files);
    // The untouched file comes from the cache and the rewritten one is read, one of each.
    EXPECT_EQ(run.CacheHits(), 1);
    EXPECT_EQ(run.HashesComputed(), 1);
    EXPECT_EQ(MismatchPaths(run), std::vector<std::string>{fixture.files[0].Path});
    // The replaced entry now holds the new content's hash.
    EXPECT_EQ(fixture.cache.TryGet(changed, fixture.client.Path()), Sha256Hex(content));
}

// The first run reads the file while it changes underneath. Its hash must not be served later as
// if it belonged to the file's new state, so the second run has to compute again and store the
// hash of the final content.
TEST(VerifyRunState, FileChangedWhileHashedIsNotTrustedLater) {
    HashingFixture fixture(1);
    const std::filesystem::path file = fixture.client / fixture.files[0].Path;
    fixture.hashes.DuringRead = [](const std::filesystem::path& path) {
        WriteText(path, "other content, other length");
        std::filesystem::last_write_time(path,
                                         std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    };
    fixture.Run().HashFiles(fixture.files);
    // Without this the second run would rewrite the file during its read as well, and its cache
    // entry could not be expected to hold.
    fixture.hashes.DuringRead = nullptr;

    VerifyRunState run = fixture.Run();
    run.HashFiles(fixture.files);
    EXPECT_EQ(run.CacheHits(), 0);
    EXPECT_EQ(run.HashesComputed(), 1);
    EXPECT_EQ(fixture.cache.TryGet(file, fixture.client.Path()), Sha256Hex("other content, other length"));
}

// A report comes after every 50 files and after the last, so 3 files give one report and 120 give
// three. The stage percentage is cut, not rounded: 50 of 120 is 41.67 and is expected as 41. The
// overall figure stands at 55 when hashing is complete, because hashing is only part of the whole
// verification.
TEST(VerifyRunState, HashingReportsEveryFiftyFilesAndTheLast) {
    struct Case {
        int files;
        std::map<std::string, std::pair<int, int>> reports;  // message -> overall, stage
    };
    for (const Case& c : {Case{3, {{"Hashing: 3/3", {55, 100}}}}, Case{120,
                                                                       {{"Hashing: 50/120", {32, 41}},
                                                                        {"Hashing: 100/120", {48, 83}},
                                                                        {"Hashing: 120/120", {55, 100}}}}}) {
        HashingFixture fixture(c.files);
        RecordingProgress progress;
        fixture.Run(&progress).HashFiles(fixture.files);
        std::map<std::string, std::pair<int, int>> seen;
        for (const auto& [message, report] : progress.ByMessage()) {
            seen[message] = {report.OverallPercent, report.FilePercent};
        }
        EXPECT_EQ(seen, c.reports) << c.files;
        // The map above keeps one entry per message, so a repeated report would vanish in it; the
        // plain count catches duplicates.
        EXPECT_EQ(progress.Count(), c.reports.size());
    }
}

// Checks both sides of the limit: never more than three files inside the hash service, and really
// three at once. The hook counts a file in when its read begins and out when it ends.
TEST(VerifyRunState, AtMostTheGateCountHashAtOnce) {
    constexpr int Parallelism = 3;
    HashingFixture fixture(20);
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    std::atomic<int> started = 0;
    // Opens only when three reads are inside together. A pass that ran fewer at a time would wait
    // here for ever instead of passing with a lower peak.
    std::latch allInside(Parallelism);
    fixture.hashes.DuringRead = [&](const std::filesystem::path&) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        // The first ones wait for each other: the pass does run that many at once.
        if (++started <= Parallelism) {
            allInside.arrive_and_wait();
        }
        --inside;
    };
    fixture.Run(nullptr, false, Parallelism).HashFiles(fixture.files);
    EXPECT_EQ(most, Parallelism);
    EXPECT_EQ(fixture.hashes.Reads, 20);
}

// A missing file is a failure, not a mismatch: the exception leaves HashFiles although the other
// five files are fine. A stop requested before the pass ends it in the same way, with its own
// type.
TEST(VerifyRunState, FailureOfOneFileEndsThePass) {
    HashingFixture fixture(6);
    std::filesystem::remove(fixture.client / fixture.files[3].Path);
    EXPECT_THROW(fixture.Run().HashFiles(fixture.files), NotFoundError);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(fixture.Run(nullptr, false, 0, stop.get_token()).HashFiles(fixture.files), CancelledError);
}

// Both rules see paths with forward slashes whichever way the manifest writes them: the filter
// knows only "ridazar/models.pck", yet the backslash form is in scope.
TEST(VerifyRunState, ScopeAndExclusionOfEntries) {
    HashingFixture fixture(0);
    VerifyRunSettings settings;
    settings.GameDirectory = fixture.client.Path();
    settings.ScopeFilter = [](std::string_view path) {
        return path == "ridazar/models.pck" || path == "a/b.txt";
    };
    VerifyRunState run(std::move(settings), fixture.clock);
    // A file inside an archive is judged by its archive's path. Its own path, x/y.ski, would not
    // pass the filter.
    EXPECT_TRUE(run.IsInScope(FileHashInfo{"", "x/y.ski", std::string("ridazar\\models.pck"), 1}));
    EXPECT_TRUE(run.IsInScope(FileHashInfo{"", "a\\b.txt", std::nullopt, 1}));
    EXPECT_FALSE(run.IsInScope(FileHashInfo{"", "a/c.txt", std::nullopt, 1}));
    PckContainerEntry container;
    container.path = "ridazar\\models.pck";
    EXPECT_TRUE(run.IsInScope(container));
    EXPECT_TRUE(run.IsNotExcluded(container));
    container.path = "temp/models.pck";
    EXPECT_FALSE(run.IsInScope(container));
    EXPECT_FALSE(run.IsNotExcluded(container));
}

GameManifest Installed(std::int32_t version, std::string buildId) {
    GameManifest installed;
    installed.version = version;
    installed.buildId = std::move(buildId);
    return installed;
}

ChunkManifest Release(std::int32_t version, std::string buildId) {
    ChunkManifest manifest;
    manifest.version = version;
    manifest.buildId = std::move(buildId);
    return manifest;
}

// Decides which manifest describes the archives on disk. If the installed release is the target
// itself, the target serves and the loader is not asked; otherwise the loader supplies the
// installed release's copy. No record, or version 0, gives none.
TEST(VerifyRunState, ReferenceManifestIsTheTargetOrTheInstalledReleasesCachedCopy) {
    const ChunkManifest target = Release(120, "B7");
    int loads = 0;
    const QuickCheckManifestLoader cached =
        [&loads](const GameManifest& installed) -> std::optional<ChunkManifest> {
        ++loads;
        // The build id "old" marks what came from the loader, so a result can be told apart from
        // the target even when the version is 120 in both.
        return Release(installed.version, "old");
    };
    const auto reference = [&](std::optional<GameManifest> installed) {
        return VerifyRunState::LoadPckReferenceManifest(target, installed, cached);
    };
    // B7 and b7 are the same build because letter case does not count. An empty build id, in the
    // next check, leaves the version alone to decide.
    EXPECT_EQ(reference(Installed(120, "b7")), target);
    EXPECT_EQ(reference(Installed(120, "")), target);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(reference(Installed(119, "b6")), Release(119, "old"));
    // Same version but another build: the archives on disk may differ from the target's, so the
    // cached copy is loaded.
    EXPECT_EQ(reference(Installed(120, "b8")), Release(120, "old"));
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(reference(std::nullopt), std::nullopt);
    EXPECT_EQ(reference(Installed(0, "")), std::nullopt);

    Testing::LogRecorder log(LogLevel::Warning);
    const QuickCheckManifestLoader broken = [](const GameManifest&) -> std::optional<ChunkManifest> {
        throw InvalidDataError("cut short");
    };
    // A loader that throws costs only the reference. The failure is logged as a warning and the
    // answer is none, so verification is not ended by it.
    EXPECT_EQ(VerifyRunState::LoadPckReferenceManifest(target, Installed(119, "b6"), broken), std::nullopt);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"PCK reference manifest could not be read: cut short"});
}

// The lookup may read a whole manifest, so its result is kept: after StartContainerPass, both
// calls to GetReferenceManifest are answered from a single load.
TEST(VerifyRunState, ReferenceManifestIsLookedUpOncePerContainerPass) {
    const ChunkManifest target = Release(121, "");
    int loads = 0;
    VerifyRunSettings settings;
    // Only the address is stored, so the target has to stay alive for as long as the run uses it.
    settings.Target = &target;
    settings.Installed = Installed(120, "b7");
    settings.LoadQuickCheckManifest = [&loads](const GameManifest&) -> std::optional<ChunkManifest> {
        ++loads;
        return Release(120, "b7");
    };
    ManualClock clock;
    VerifyRunState run(std::move(settings), clock);
    Testing::LogRecorder log(LogLevel::Info);
    run.StartContainerPass(2, 0);
    ASSERT_NE(run.GetReferenceManifest(), nullptr);
    EXPECT_EQ(run.GetReferenceManifest()->Version(), 120);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"PCK reference manifest: installed v120 (b7) for target v121"});

    // A run with no installed record, no loader and no StartContainerPass still answers, with
    // null, and logs the absent record as version 0 without a build id.
    VerifyRunState none(VerifyRunSettings{.Target = &target}, clock);
    EXPECT_EQ(none.GetReferenceManifest(), nullptr);
    EXPECT_EQ(log.Lines().back(), "PCK reference manifest unavailable: installed v0 (no-build-id)");
}

}  // namespace
}  // namespace QuendaLauncher
