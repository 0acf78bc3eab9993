// The main view's game install: what a folder already holds of a release, the flow over mocks of
// the engine for the branches a served release cannot reach, and whole installs over the real
// engine against a release nginx serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;
using Tree = std::map<std::string, std::string>;

// The failure tests match just this opening of the dialog's message, because the text after it
// differs with the failure: an error code in one test, a file path in another.
constexpr std::string_view DialogLead = "The installation did not finish.\n\n";

// Runs a flow of the view model to its end on the UI thread, closing each dialog it opens with OK;
// answers the state the view model was in when each dialog opened.
std::vector<LauncherState> RunAnswering(Task<> flow, RecordingDialogs& dialogs, const MainViewModel& model) {
    // These three are written from the callbacks below, which hold them by reference.
    bool done = false;
    std::exception_ptr failure;
    std::vector<LauncherState> states;
    // The flow's outcome is only stored here. It is thrown again further down, in the caller's own
    // frame, where the test can fail on it.
    std::move(flow).Start([&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    // Events are pumped until the flow reports its end. Dialogs are closed before the flag is
    // read, since a flow waiting for an answer cannot finish while its dialog is open. More than
    // 60 seconds counts as a failure.
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
            // One answer may lead straight to the next dialog, hence a loop. The state is noted
            // before Close, because closing lets the flow move on and change it.
            while (dialogs.OpenCount() > 0) {
                states.push_back(model.State());
                dialogs.Close();
            }
            return done;
        },
        60s));
    // This concerns an exception that left the flow itself. An install failure the view model
    // handles ends in a dialog and status line instead, and the flow then ends normally.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return states;
}

// The view model once the start-up check has ended.
MainViewModel& AfterStartUpCheck(MainViewModel& vm) {
    // Just the Checking state is replaced, so calling this again in the middle of a test leaves
    // Downloading or any other state as it is.
    if (vm.State() == LauncherState::Checking) {
        vm.SetState(LauncherState::Idle);
    }
    return vm;
}

// Tests compare the whole list, so a second, unexpected dialog fails them as well as a wrong text.
std::vector<std::string> DialogTexts(const RecordingDialogs& dialogs) {
    std::vector<std::string> texts;
    for (const RecordingDialogs::Shown& shown : dialogs.Dialogs) {
        texts.push_back(shown.Request.Message);
    }
    return texts;
}

// Records each shortcut request.
struct ShortcutRequests {
    // Each pair is the launcher's executable and the profile's name, in the order of the requests.
    std::vector<std::pair<std::string, std::string>> Requests;
    // The returned function keeps a pointer to this object, so the object must outlive the view
    // model that holds the function. Both fixtures drop the model in their destructors for that
    // reason.
    GameShortcutCreator Creator() {
        return [this](const std::string& executable, const std::string& profile) {
            Requests.emplace_back(executable, profile);
        };
    }
};

// Without a hash the entry gets one made from its path, so File("a.bin", 3) carries "h-a.bin" and
// expected mismatches can be written by hand. The path is read back from the entry because the
// parameter has already been moved from.
FileEntry File(std::string path, std::int64_t size, std::string hash = "") {
    FileEntry file;
    file.path = std::move(path);
    file.size = size;
    file.hash = hash.empty() ? "h-" + *file.path : hash;
    return file;
}

// The hash starts with "a-" instead of "h-", which tells an archive's mismatch from a file's. The
// size stands for the whole archive, which may be split between a .pck and a .pkx.
PckContainerEntry Archive(std::string path, std::int64_t archiveSize) {
    PckContainerEntry container;
    container.path = std::move(path);
    container.archiveSize = archiveSize;
    container.archiveHash = "a-" + *container.path;
    return container;
}

// Archives count in totalFiles but add nothing to totalSize. Three files of 3, 4 and 2 bytes with
// one archive of 10 give totalFiles 4 and totalSize 9. The sums are taken before the vectors are
// moved into the manifest.
ChunkManifest Release(std::vector<FileEntry> files, std::vector<PckContainerEntry> containers = {}) {
    ChunkManifest manifest;
    manifest.version = 7;
    manifest.buildId = "b7";
    manifest.totalFiles = static_cast<std::int32_t>(files.size() + containers.size());
    for (const FileEntry& file : files) {
        manifest.totalSize += file.size;
    }
    manifest.files = std::move(files);
    manifest.pckContainers = std::move(containers);
    return manifest;
}

// --- What a folder already holds ---

TEST(InstallFolderContents, OnlyEntriesOtherThanTheLaunchersOwnCountAsClientFiles) {
    // An empty list leaves the folder uncreated, while a single empty string creates it with
    // nothing inside; both must answer false. The launcher's own names are matched without regard
    // to case but as whole names, so "game.manifest.old" counts as the client's.
    struct Case {
        const char* name;
        std::vector<std::string> files;  // "dir/" makes a folder
        bool existing;
    } cases[] = {
        {"a folder that is not there", {}, false},
        {"an empty folder", {""}, false},
        {"the launcher's own entries in any case", {".CACHE/", "Game.Manifest"}, false},
        {"the launcher's cache folder holding files", {".cache/hashes.db"}, false},
        {"a file of the client", {"game.manifest", "readme.txt"}, true},
        {"a folder of the client", {".cache/", "data/"}, true},
        {"a name that only begins like the launcher's", {"game.manifest.old"}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDirectory temp;
        const fs::path folder = temp / "game";
        for (const std::string& entry : test.files) {
            // Joining the empty string to the folder names the folder itself, so this branch makes
            // either the bare game folder or a subfolder.
            if (entry.empty() || entry.ends_with('/')) {
                fs::create_directories(folder / entry);
            } else {
                WriteText(folder / entry, "x");
            }
        }
        EXPECT_EQ(MainViewModel::HasExistingClientFiles(folder), test.existing);
    }
}

// The two measures differ on purpose: coverage counts entries that are present whatever their
// size, while the quick check lists those that are absent or of the wrong size. With four entries
// in the release each one present adds 0.25.
TEST(InstallFolderContents, CoverageAndTheQuickCheckMeasureEachEntryBySize) {
    const ChunkManifest release = Release({File("a.bin", 3), File("sub/b.bin", 4), File("../outside.bin", 2)},
                                          {Archive("data/m.pck", 10)});
    // The expected mismatches carry the release's hash and size, not those found on the disk. They
    // are compared as a list, so their order counts too: files first, then archives, as the
    // manifest holds them.
    const FileHashInfo a{"h-a.bin", "a.bin", std::nullopt, 3};
    const FileHashInfo b{"h-sub/b.bin", "sub/b.bin", std::nullopt, 4};
    // This entry's path leads out of the game folder, so it must be reported as a mismatch in each
    // case, even where a file of the right size lies there.
    const FileHashInfo outside{"h-../outside.bin", "../outside.bin", std::nullopt, 2};
    const FileHashInfo archive{"a-data/m.pck", "data/m.pck", std::nullopt, 10};
    struct Case {
        const char* name;
        std::map<std::string, std::size_t> files;  // path -> length; none: no folder
        double coverage;
        std::vector<FileHashInfo> mismatches;
    } cases[] = {
        {"no folder", {}, 0.0, {a, b, outside, archive}},
        {"an empty folder", {{"", 0}}, 0.0, {a, b, outside, archive}},
        {"every size right, the archive in one file",
         {{"a.bin", 3}, {"sub/b.bin", 4}, {"data/m.pck", 10}},
         0.75,
         {outside}},
        {"an archive split otherwise between its two files",
         {{"a.bin", 3}, {"sub/b.bin", 4}, {"data/m.pck", 2}, {"data/m.pkx", 8}},
         0.75,
         {outside}},
        {"wrong sizes are present but fail",
         {{"a.bin", 2}, {"sub/b.bin", 5}, {"data/m.pck", 10}, {"data/m.pkx", 1}},
         0.75,
         {a, b, outside, archive}},
        {"a .pkx without its .pck", {{"data/m.pkx", 10}}, 0.0, {a, b, outside, archive}},
        {"a file outside the folder is not counted",
         {{"../outside.bin", 2}, {"a.bin", 3}},
         0.25,
         {b, outside, archive}},
    };
    // The archive's size is the sum of its two files: 2 + 8 = 10 passes, 10 + 1 = 11 fails. The
    // .pck decides whether the archive is present at all, so a lone .pkx of 10 bytes gives
    // coverage 0.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDirectory temp;
        const fs::path folder = temp / "game";
        for (const auto& [path, length] : test.files) {
            if (path.empty()) {
                fs::create_directories(folder);
            } else {
                // For "../outside.bin" this writes beside the game folder, inside the temporary
                // one, so the file does exist with its right length of 2 and is still not counted.
                WriteText(folder / path, std::string(length, 'x'));
            }
        }
        EXPECT_DOUBLE_EQ(MainViewModel::ComputeManifestCoverage(release, folder), test.coverage);
        EXPECT_EQ(MainViewModel::QuickCheckAgainstManifest(release, folder), test.mismatches);
    }
    TempDirectory temp;
    fs::create_directories(temp / "game");
    // A release without entries must give 0 and not the result of dividing by zero.
    EXPECT_EQ(MainViewModel::ComputeManifestCoverage(ChunkManifest{}, temp / "game"), 0.0);
    // A folder has no file length, so it answers the same as a path where nothing exists.
    EXPECT_EQ(MainViewModel::TryGetFileLength(temp / "game"), std::nullopt);
    EXPECT_EQ(MainViewModel::TryGetFileLength(temp / "none"), std::nullopt);
}

// --- The flow over mocks of the engine and the installation state ---

class InstallFlowUnitTest : public MainViewModelHarness {
protected:
    // What one call of the engine's synchronisation was given. Known stays empty when no list of
    // mismatches was passed, which is different from a list with no entries.
    struct Sync {
        bool RemoveObsolete = false;
        std::optional<std::size_t> Known;
        bool CountVerified = false;
        friend bool operator==(const Sync&, const Sync&) = default;
    };

    // The defaults describe a launcher with nothing installed and an engine that succeeds at once.
    // A test then changes the release, the free space or a single mock call.
    InstallFlowUnitTest() {
        installation = {Game(), Game() / "game.manifest", false, 0, false};
        configuration.SetActiveProfile(ServerProfile::BuiltIn().front());
        ON_CALL(*states, ResolveGamePath(_)).WillByDefault(Return(Game()));
        ON_CALL(*states, GetManifestPath(_)).WillByDefault(Return(Game() / "game.manifest"));
        // The answer carries the version it was given, and nothing is written to disk, so these
        // tests cannot look for a game.manifest file.
        ON_CALL(*states, SaveManifest(_, _, _, _, _))
            .WillByDefault([this](const std::optional<std::string>&, std::int32_t version, std::int32_t,
                                  std::int64_t, const std::optional<std::string>&) {
                return GameInstallationState{Game(), Game() / "game.manifest", true, version, true};
            });
        // The release is read when the engine is asked, not when the fixture is built, so a test
        // may replace it before it starts the install.
        ON_CALL(*engine, GetCurrentManifest(_, _))
            .WillByDefault([this](std::stop_token, IProgress<DualProgress>*) {
                return std::optional<ChunkManifest>(release);
            });
        // The options are recorded and success is answered without placing any file. Tests judge
        // the flow by what it asked of the engine.
        ON_CALL(*engine, SyncToManifest(_, _, _, _))
            .WillByDefault([this](const ChunkManifest&, const GameSyncOptions& options,
                                  IProgress<DualProgress>*, std::stop_token) {
                // The lock lets the engine be called from a thread other than the test's own.
                std::lock_guard lock(syncMutex);
                syncs.push_back(
                    {options.RemoveObsoleteEntries,
                     options.KnownMismatches ? std::optional(options.KnownMismatches->size()) : std::nullopt,
                     options.CountVerifiedAsProgress});
                return true;
            });
    }

    // The harness's services are kept except for the integrity check, the free space, the
    // shortcuts and the launcher's path, which the tests here control.
    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.GameIntegrity = integrity;
        services.AvailableSpace = [this](const fs::path&) -> std::uintmax_t {
            // No value stands for a drive that cannot be asked, which is an exception for the
            // caller. A value of 0 is a real answer: nothing is free.
            if (!freeSpace) {
                throw IoError("The free space of the drive could not be read.");
            }
            return *freeSpace;
        };
        services.CreateGameShortcuts = shortcuts.Creator();
        services.LauncherExecutable = [] { return fs::path("/opt/launcher/tarnesk"); };
        return services;
    }
    // The view model goes before what its services record into.
    ~InstallFlowUnitTest() override { model.reset(); }

    // Going through AfterStartUpCheck keeps a view model still in the Checking state from being
    // used for an install.
    MainViewModel& Vm() { return AfterStartUpCheck(Model()); }
    fs::path Game() const { return temp.Path() / "game"; }
    // Runs the player's install command to its end and answers the state at each dialog, so an
    // empty list means that no dialog opened.
    std::vector<LauncherState> Install() { return RunAnswering(Vm().DownloadAsync(), *dialogs, Vm()); }

    TempDirectory temp;
    // The sizes add up to 150 bytes, the amount the disk space test takes its limits from.
    ChunkManifest release = Release({File("a.bin", 100), File("b.bin", 50)});
    std::shared_ptr<::testing::NiceMock<MockGameIntegrityService>> integrity =
        std::make_shared<::testing::NiceMock<MockGameIntegrityService>>();
    // One tebibyte, far above the 150 bytes needed, so the disk check passes unless a test sets
    // another value.
    std::optional<std::uintmax_t> freeSpace = std::uintmax_t{1} << 40;
    ShortcutRequests shortcuts;
    std::mutex syncMutex;
    std::vector<Sync> syncs;
};

// A path already in the settings must survive the install, even though the mocks resolve the game
// folder elsewhere.
TEST_F(InstallFlowUnitTest, TheInstallPathIsSavedOnlyWhenTheSettingsHaveNone) {
    for (const std::string before : {"", "/elsewhere/ridazar"}) {
        SCOPED_TRACE(before);
        // The old view model goes before the settings change, so that the next Vm() works from the
        // new ones.
        model.reset();
        settings->UpdateSettings([&](SettingsModel& settings) { settings.installPath = before; });
        Install();
        EXPECT_EQ(Json::Text(settings->Settings()->installPath), before.empty() ? Game().string() : before);
        // The first 20 characters are exactly "Download complete! (". The elapsed time that
        // follows varies from run to run, so it is left out of the comparison.
        EXPECT_EQ(Vm().StatusText().left(20), QStringLiteral("Download complete! ("));
    }
}

// The limit is inclusive: 1 of 10 entries is a share of 0.1 and gets the full verification, while
// 1 of 11 is about 0.09 and gets the quick check by size.
TEST_F(InstallFlowUnitTest, AtATenthOfTheReleasePresentTheFolderIsVerifiedInFull) {
    struct Case {
        const char* name;
        int files;
        bool fullCheck;
    } cases[] = {{"exactly one entry in ten", 10, true}, {"one entry in eleven", 11, false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        model.reset();
        fs::remove_all(Game());
        syncs.clear();
        std::vector<FileEntry> files;
        for (int i = 0; i < test.files; ++i) {
            files.push_back(File("f" + std::to_string(i) + ".bin", 10));
        }
        release = Release(files);
        // A single file is present and has its right size, so the quick check finds all the
        // others: 10 of 11.
        WriteText(Game() / "f0.bin", std::string(10, 'x'));
        // The verification answers two mismatches although nine files are absent. The number
        // handed to the engine therefore shows which of the two checks it came from.
        const std::vector<FileHashInfo> found{FileHashInfo::From(files[1]), FileHashInfo::From(files[2])};
        // The install's check trusts the hash cache: only the player's own check is a full one.
        EXPECT_CALL(*integrity, Verify(::testing::Field(&GameVerifyOptions::FullCheck, false), _, _))
            .Times(test.fullCheck ? 1 : 0)
            .WillRepeatedly(Return(found));
        LogRecorder log;

        Install();

        // This line is logged by the quick check alone, so its absence stands for the full one.
        const bool quick = !log.StartingWith("Pre-install quick check: only ").empty();
        EXPECT_EQ(quick, !test.fullCheck);
        ::testing::Mock::VerifyAndClearExpectations(integrity.get());
        // Two come from the mocked verification; otherwise it is each file but the first, 11 - 1 =
        // 10.
        const std::size_t known = test.fullCheck ? 2 : static_cast<std::size_t>(test.files - 1);
        // Exactly one synchronisation is expected. It removes obsolete entries, takes over the
        // mismatches already found and counts verified entries as progress.
        EXPECT_EQ(syncs, (std::vector<Sync>{{true, known, true}}));
        EXPECT_EQ(
            log.StartingWith("Pre-install check: found " + std::to_string(known) + " mismatched entries")
                .size(),
            1u);
        EXPECT_EQ(Vm().StatusText().left(20), QStringLiteral("Download complete! ("));
    }
}

// The player's own stop also ends in a cancellation, so the flow must tell the two apart. An error
// thrown by the engine with nobody having pressed cancel is to be reported with a code and a
// dialog.
TEST_F(InstallFlowUnitTest, ACancellationOrTimeOutInsideTheEngineIsAFailureNotThePlayersStop) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* code;
    } cases[] = {
        {"a cancellation", std::make_exception_ptr(CancelledError()), "SH-INS-CANCELLED"},
        {"a time-out", std::make_exception_ptr(TimeoutError("The request took longer than 100 s.")),
         "SH-INS-NETWORK"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        model.reset();
        dialogs->Dialogs.clear();
        // The return type is spelled out because the body only throws, and a lambda without a
        // return statement would be deduced as void.
        EXPECT_CALL(*engine, SyncToManifest(_, _, _, _)).WillOnce([&]() -> bool {
            std::rethrow_exception(test.error);
        });
        LogRecorder log;

        const std::vector<LauncherState> atDialogs = Install();

        EXPECT_EQ(log.Count(LogLevel::Error, std::string("game-download failed: ") + test.code), 1);
        // This is the beginning of the line logged when the player cancels, which must not appear
        // here.
        EXPECT_TRUE(log.StartingWith("Installation cancelled").empty());
        EXPECT_TRUE(Vm().StatusText().endsWith(QString::fromStdString(std::string(" (") + test.code + ")")))
            << Vm().StatusText().toStdString();
        ASSERT_EQ(dialogs->Dialogs.size(), 1u);
        EXPECT_TRUE(dialogs->Dialogs[0].Request.Message.starts_with(DialogLead));
        // The dialog opens while the operation is still under way. The state returns to Idle only
        // after it has been closed, as the last check of the loop shows.
        EXPECT_EQ(atDialogs, std::vector<LauncherState>{LauncherState::Downloading});
        // A failure is not a pause: nothing may be left waiting to be resumed.
        EXPECT_FALSE(Vm().IsTransferPaused());
        EXPECT_EQ(Vm().State(), LauncherState::Idle);
    }
}

// The folder is listed once the operation runs, so that a folder that cannot be read is told to
// the player like any other failure instead of ending the command unseen.
TEST_F(InstallFlowUnitTest, AFolderThatCannotBeListedEndsWithItsCodeAndTheDialog) {
    // A plain file at the folder's path makes the listing fail for any user, without the need to
    // change permissions.
    WriteText(Game(), "a file where the folder should be");
    LogRecorder log;

    const std::vector<LauncherState> atDialogs = Install();

    const std::vector<std::string> errors = log.At(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Just the family of the code is checked, not which one the file system's error is mapped to.
    EXPECT_TRUE(errors[0].starts_with("game-download failed: SH-INS-")) << errors[0];
    ASSERT_EQ(dialogs->Dialogs.size(), 1u);
    EXPECT_TRUE(dialogs->Dialogs[0].Request.Message.starts_with(DialogLead));
    EXPECT_EQ(atDialogs, std::vector<LauncherState>{LauncherState::Downloading});
    // The flow must stop before the engine is called, and the file in the way must keep its
    // contents.
    EXPECT_TRUE(syncs.empty());
    EXPECT_EQ(ReadText(Game()), "a file where the folder should be");
    EXPECT_EQ(Vm().State(), LauncherState::Idle);
}

// The release needs 100 + 50 = 150 bytes. 149 is refused and 150 is accepted, so the comparison
// lets equality through. Space that cannot be read gives a warning and the install goes on.
TEST_F(InstallFlowUnitTest, TheDiskCheckRefusesAnyShortfallAndGoesOnWhenTheSpaceIsUnknown) {
    struct Case {
        const char* name;
        std::optional<std::uintmax_t> available;
        const char* status;  // null: the install goes on
        const char* warning;
    } cases[] = {
        {"a drive with nothing free", 0, "Insufficient disk space: need 150 B, available 0 B",
         "Disk space check failed: need 150 B, have 0 B"},
        {"one byte short", 149, "Insufficient disk space: need 150 B, available 149 B",
         "Disk space check failed: need 150 B, have 149 B"},
        {"exactly enough", 150, nullptr, nullptr},
        {"a drive that cannot be asked", std::nullopt, nullptr,
         "Disk space check error: The free space of the drive could not be read."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        model.reset();
        // Each case starts without a game folder, so nothing an earlier run left there can change
        // which checks are made.
        fs::remove_all(Game());
        syncs.clear();
        freeSpace = test.available;
        WarningRecorder warnings;

        Install();

        EXPECT_EQ(syncs.size(), test.status ? 0u : 1u);
        if (test.status) {
            EXPECT_EQ(Vm().StatusText().toStdString(), test.status);
        } else {
            EXPECT_EQ(Vm().StatusText().left(20), QStringLiteral("Download complete! ("));
        }
        // For the drive with exactly enough space this is an empty list, so any warning at all
        // fails the case.
        const std::vector<std::string> expected =
            test.warning ? std::vector<std::string>{test.warning} : std::vector<std::string>{};
        EXPECT_EQ(warnings.Lines(), expected);
        // A lack of space is told in the status line and the log alone; no dialog opens for it.
        EXPECT_TRUE(dialogs->Dialogs.empty());
        EXPECT_EQ(Vm().State(), LauncherState::Idle);
    }
}

// --- Whole installs over the real engine ---

class InstallFlowTest : public ReleaseServiceBed {
protected:
    void SetUp() override {
        ReleaseServiceBed::SetUp();
        // A skip in the base class ends only the base's own SetUp, not this one, so it has to be
        // asked for before the release is prepared.
        if (IsSkipped()) {
            return;
        }
        configuration.SetActiveProfile(ServerProfile::BuiltIn().front());
        fs::create_directories(Content() / "data");
        // The content is two plain files and one archive with two entries inside. The expected
        // numbers in the log lines below come from this: files=2, pckContainers=1, pckInner=2.
        PckFixtures::FixtureArchive models;
        models.Entries = {{"models\\hero.mdl", PckFixtures::Noise(6'000, 1)},
                          {"tex\\a.dds", PckFixtures::Noise(3'000, 2)}};
        PckFixtures::WriteFile(Content() / "ZorazedIviduz.exe", PckFixtures::Noise(2'000, 3));
        PckFixtures::WriteArchive(Content() / "data/models.pck", models);
        WriteText(Content() / "data/readme.txt", "release seven");
    }

    // Each test calls this itself, before its first Vm(), so that it can choose the faults of the
    // release it serves. The published manifest is kept for comparison with what the launcher
    // logs.
    void Start(ReleaseOptions options = {}) {
        release = Publish(Content(), 7, "b7", std::move(options)).Manifest;
        Serve();
        configuration.SetGameUpdateServers({Origin() + "/_game"});
    }

    // Unlike the fixture above, the bed's engine and integrity check stay in place. Just the
    // shortcuts and the launcher's path are replaced.
    MainViewModelServices Services() override {
        MainViewModelServices services = ReleaseServiceBed::Services();
        services.CreateGameShortcuts = shortcuts.Creator();
        services.LauncherExecutable = [] { return fs::path("/opt/launcher/tarnesk"); };
        return services;
    }
    // The view model holds a function that points into the shortcuts member, so it must go before
    // the members are destroyed.
    ~InstallFlowTest() override { model.reset(); }
    MainViewModel& Vm() { return AfterStartUpCheck(Model()); }

    std::vector<LauncherState> Install() { return RunAnswering(Vm().DownloadAsync(), *dialogs, Vm()); }

    // Every status line the view model shows from now on.
    void RecordStatusTexts() {
        // The view model is also the context of the connection, which therefore ends with it.
        // After a reset of the model this has to be called again.
        QObject::connect(&Vm(), &MainViewModel::statusTextChanged, &Vm(),
                         [this] { statusTexts.push_back(Vm().StatusText().toStdString()); });
    }

    fs::path Content() const { return bed.temp / "content"; }
    // The game folder without the installation record and the client's settings.
    Tree InstalledFiles() const {
        Tree tree = ReadTree(Game(), {"game.manifest"});
        // The settings file is written by the launcher and is not part of the release, so it would
        // spoil a comparison with the published content.
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("userdata/"); });
        return tree;
    }
    // The record is loaded through the installation service, which shows what was really saved and
    // not just what the view model believes.
    GameInstallationState Recorded() { return bed.service.LoadState(Game().string()); }

    ChunkManifest release;
    ShortcutRequests shortcuts;
    std::vector<std::string> statusTexts;
};

// The version must come from the release's own manifest: the view model still holds a served
// version of 0, so taking that one would record 0 instead of 7.
TEST_F(InstallFlowTest, AnEmptyFolderReceivesTheReleaseRecordedUnderItsOwnVersion) {
    Start();
    MainViewModel& vm = Vm();
    ASSERT_EQ(vm.ServerVersion(), 0);  // no start-up check has told the served version
    std::vector<LauncherState> states;
    // Connected after Vm() has left the Checking state, so the first change seen belongs to the
    // install.
    QObject::connect(&vm, &MainViewModel::stateChanged, &vm, [&] { states.push_back(vm.State()); });
    LogRecorder log;

    Install();

    EXPECT_EQ(InstalledFiles(), ReadTree(Content()));
    const GameInstallationState recorded = Recorded();
    EXPECT_TRUE(recorded.IsInstalled);
    EXPECT_TRUE(recorded.HasCanonicalManifest);
    EXPECT_EQ(recorded.Version, 7);
    EXPECT_EQ(vm.LocalVersion(), 7);
    EXPECT_TRUE(vm.IsGameInstalled());
    // A folder that was empty gets a settings file for the client. A folder with files in it does
    // not, as a later test checks.
    EXPECT_TRUE(fs::exists(Game() / "userdata/tarnesk-settings.ini"));
    EXPECT_EQ(shortcuts.Requests, (std::vector<std::pair<std::string, std::string>>{
                                      {"/opt/launcher/tarnesk", ServerProfile::BuiltIn().front().Name}}));
    EXPECT_EQ(vm.StatusText().left(20), QStringLiteral("Download complete! ("));
    EXPECT_TRUE(vm.StatusText().endsWith(QStringLiteral("s)")));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), LauncherState::Downloading);
    EXPECT_EQ(states.back(), LauncherState::Idle);
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    EXPECT_TRUE(dialogs->Dialogs.empty());
    // An empty folder has nothing to compare with the release, so no check comes before the
    // download.
    EXPECT_TRUE(log.StartingWith("Pre-install").empty());
    EXPECT_EQ(log.StartingWith("Manifest found: " + std::to_string(release.totalFiles) + " files, ").size(),
              1u);
    EXPECT_EQ(log.Count(LogLevel::Info, "Game download complete via manifest sync"), 1);
    EXPECT_TRUE(log.At(LogLevel::Error).empty());
}

// When all entries match, the synchronisation is skipped and just the installation record is
// written. No shortcut is requested on this path either.
TEST_F(InstallFlowTest, AFolderHoldingTheReleaseOnlyGetsItsRecord) {
    Start();
    fs::create_directories(Game());
    fs::copy(Content(), Game(), fs::copy_options::recursive);
    // The status lines are collected from before the install, since "Installing..." would be
    // overwritten by the final text and could not be seen afterwards.
    RecordStatusTexts();
    LogRecorder log;

    Install();

    EXPECT_EQ(Vm().StatusText(), QStringLiteral("Existing client detected — manifest restored"));
    // Nothing was synchronised, nothing else written.
    EXPECT_EQ(std::count(statusTexts.begin(), statusTexts.end(), "Installing..."), 0);
    EXPECT_EQ(ReadTree(Game(), {"game.manifest"}), ReadTree(Content()));
    EXPECT_EQ(Recorded().Version, 7);
    EXPECT_TRUE(Vm().IsGameInstalled());
    EXPECT_TRUE(shortcuts.Requests.empty());
    EXPECT_EQ(
        log.StartingWith("Pre-install check: existing client matches current manifest v7 (b7), no download "
                         "required")
            .size(),
        1u);
    // All three entries, two files and one archive, are present, hence a coverage of 100.0%. That
    // is above a tenth, so the folder goes through the full verification.
    EXPECT_EQ(log.Count(LogLevel::Debug, "Pre-install check started: installPath=" + Game().string() +
                                             ", manifest=v7 (b7), files=2, pckContainers=1, pckInner=2, "
                                             "coverage=100.0%"),
              1);
}

// The player's files make the folder count as holding a client, yet 0 of the release's 3 entries
// are present. The share is below a tenth, so the check by size is used and finds all 3 missing.
TEST_F(InstallFlowTest, AFolderWithUnrelatedFilesIsMeasuredBySizeAndCompleted) {
    Start();
    WriteText(Game() / "notes.txt", "mine");
    WriteText(Game() / "screens/shot.png", "picture");
    LogRecorder log;

    Install();

    EXPECT_EQ(
        log.StartingWith("Pre-install quick check: only 0.0% of manifest entries exist locally, found 3 "
                         "missing or size-mismatched entries")
            .size(),
        1u);
    EXPECT_EQ(log.Containing("IntegrityAction: operation=preinstall-check, mismatches=3").size(), 1u);
    // Removing obsolete entries must not reach files the release knows nothing of, so both of the
    // player's files are expected beside the full release.
    Tree expected = ReadTree(Content());
    expected.emplace("notes.txt", "mine");
    expected.emplace("screens/shot.png", "picture");
    EXPECT_EQ(InstalledFiles(), expected);
    EXPECT_EQ(Recorded().Version, 7);
    // Not a fresh folder: the client's settings are left to the client.
    EXPECT_FALSE(fs::exists(Game() / "userdata/tarnesk-settings.ini"));
    EXPECT_EQ(Vm().StatusText().left(20), QStringLiteral("Download complete! ("));
}

// The server answers with a web page in place of the manifest. The failure must show the same code
// in the log, the status line and the dialog.
TEST_F(InstallFlowTest, AReleaseWhoseManifestFailsEndsWithItsCodeAndTheDialog) {
    ReleaseOptions options;
    options.Faults.Manifest = ManifestFault::Html;
    Start(options);
    LogRecorder log;

    const std::vector<LauncherState> atDialogs = Install();

    const std::vector<std::string> errors = log.At(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    // A release list that is not one is no failure kind of its own.
    const std::string code = "SH-INS-UNKNOWN";
    EXPECT_TRUE(errors[0].starts_with("game-download failed: " + code + ":")) << errors[0];
    EXPECT_TRUE(Vm().StatusText().endsWith(QString::fromStdString(" (" + code + ")")))
        << Vm().StatusText().toStdString();
    ASSERT_EQ(dialogs->Dialogs.size(), 1u);
    const std::string& text = dialogs->Dialogs[0].Request.Message;
    EXPECT_TRUE(text.starts_with(DialogLead)) << text;
    EXPECT_NE(text.find("Error code: " + code), std::string::npos) << text;
    EXPECT_EQ(atDialogs, std::vector<LauncherState>{LauncherState::Downloading});
    // Without a usable manifest no record may appear, or the folder would pass for an installed
    // game.
    EXPECT_FALSE(fs::exists(Game() / "game.manifest"));
    EXPECT_EQ(Vm().State(), LauncherState::Idle);
}

// Both refusals come before anything is downloaded. The whole list of dialogs is compared, so the
// general failure dialog must not follow the check's own.
TEST_F(InstallFlowTest, TheFolderChecksRefuseWithTheirOwnDialogOnly) {
    Start();
    struct Case {
        const char* name;
        // An empty check, as in the second case, stands for no running client, so that the write
        // problem alone stops the install.
        GameClientProcessCheck clients;
        std::optional<std::string> writeProblem;
        // The status and the dialog may differ: for a folder that cannot be written, the status
        // line is general and the dialog carries the reason.
        const char* status;
        const char* dialog;
    } cases[] = {
        {"a client of the folder runs",
         {GameClientProcessState::Running, "Close the running game client first.", {4242}},
         std::nullopt,
         "Close the running game client first.",
         "Close the running game client first."},
        {"the folder cannot be written",
         {},
         "The folder is read-only.",
         "The launcher cannot write to its folder.",
         "The folder is read-only."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The model is dropped first, so that the next one is built with this case's answers and
        // an empty status line.
        model.reset();
        dialogs->Dialogs.clear();
        clientCheck = test.clients;
        writeProblem = test.writeProblem;
        LogRecorder log;

        Install();

        EXPECT_EQ(DialogTexts(*dialogs), std::vector<std::string>{test.dialog});
        EXPECT_EQ(Vm().StatusText().toStdString(), test.status);
        // A refusal is an expected answer, not a failed download, so nothing is logged as an
        // error.
        EXPECT_TRUE(log.At(LogLevel::Error).empty());
        EXPECT_FALSE(fs::exists(Game() / "game.manifest"));
        EXPECT_TRUE(shortcuts.Requests.empty());
        EXPECT_EQ(Vm().State(), LauncherState::Idle);
    }
}

// The pause is made at the moment the status line shows that the synchronisation starts, which
// needs no waiting or timing.
TEST_F(InstallFlowTest, APauseDuringTheSynchronisationIsResumedToTheEnd) {
    Start();
    MainViewModel& vm = Vm();
    // Resuming may show "Installing..." once more. Without this flag the handler would pause the
    // second run too and the install would not reach its end.
    bool paused = false;
    QObject::connect(&vm, &MainViewModel::statusTextChanged, &vm, [&] {
        if (!paused && vm.StatusText() == QStringLiteral("Installing...")) {
            paused = true;
            vm.PauseTransfer();
        }
    });
    LogRecorder log;

    Install();

    EXPECT_EQ(vm.StatusText(), QStringLiteral("Installation paused"));
    EXPECT_EQ(log.Count(LogLevel::Warning, "Installation paused by user; downloaded files will be reused"),
              1);
    EXPECT_TRUE(vm.IsTransferPaused());
    EXPECT_TRUE(vm.CanResumeTransfer());
    EXPECT_TRUE(dialogs->Dialogs.empty());
    EXPECT_TRUE(log.At(LogLevel::Error).empty());
    // The record is written at the end, so a paused install must not look like a finished one.
    EXPECT_FALSE(fs::exists(Game() / "game.manifest"));

    // The resumed flow is run to its end like the first. Afterwards the folder must hold the
    // complete release, and the pause must be cleared.
    RunAnswering(vm.ResumeTransferAsync(), *dialogs, vm);

    EXPECT_EQ(vm.StatusText().left(20), QStringLiteral("Download complete! ("));
    EXPECT_FALSE(vm.IsTransferPaused());
    EXPECT_EQ(InstalledFiles(), ReadTree(Content()));
    EXPECT_EQ(Recorded().Version, 7);
}

// The same moment as in the pause test, but the outcome differs: another status and log line, and
// nothing kept to be resumed. The handler needs no flag because there is no second run.
TEST_F(InstallFlowTest, CancelDuringTheSynchronisationEndsAsCancelled) {
    Start();
    MainViewModel& vm = Vm();
    QObject::connect(&vm, &MainViewModel::statusTextChanged, &vm, [&] {
        if (vm.StatusText() == QStringLiteral("Installing...")) {
            vm.Cancel();
        }
    });
    LogRecorder log;

    Install();

    EXPECT_EQ(vm.StatusText(), QStringLiteral("Installation cancelled"));
    EXPECT_EQ(log.Count(LogLevel::Warning, "Installation cancelled by user"), 1);
    EXPECT_FALSE(vm.IsTransferPaused());
    EXPECT_TRUE(dialogs->Dialogs.empty());
    EXPECT_TRUE(log.At(LogLevel::Error).empty());
    EXPECT_FALSE(fs::exists(Game() / "game.manifest"));
    EXPECT_EQ(vm.State(), LauncherState::Idle);
}

// The record is written on two paths, after a synchronisation and for a folder that is already
// complete. Both must report a failure to write it, with the code that fits the system's error:
// EACCES gives SH-INS-ACCESS, ENOSPC gives SH-INS-DISK.
TEST_F(InstallFlowTest, ARecordThatCannotBeWrittenFailsWithItsPathAsItem) {
    Start();
    struct Case {
        const char* name;
        bool completeCopy;
        int error;
        const char* code;
    } cases[] = {
        {"after the synchronisation", false, EACCES, "SH-INS-ACCESS"},
        {"for a folder that already holds the release", true, ENOSPC, "SH-INS-DISK"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        model.reset();
        // The first case leaves the synchronised files behind. The folder is emptied so that the
        // second starts from the copy made below and nothing else.
        fs::remove_all(Game());
        dialogs->Dialogs.clear();
        if (test.completeCopy) {
            fs::create_directories(Game());
            fs::copy(Content(), Game(), fs::copy_options::recursive);
        }
        LogRecorder log;
        {
            // The fault lasts for this block alone, so the checks after it work on the ordinary
            // file system.
            const Platform::ScopedFileFault refused(
                [&](Platform::FileOperation operation, const fs::path& path) {
                    const bool writes = operation == Platform::FileOperation::Create ||
                                        operation == Platform::FileOperation::Write ||
                                        operation == Platform::FileOperation::Move;
                    // A result of 0 lets the operation go on; another value is the error it fails
                    // with. Matching the beginning of the name also catches a temporary file named
                    // after the record and moved into place.
                    return writes && path.filename().string().starts_with("game.manifest") ? test.error : 0;
                });
            Install();
        }

        EXPECT_EQ(log.Count(LogLevel::Error, std::string("game-download failed: ") + test.code), 1);
        ASSERT_EQ(dialogs->Dialogs.size(), 1u);
        const std::string& text = dialogs->Dialogs[0].Request.Message;
        EXPECT_TRUE(text.starts_with(DialogLead)) << text;
        EXPECT_NE(text.find("File: " + (Game() / "game.manifest").string()), std::string::npos) << text;
        // Neither of the two success messages may stand in the status line, whichever path the
        // case took.
        EXPECT_FALSE(Vm().StatusText().startsWith(QStringLiteral("Download complete!")));
        EXPECT_NE(Vm().StatusText(), QStringLiteral("Existing client detected — manifest restored"));
        EXPECT_FALSE(fs::exists(Game() / "game.manifest"));
        // Shortcuts must not be requested for an install whose record could not be saved.
        EXPECT_TRUE(shortcuts.Requests.empty());
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
