// The game client's first installation: the bytes a folder still lacks, the free-space check,
// the chosen folder's checks, the release list's retries on a manual clock, and whole installs
// against a release served over HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../Update/RecordingDownloads.h"
#include "../Update/TestEngine.h"
#include "GameInstallationTestBed.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/DriveSpace.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/Install/GameDiskSpace.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Sets path and size and leaves the other fields at their defaults, which is enough for size
// checks and the scripted engine.
FileEntry File(std::string path, std::int64_t size) {
    FileEntry file;
    file.path = std::move(path);
    file.size = size;
    return file;
}

// The inner entries carry a size and nothing else. They matter when archiveSize is zero or
// negative, because the size of the container is then taken from their sum.
PckContainerEntry Container(std::string path, std::int64_t archiveSize,
                            std::vector<std::int64_t> innerSizes) {
    PckContainerEntry container;
    container.path = std::move(path);
    container.archiveSize = archiveSize;
    std::vector<PckInnerFileEntry> inner;
    for (const std::int64_t size : innerSizes) {
        PckInnerFileEntry entry;
        entry.size = size;
        inner.push_back(entry);
    }
    container.files = std::move(inner);
    return container;
}

ChunkManifest Release(std::vector<FileEntry> files, std::vector<PckContainerEntry> containers = {}) {
    ChunkManifest manifest;
    manifest.version = 7;
    manifest.buildId = "b7";
    // Containers count as files in the total. The count is taken before the two vectors are moved
    // away, since their sizes can't be relied on afterwards. totalSize stays at its default, and
    // Listed sets it where a test needs it.
    manifest.totalFiles = static_cast<std::int32_t>(files.size() + containers.size());
    manifest.files = std::move(files);
    manifest.pckContainers = std::move(containers);
    return manifest;
}

TEST(GameDiskSpaceTest, CountsWhatEachEntryStillLacks) {
    TempDirectory folder;
    const fs::path game = folder / "game";
    WriteText(game / "half.bin", std::string(40, 'h'));
    WriteText(game / "large.bin", std::string(500, 'l'));
    // The container and its partner hold 300 + 200 = 500 bytes together. An archive size of 600
    // therefore lacks 100, and one of 450 lacks nothing. The entry spelled data\a.pck has to find
    // the same files as data/a.pck.
    WriteText(game / "data/a.pck", std::string(300, 'a'));
    WriteText(game / "data/a.pkx", std::string(200, 'x'));
    // Lies beside the game folder with exactly the 90 bytes its entry asks for. If the path were
    // followed out of the folder the answer would be 0; the expected 90 shows that the entry is
    // counted whole.
    WriteText(folder / "outside.bin", std::string(90, 'o'));
    // The last case adds its parts: 60 for the rest of half.bin, 10 for a file that is absent and
    // 20 for a container that is absent make 90.
    struct Case {
        const char* name;
        ChunkManifest manifest;
        std::int64_t missing;
    } cases[] = {
        {"a missing file counts whole", Release({File("bin/none.bin", 123)}), 123},
        {"a partial file counts its rest", Release({File("half.bin", 100)}), 60},
        {"a longer file counts nothing", Release({File("large.bin", 100)}), 0},
        {"a container counts its partner file too", Release({}, {Container("data\\a.pck", 600, {})}), 100},
        {"a container that is complete counts nothing", Release({}, {Container("data/a.pck", 450, {})}), 0},
        {"without an archive size the inner files count, negative ones as 0",
         Release({}, {Container("data/none.pck", 0, {5, -3})}), 5},
        {"a path that leaves the folder is not measured there", Release({File("../outside.bin", 90)}), 90},
        {"entries add up",
         Release({File("half.bin", 100), File("x/y.bin", 10)}, {Container("b.pck", 20, {})}), 90},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(GameDiskSpace::GetMissingBytes(test.manifest, game), test.missing);
    }
}

// Sizes from a hostile release list never wrap the sum into a small or negative need.
TEST(GameDiskSpaceTest, HostileSizesSaturateInsteadOfWrapping) {
    TempDirectory folder;
    const fs::path game = folder / "game";
    WriteText(game / "half.bin", std::string(40, 'h'));
    WriteText(game / "data/a.pck", std::string(30, 'a'));
    // Signed overflow is undefined behaviour in C++, so both the sums and the subtraction of what
    // is on disk must be guarded. Max + 1 has to stay Max, and a negative size must become 0
    // before 40 is taken from it.
    constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();
    // The inner sizes are limited before the bytes on disk are taken off: Max + 1 becomes Max, and
    // the 30 bytes of a.pck leave Max - 30. With the smallest archive size the inner 50 counts,
    // and 50 - 30 = 20 are missing.
    struct Case {
        const char* name;
        ChunkManifest manifest;
        std::int64_t missing;
    } cases[] = {
        {"two files of the largest size", Release({File("a.bin", Max), File("b.bin", Max)}), Max},
        {"the largest size and one byte more", Release({File("a.bin", Max), File("b.bin", 1)}), Max},
        {"the largest size less what is on disk", Release({File("half.bin", Max)}), Max - 40},
        {"the smallest size against a file on disk counts nothing",
         Release({File("half.bin", Min), File("b.bin", 7)}), 7},
        {"inner files that add up past the largest size",
         Release({}, {Container("data/none.pck", 0, {Max, Max, Min})}), Max},
        {"a container on disk whose inner files overflow",
         Release({}, {Container("data/a.pck", -1, {Max, 1})}), Max - 30},
        {"a container and a file of the largest size",
         Release({File("a.bin", Max)}, {Container("c.pck", Max, {})}), Max},
        {"the smallest archive size falls back to its inner files",
         Release({}, {Container("data/a.pck", Min, {50})}), 20},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(GameDiskSpace::GetMissingBytes(test.manifest, game), test.missing);
    }
}

// A workflow whose collaborators are never reached by the free-space check.
GameInstallationWorkflowService SpaceChecker(std::function<std::uintmax_t(const fs::path&)> available) {
    GameInstallationWorkflowOptions options;
    // Stands in for the drive query, so a case can set the free space or make the query throw.
    options.AvailableSpace = std::move(available);
    return GameInstallationWorkflowService(nullptr, nullptr, nullptr, nullptr, IClock::System(),
                                           std::move(options));
}

TEST(GameInstallationDiskSpaceTest, RefusesADriveWithLessFreeThanNeededZeroIncluded) {
    TempDirectory folder;
    const ChunkManifest hundred = Release({File("game.bin", 100)});
    // The 64-bit type keeps 10 * GiB, which is 10,737,418,240, from overflowing int.
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    // Free space equal to the need is enough: 99 of 100 bytes is refused and 100 is not. Sizes in
    // the messages use units of 2^30 bytes, so the limited sum of about 2^63 reads as 2^33 =
    // 8589934592.00 GB and the 2^62 bytes free as 2^32 = 4294967296.00 GB.
    struct Case {
        const char* name;
        ChunkManifest manifest;
        std::optional<std::uintmax_t> available;  // none: the query fails
        const char* refusal;                      // null: the install goes on
    } cases[] = {
        {"a drive with nothing free", hundred, 0,
         "Not enough disk space. Installation needs about 100 B, but only 0 B is available."},
        {"one byte short", hundred, 99,
         "Not enough disk space. Installation needs about 100 B, but only 99 B is available."},
        {"exactly enough", hundred, 100, nullptr},
        {"a release of 10 GiB on 4 GiB free", Release({File("big.bin", 10 * GiB)}), 4 * GiB,
         "Not enough disk space. Installation needs about 10.00 GB, but only 4.00 GB is available."},
        {"nothing missing on a full drive", Release({}), 0, nullptr},
        {"a query that fails leaves the space unknown", hundred, std::nullopt, nullptr},
        {"a release list of two files of the largest size on a huge drive",
         Release({File("a.bin", std::numeric_limits<std::int64_t>::max()),
                  File("b.bin", std::numeric_limits<std::int64_t>::max())}),
         std::uintmax_t{1} << 62,
         "Not enough disk space. Installation needs about 8589934592.00 GB, but only 4294967296.00 GB is "
         "available."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WarningRecorder warnings;
        // Also checks which folder the workflow asks about. Throwing plays a query that fails,
        // which is different from a drive that answers 0 bytes free.
        GameInstallationWorkflowService workflow = SpaceChecker([&](const fs::path& path) -> std::uintmax_t {
            EXPECT_EQ(path, folder.Path());
            if (!test.available) {
                throw AccessDeniedError("statvfs refused");
            }
            return *test.available;
        });
        if (test.refusal) {
            try {
                workflow.EnsureEnoughDiskSpace(folder.Path(), test.manifest);
                // Reached only when nothing was thrown. Without it a missing refusal would pass
                // unnoticed, as all the checks sit in the handler.
                ADD_FAILURE() << "no refusal";
            } catch (const IoError& failure) {
                EXPECT_EQ(std::string(failure.what()), test.refusal);
                // The refusal must be recognisable as a full disk by its code and its flag, not
                // just by its text.
                EXPECT_EQ(failure.HResult(), 0x80070070u);
                EXPECT_TRUE(failure.IsDiskFull());
            }
        } else {
            EXPECT_NO_THROW(workflow.EnsureEnoughDiskSpace(folder.Path(), test.manifest));
        }
        // A failed query does not block the install but must leave one warning with its reason.
        // With an answer nothing is logged, even when the install is refused.
        const std::vector<std::string> expectedWarnings =
            test.available
                ? std::vector<std::string>{}
                : std::vector<std::string>{"Game installation disk-space check skipped: statvfs refused"};
        EXPECT_EQ(warnings.Lines(), expectedWarnings);
    }
}

TEST(GameInstallationDiskSpaceTest, TheDriveIsAskedForItsRealFreeSpace) {
    TempDirectory folder;
    // The amount depends on the machine, so the test asks just for more than nothing. A folder
    // that does not exist has to throw, because an answer of 0 would look like a full drive.
    EXPECT_GT(Platform::AvailableSpace(folder.Path()), 0u);
    EXPECT_THROW(Platform::AvailableSpace(folder / "no/such/folder"), NotFoundError);
}

TEST(GameInstallationPathTest, TheChosenFolderBecomesTheGameFolderOrIsRefused) {
    TempDirectory folder;
    // A folder that already holds the client is taken as it is, while other folders get
    // Tarnesk/ridazar added below them.
    WriteText(folder / "existing/ZorazedIviduz.exe", "client");
    const std::string games = (folder / "games").string();
    // The name with a NUL inside is built with its length of 8, since the constructor without a
    // length would stop at the NUL and pass the ordinary name "bad". A chosen folder that already
    // ends in Tarnesk gets just ridazar, so the name is not doubled.
    struct Case {
        std::string chosen;
        std::optional<fs::path> gamePath;
        const char* refusal;
    } cases[] = {
        {"", std::nullopt, "Choose a folder for the game installation."},
        {" \t ", std::nullopt, "Choose a folder for the game installation."},
        {std::string("bad\0name", 8), std::nullopt, "The selected installation path is not valid."},
        {games, folder / "games/Tarnesk/ridazar", nullptr},
        {games + "/Tarnesk/", folder / "games/Tarnesk/ridazar", nullptr},
        {(folder / "existing").string() + "/", folder / "existing", nullptr},
        {"/", fs::path("/Tarnesk/ridazar"), nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.chosen);
        if (test.gamePath) {
            EXPECT_EQ(GameInstallationWorkflowService::ValidateInstallPath(test.chosen), *test.gamePath);
            continue;
        }
        try {
            GameInstallationWorkflowService::ValidateInstallPath(test.chosen);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& failure) {
            EXPECT_EQ(std::string(failure.what()), test.refusal);
            EXPECT_EQ(failure.Parameter(), "installPath");
        }
    }
}

TEST(GameInstallationPathTest, WhatAFolderAlreadyHolds) {
    TempDirectory folder;
    // The two answers are independent. A record beside the cache counts as installed although
    // neither entry is an existing game file, and a lone release file is the reverse. The client's
    // executable makes both true.
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        bool existing;
        bool installed;
    } cases[] = {
        {"missing folder", {}, false, false},
        {"only the cache and the record", {".CACHE/x", "game.manifest"}, false, true},
        {"a file of the release", {"data/a.bin"}, true, false},
        {"the client", {"ZorazedIviduz.exe"}, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path game = folder / test.name;
        // The first case lists no entries, so its folder is never created and both questions must
        // cope with a path that does not exist.
        for (const std::string& entry : test.entries) {
            WriteText(game / entry, "x");
        }
        EXPECT_EQ(GameInstallationWorkflowService::HasExistingFiles(game), test.existing);
        EXPECT_EQ(GameInstallationWorkflowService::HasInstalledClient(game), test.installed);
    }
}

// An update engine that answers from a script: the release list (a manifest, none, or a failure),
// the synchronisation's outcome, and the verifications' mismatches in turn; it keeps what the
// synchronisation and the repair were asked.
class ScriptedEngine final : public IGameUpdateService, public IGameIntegrityService {
public:
    void SetServerUrl(std::string) override {}
    std::string ServerUrl() const override { return {}; }
    void SetGameDirectory(fs::path) override {}
    fs::path GameDirectory() const override { return {}; }
    std::optional<std::string> LastError() const override { return Error; }
    std::optional<LauncherFailure> LastFailure() const override { return Failure; }
    void ClearLastFailure() override {}
    void ClearLastError() override {}
    void InitializeUpdateSources(std::vector<std::string>) override {}
    // Hands out one scripted answer per call. An entry of nullopt means the servers gave no list,
    // which the workflow may try again; an empty queue throws, which it must pass on. The call is
    // counted first, so a refused one shows up in Calls too.
    std::optional<ChunkManifest> GetCurrentManifest(std::stop_token, IProgress<DualProgress>*) override {
        ++Calls;
        if (Answers.empty()) {
            throw InvalidOperationError("server refused");
        }
        std::optional<ChunkManifest> answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    std::optional<ChunkManifest> GetManifest(std::int32_t, std::stop_token) override { return std::nullopt; }
    std::optional<NextGameRelease> GetNextRelease(std::stop_token) override { return std::nullopt; }
    std::optional<GamePrefetchProgress> PrefetchNextRelease(const NextGameRelease&,
                                                            const std::function<bool()>&,
                                                            IProgress<GamePrefetchProgress>*,
                                                            std::stop_token) override {
        return std::nullopt;
    }
    void ClearPrefetch(std::string_view) override {}
    // Keeps the three options the workflow chose, then plays a short run of reports and answers
    // SyncResult. No files are written. A null mismatch list and an empty one are both kept as 0.
    bool SyncToManifest(const ChunkManifest&, const GameSyncOptions& options,
                        IProgress<DualProgress>* progress, std::stop_token) override {
        Syncs.push_back({options.RemoveObsoleteEntries,
                         options.KnownMismatches ? options.KnownMismatches->size() : 0,
                         options.CountVerifiedAsProgress});
        if (progress) {
            // The first two reports carry no phase, so the workflow has to find it from their
            // text. The third has the same download text but is stamped as verifying, and there
            // the stamp must win.
            DualProgress unstamped;
            unstamped.Message = "INSTALLING GAME FILES: data/a.pck";
            progress->Report(unstamped);
            unstamped.Message = "Downloading 1/2 files";
            progress->Report(unstamped);
            progress->Report(unstamped.WithPhase(DualProgress::PhaseVerifying));
        }
        return SyncResult;
    }

    void InvalidateHashCache() override {}
    bool HasUncheckedStaleArchive() const override { return false; }
    std::vector<FileHashInfo> VerifyStartupFiles(const fs::path&, const ChunkManifest&, const FileEntry*,
                                                 std::stop_token) override {
        return {};
    }
    // Takes the next scripted list of mismatches. Once the queue is empty the files count as
    // correct, so a test scripts just the verifications that should find something.
    std::vector<FileHashInfo> Verify(const GameVerifyOptions& options, IProgress<DualProgress>*,
                                     std::stop_token) override {
        EXPECT_NE(options.Manifest, nullptr);
        std::vector<FileHashInfo> answer;
        if (!Verifications.empty()) {
            answer = Verifications.front();
            Verifications.pop_front();
        }
        return answer;
    }
    bool EnsureMenuAssets(std::stop_token) override { return true; }
    // Keeps how many mismatches the repair was given and mends nothing. Whether it "worked" is
    // decided by the next entry in Verifications.
    void Repair(const GameRepairOptions& options, IProgress<DualProgress>*, std::stop_token) override {
        EXPECT_NE(options.Target, nullptr);
        Repairs.push_back(options.KnownMismatches ? options.KnownMismatches->size() : 0);
    }

    // The order of the fields matters, because tests and SyncToManifest fill them by position. The
    // defaulted comparison lets a whole list of syncs be checked at once.
    struct Sync {
        bool RemoveObsolete;
        std::size_t KnownMismatches;
        bool CountVerified;
        friend bool operator==(const Sync&, const Sync&) = default;
    };

    // One entry per expected call, in order. An entry without a value and an empty queue have
    // different meanings in GetCurrentManifest.
    std::deque<std::optional<ChunkManifest>> Answers;
    std::optional<std::string> Error;
    std::size_t Calls = 0;
    bool SyncResult = true;
    // Read by the workflow when SyncResult is false, to explain why the synchronisation failed.
    std::optional<LauncherFailure> Failure;
    std::deque<std::vector<FileHashInfo>> Verifications;
    std::vector<Sync> Syncs;
    std::vector<std::size_t> Repairs;
};

// Sets the totals apart from the single file entry, so that a case can offer a list whose totals
// are zero. Prepare judges a list by those totals.
ChunkManifest Listed(std::int32_t totalFiles, std::int64_t totalSize) {
    ChunkManifest manifest = Release({File("a.bin", totalSize)});
    manifest.totalFiles = totalFiles;
    manifest.totalSize = totalSize;
    return manifest;
}

// Prepare over a scripted engine and a clock whose waits return at once and are kept.
struct PrepareRun {
    RecordingClock clock;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::vector<GameInstallationProgress> reports;
    std::stop_source stop;

    // Builds a new workflow but uses this object's engine, clock and stop source, so a test can
    // script them before the call and read them afterwards. Prepare needs neither the integrity
    // service nor the installation state or settings, which are null.
    ChunkManifest Run() {
        GameInstallationWorkflowOptions options;
        GameInstallationWorkflowService workflow(engine, nullptr, nullptr, nullptr, clock,
                                                 std::move(options));
        ProgressCallback<GameInstallationProgress> sink(
            [this](const GameInstallationProgress& report) { reports.push_back(report); });
        return workflow.Prepare(&sink, stop.get_token());
    }
};

TEST(GameInstallationPrepareTest, AsksThreeTimesTenThenTwentySecondsApart) {
    PrepareRun run;
    // Two calls without a list and then a good one: three calls with two waits between them, 10 s
    // after the first and 20 s after the second.
    run.engine->Answers = {std::nullopt, std::nullopt, Listed(3, 4096)};
    run.engine->Error = "mirror 1/1 timed out";
    WarningRecorder warnings;
    LogRecorder info(LogLevel::Info);

    EXPECT_EQ(run.Run(), Listed(3, 4096));

    EXPECT_EQ(run.engine->Calls, 3u);
    EXPECT_EQ(run.clock.Waits(), (std::vector<std::chrono::milliseconds>{10s, 20s}));
    EXPECT_EQ(warnings.Lines(),
              (std::vector<std::string>{
                  "Game file list unavailable (mirror 1/1 timed out); retrying in 10s, attempt 2/3",
                  "Game file list unavailable (mirror 1/1 timed out); retrying in 20s, attempt 3/3"}));
    EXPECT_EQ(info.StartingWith("Game installation prepared"),
              std::vector<std::string>{"Game installation prepared: v7 (b7), 3 files, 4.0 KB"});
    // One text when the work starts and one for each retry, all in the preparing phase.
    std::vector<std::string> texts;
    for (const GameInstallationProgress& report : run.reports) {
        EXPECT_EQ(report.Phase, GameInstallationPhase::Preparing);
        texts.push_back(report.Progress.Message);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Connecting to update servers and loading the game file list",
                                               "Update server did not answer, trying again",
                                               "Update server did not answer, trying again"}));
}

TEST(GameInstallationPrepareTest, FailsAfterThreeAttemptsOrAtOnce) {
    // No list at all is worth another attempt, up to three. A list with zero files or zero bytes
    // is an answer, though a useless one, and an exception from the engine is final; both end
    // after one call.
    struct Case {
        const char* name;
        std::deque<std::optional<ChunkManifest>> answers;
        std::optional<std::string> error;
        std::string message;
        std::string_view type;
        std::size_t calls;
    } cases[] = {
        {"three without an answer, with the engine's reason",
         {std::nullopt, std::nullopt, std::nullopt},
         "mirror 1/1 timed out",
         "mirror 1/1 timed out",
         "NetworkError",
         3},
        {"three without an answer and no reason",
         {std::nullopt, std::nullopt, std::nullopt},
         std::nullopt,
         "The game file list is unavailable. Check your connection and try again.",
         "NetworkError",
         3},
        {"no files",
         {Listed(0, 10)},
         std::nullopt,
         "The game file list returned by the server is incomplete.",
         "InvalidDataError",
         1},
        {"no size",
         {Listed(2, 0)},
         std::nullopt,
         "The game file list returned by the server is incomplete.",
         "InvalidDataError",
         1},
        {"the engine's own failure is not retried",
         {},
         std::nullopt,
         "server refused",
         "InvalidOperationError",
         1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        PrepareRun run;
        run.engine->Answers = test.answers;
        run.engine->Error = test.error;
        try {
            run.Run();
            ADD_FAILURE() << "prepared";
        } catch (const LauncherError& failure) {
            EXPECT_EQ(std::string(failure.what()), test.message);
            EXPECT_EQ(failure.TypeName(), test.type);
        }
        EXPECT_EQ(run.engine->Calls, test.calls);
        // A wait stands between two calls and never after the last: three calls give two waits,
        // and a single call gives none.
        EXPECT_EQ(run.clock.Waits().size(), test.calls - 1);
    }
}

TEST(GameInstallationPrepareTest, CancellingDuringTheWaitEndsAtOnce) {
    PrepareRun run;
    // The second answer would succeed, so the single call counted below proves that the workflow
    // did not ask again after the stop.
    run.engine->Answers = {std::nullopt, Listed(1, 1)};
    // Requests the stop from inside the clock's wait, the moment when a user would cancel between
    // two attempts. The wait is still recorded.
    run.clock.OnWait = [&] { run.stop.request_stop(); };
    EXPECT_THROW(run.Run(), CancelledError);
    EXPECT_EQ(run.engine->Calls, 1u);
    EXPECT_EQ(run.clock.Waits(), std::vector<std::chrono::milliseconds>{10s});
}

FileHashInfo Mismatch(std::string path) {
    FileHashInfo info;
    info.Path = std::move(path);
    return info;
}

// Install over the scripted engine, real installation state and settings in memory.
class ScriptedInstallTest : public ::testing::Test {
protected:
    // Runs a whole install with the scripted engine as both update and integrity service, so one
    // script covers synchronisation, verification and repair. The default stop token can never
    // request a stop.
    GameInstallationResult Install(const fs::path& chosen) {
        GameInstallationWorkflowOptions options;
        options.ActiveProfile = [this] { return bed_.profile; };
        // Does nothing, so that no real shortcuts are created by these tests.
        options.CreateGameShortcuts = [](const std::string&, const std::string&) {};
        // The state service is a member of the bed, so it is passed as a shared_ptr with an empty
        // owner. An owning pointer would try to delete it. The bed must outlive the workflow,
        // which it does as a member of the fixture.
        GameInstallationWorkflowService workflow(
            engine_, engine_,
            std::shared_ptr<IGameInstallationStateService>(std::shared_ptr<void>(), &bed_.service),
            std::make_shared<FakeSettingsService>(), bed_.clock, std::move(options));
        ProgressCallback<GameInstallationProgress> sink(
            [this](const GameInstallationProgress& report) { reports_.push_back(report); });
        return workflow.Install(chosen.string(), Listed(2, 64), &sink, {}, nullptr);
    }
    // Folds neighbouring reports of the same phase into one, so a test can compare the order of
    // phases without depending on how many reports each one sends.
    std::vector<GameInstallationPhase> Phases() const {
        std::vector<GameInstallationPhase> phases;
        for (const GameInstallationProgress& report : reports_) {
            if (phases.empty() || phases.back() != report.Phase) {
                phases.push_back(report.Phase);
            }
        }
        return phases;
    }

    // Comes before user_, which takes its folder from the bed's temporary directory. Members are
    // destroyed in reverse, so that folder is still there when user_ ends.
    GameInstallationTestBed bed_;
    Platform::ScopedKnownFolderRoot user_{bed_.temp / "user"};
    std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
    std::vector<GameInstallationProgress> reports_;
};

TEST_F(ScriptedInstallTest, OneRepairPassFixesWhatTheVerificationFound) {
    // The first verification finds two files and the one after the repair finds none.
    engine_->Verifications = {{Mismatch("a.bin"), Mismatch("b.bin")}, {}};
    WarningRecorder warnings;

    const GameInstallationResult result = Install(bed_.temp / "games");

    EXPECT_FALSE(result.ReusedExistingFiles);
    // In an empty folder the synchronisation is told to remove nothing, knows no mismatches and
    // does not count verified files as progress.
    EXPECT_EQ(engine_->Syncs, (std::vector<ScriptedEngine::Sync>{{false, 0, false}}));
    EXPECT_EQ(engine_->Repairs, std::vector<std::size_t>{2});
    EXPECT_EQ(warnings.Lines(),
              std::vector<std::string>{"Post-install verification found 2 issues; starting one repair pass"});
    // The synchronisation's unstamped reports take their phase from their text.
    using P = GameInstallationPhase;
    // The first phase is the workflow's own download report, and the next three come from the
    // synchronisation. The first verification merges with the last of them, and the repair and the
    // second verification end the list.
    EXPECT_EQ(Phases(), (std::vector<P>{P::Downloading, P::Installing, P::Downloading, P::Verifying,
                                        P::Installing, P::Verifying}));
    EXPECT_TRUE(bed_.service.LoadState((bed_.temp / "games/Tarnesk/ridazar").string()).HasCanonicalManifest);
}

TEST_F(ScriptedInstallTest, FilesStillWrongAfterTheRepairFailTheInstall) {
    // The two lists differ in length, so the 2 in the message must come from the verification
    // after the repair and not from the one before it.
    engine_->Verifications = {{Mismatch("a.bin")}, {Mismatch("a.bin"), Mismatch("c.bin")}};
    try {
        Install(bed_.temp / "games");
        ADD_FAILURE() << "installed";
    } catch (const InvalidDataError& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Installation verification still reports 2 incomplete game files.");
    }
    // A failed install must leave no record, or the next start would take the folder for an
    // installed client.
    EXPECT_FALSE(fs::exists(bed_.temp / "games/Tarnesk/ridazar/game.manifest"));
}

TEST_F(ScriptedInstallTest, AFailedSynchronisationCarriesTheEnginesFailure) {
    engine_->SyncResult = false;
    // Holds the original exception and the file it concerned. The workflow must put both on the
    // error it throws: the file as data, the exception as the inner failure.
    engine_->Failure =
        LauncherFailure::From(std::make_exception_ptr(IoError("disk went away")), "data/a.pck");
    engine_->Failure->Kind = "DISK";
    // A folder with an installation record and a file: checked first, and obsolete entries go.
    const fs::path game = bed_.temp / "games/Tarnesk/ridazar";
    // The record and the old file together make this an existing installation, so the workflow
    // verifies before it downloads.
    WriteText(game / "game.manifest", "{}");
    WriteText(game / "data/old.bin", "x");
    // Answers the check of the existing files. Its single mismatch is handed to the
    // synchronisation, which explains the 1 in the expected call beside the two true options.
    engine_->Verifications = {{Mismatch("a.bin")}};
    try {
        Install(bed_.temp / "games");
        ADD_FAILURE() << "installed";
    } catch (const InvalidOperationError& failure) {
        EXPECT_EQ(std::string(failure.what()), "The game files could not be installed.");
        EXPECT_EQ(failure.Data(),
                  (std::map<std::string, std::string>{{"sh.item", "data/a.pck"}, {"sh.kind", "DISK"}}));
        // Stops the test here if there is no inner exception, because rethrowing a null
        // exception_ptr is undefined behaviour.
        ASSERT_TRUE(failure.Inner());
        EXPECT_THROW(std::rethrow_exception(failure.Inner()), IoError);
    }
    EXPECT_EQ(engine_->Syncs, (std::vector<ScriptedEngine::Sync>{{true, 1, true}}));
    EXPECT_EQ(reports_.front().Progress.Message,
              "Checking existing files so they do not need to be downloaded again");
}

// Records each shortcut request.
struct ShortcutRecorder {
    std::vector<std::pair<std::string, std::string>> Requests;
    // The callback points back at this recorder, so the recorder has to live as long as any
    // workflow that holds it.
    GameShortcutCreator Creator() {
        return [this](const std::string& executable, const std::string& profile) {
            Requests.emplace_back(executable, profile);
        };
    }
};

// A small client release served by nginx, an engine over it that records its transfers, and the
// workflow over that engine, real installation state, real settings and the real server selection.
class GameInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without nginx the fixture skips instead of failing. A skip in SetUp also keeps the test
        // body from running, so the members below are never used half built.
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        PckFixtures::FixtureArchive models;
        // Fixed sizes and a different seed for each piece give the files distinct contents.
        models.Entries = {{"models\\hero.mdl", PckFixtures::Noise(6'000, 1)},
                          {"tex\\a.dds", PckFixtures::Noise(3'000, 2)}};
        PckFixtures::WriteFile(Content() / "ZorazedIviduz.exe", PckFixtures::Noise(2'000, 3));
        PckFixtures::WriteArchive(Content() / "data/models.pck", models);
        WriteText(Content() / "data/readme.txt", "release seven");

        // Published below site, which is the folder nginx serves, so the release is found under
        // /_game at the origin. The manifest the publisher returns is kept as the expected answer.
        ReleasePublisher publisher(bed_.temp / "site/_game");
        ReleaseOptions options;
        options.Version = 7;
        options.BuildId = "b7";
        release_ = publisher.Publish(Content(), options).Manifest;
        nginx_ = std::make_unique<NginxServer>(bed_.temp / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{bed_.temp / "site"});
        // The port is known only once the server exists, so the address is put together here,
        // after the release was published and nginx started.
        const std::string origin = "https://localhost:" + std::to_string(nginx_->Port(0));
        // Wraps the real download service, so transfers do happen and each can be looked up later
        // through NewObjects.
        downloads_ = std::make_shared<RecordingDownloads>(std::shared_ptr(net_.Service()));
        engine_ = MakeTestEngine(net_, origin, {bed_.temp / "unused", bed_.temp / "verify"}, true, "unknown",
                                 downloads_);
        engine_->InitializeUpdateSources({origin + "/_game"});

        GameInstallationWorkflowOptions workflowOptions;
        workflowOptions.ActiveProfile = [this] { return bed_.profile; };
        workflowOptions.ServerSelection = std::make_shared<ServerSelectionService>(bed_.clock, nullptr);
        workflowOptions.CreateGameShortcuts = shortcuts_.Creator();
        // A made-up launcher path; the first-install test expects it back in the shortcut request.
        workflowOptions.LauncherExecutable = [] { return fs::path("/opt/tarnesk/launcher/tarnesk"); };
        // The fixture's unique_ptr keeps ownership of the engine, and this pointer with an empty
        // owner only lends it to the workflow.
        std::shared_ptr<GameUpdateService> engine(std::shared_ptr<void>(), engine_.get());
        workflow_ = std::make_unique<GameInstallationWorkflowService>(
            engine, engine,
            std::shared_ptr<IGameInstallationStateService>(std::shared_ptr<void>(), &bed_.service),
            bed_.settings, bed_.clock, std::move(workflowOptions));
    }

    fs::path Content() const { return bed_.temp / "content"; }
    fs::path Chosen() const { return bed_.temp / "games"; }
    fs::path Game() const { return Chosen() / "Tarnesk/ridazar"; }

    // The objects of the served tree fetched since the last call, by URL.
    std::set<std::string> NewObjects() {
        const std::vector<std::string> calls = downloads_->Calls();
        std::set<std::string> objects;
        for (std::size_t i = seenCalls_; i < calls.size(); ++i) {
            if (const auto at = calls[i].find("https://");
                at != std::string::npos && calls[i].find("/_game/ridazar/") != std::string::npos) {
                objects.insert(calls[i].substr(at));
            }
        }
        seenCalls_ = calls.size();
        return objects;
    }

    GameInstallationResult Install(std::vector<GameInstallationProgress>& reports) {
        ProgressCallback<GameInstallationProgress> sink(
            [&](const GameInstallationProgress& report) { reports.push_back(report); });
        return workflow_->Install(Chosen().string(), release_, &sink, {}, nullptr);
    }

    // The order of the members is the order of their lifetimes. The bed comes first because others
    // use its folder, and the workflow comes last so that it is destroyed while the engine, the
    // shortcut recorder and the network still exist.
    GameInstallationTestBed bed_;
    Platform::ScopedKnownFolderRoot user_{bed_.temp / "user"};
    ChunkManifest release_;
    std::unique_ptr<NginxServer> nginx_;
    DownloadTestBed net_;
    std::shared_ptr<RecordingDownloads> downloads_;
    std::unique_ptr<GameUpdateService> engine_;
    ShortcutRecorder shortcuts_;
    std::unique_ptr<GameInstallationWorkflowService> workflow_;
    std::size_t seenCalls_ = 0;
};

TEST_F(GameInstallTest, AFirstInstallIntoAnEmptyFolderRecordsEverything) {
    // Fetches the list over HTTPS, and it must equal what the publisher wrote.
    const ChunkManifest prepared = workflow_->Prepare(nullptr, {});
    EXPECT_EQ(prepared, release_);
    std::vector<GameInstallationProgress> reports;

    const GameInstallationResult result = Install(reports);

    EXPECT_EQ(result, (GameInstallationResult{7, "b7", release_.totalFiles, release_.totalSize, false}));
    // The release byte for byte, the server selection and the installation record beside it.
    Tree installed = ReadTree(Game());
    for (const std::string_view selection :
         {ServerSelectionService::CurrentServerFile, ServerSelectionService::ServerListFile,
          ServerSelectionService::TextServerListFile, ServerSelectionService::ProjectIniFile}) {
        EXPECT_EQ(installed.erase(std::string(selection)), 1u) << selection;
    }
    EXPECT_EQ(installed.erase("game.manifest"), 1u);
    EXPECT_EQ(installed, ReadTree(Content()));
    const GameInstallationState state = bed_.service.LoadState(Game().string());
    EXPECT_TRUE(state.IsInstalled);
    EXPECT_TRUE(state.HasCanonicalManifest);
    EXPECT_EQ(state.Version, 7);

    // The chosen folder was "games", but the settings and the registry value must both hold the
    // full game folder below it.
    EXPECT_EQ(bed_.settings->Settings()->installPath, Game().string());
    EXPECT_EQ(InstallationPathRegistry::ReadValue(InstallationPathRegistry::KeyPath,
                                                  InstallationPathRegistry::GameInstallLocationName),
              Game().string());
    EXPECT_EQ(shortcuts_.Requests, (std::vector<std::pair<std::string, std::string>>{
                                       {"/opt/tarnesk/launcher/tarnesk", bed_.profile.Name}}));

    // No existing-files check on an empty folder: the download, then one verification.
    std::vector<std::string> stages;
    for (const GameInstallationProgress& report : reports) {
        if (report.Progress.Message == "Checking existing files so they do not need to be downloaded again" ||
            report.Progress.Message == "Downloading the Tarnesk game client" ||
            report.Progress.Message == "Verifying the installed game files") {
            stages.push_back(report.Progress.Message);
        }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"Downloading the Tarnesk game client",
                                                "Verifying the installed game files"}));
    EXPECT_EQ(reports.back().Phase, GameInstallationPhase::Verifying);
    // Shows that the URL filter does match real transfers. Without this, the empty set expected
    // when a folder is reused would prove nothing.
    EXPECT_FALSE(NewObjects().empty());
}

TEST_F(GameInstallTest, ACompleteFolderIsReusedWithoutDownloads) {
    std::vector<GameInstallationProgress> first;
    Install(first);
    // With the record gone, the one found at the end must come from the second install. The
    // release files themselves stay complete.
    fs::remove(Game() / "game.manifest");
    fs::remove_all(Game() / "userdata");
    // Discards the transfers of the first install, so that the later call reports just those of
    // the second.
    NewObjects();
    shortcuts_.Requests.clear();

    std::vector<GameInstallationProgress> reports;
    const GameInstallationResult result = Install(reports);

    EXPECT_TRUE(result.ReusedExistingFiles);
    EXPECT_EQ(NewObjects(), std::set<std::string>{});
    // No report may leave the checking phase, so there was neither a download nor a verification
    // after it.
    for (const GameInstallationProgress& report : reports) {
        EXPECT_EQ(report.Phase, GameInstallationPhase::CheckingExistingFiles) << report.Progress.Message;
    }
    // The loop above passes on an empty list, and front() on an empty vector is undefined
    // behaviour, so the test stops here if nothing was reported.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().Progress.Message,
              "Checking existing files so they do not need to be downloaded again");
    // The finish still runs: the record, the server selection and the shortcuts.
    EXPECT_TRUE(bed_.service.LoadState(Game().string()).HasCanonicalManifest);
    EXPECT_TRUE(fs::exists(Game() / ServerSelectionService::CurrentServerFile));
    EXPECT_EQ(shortcuts_.Requests.size(), 1u);
}

TEST_F(GameInstallTest, APartialFolderFetchesOnlyWhatIsMissing) {
    // Makes the parent folders too, which fs::copy does not do by itself.
    fs::create_directories(Game());
    fs::copy(Content(), Game(), fs::copy_options::recursive);
    // Leaves the folder one file short and without a record, so the existing files have to be
    // recognised by their content.
    fs::remove(Game() / "data/readme.txt");
    NewObjects();
    std::vector<GameInstallationProgress> reports;

    const GameInstallationResult result = Install(reports);

    EXPECT_FALSE(result.ReusedExistingFiles);
    // Exactly one object is fetched, the one for the missing readme; the executable and the
    // archive are kept as they are.
    EXPECT_EQ(NewObjects().size(), 1u);
    EXPECT_EQ(ReadText(Game() / "data/readme.txt"), "release seven");
    EXPECT_EQ(reports.front().Phase, GameInstallationPhase::CheckingExistingFiles);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
