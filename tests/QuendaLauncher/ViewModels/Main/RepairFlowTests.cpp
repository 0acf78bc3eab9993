// The player's check and repair of the game files, the combined check and repair and the healing
// of stale archives: over the real engine against releases served over HTTPS, and over the mocks
// for the ways they fail or stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MainViewModelHarness.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using ::testing::_;
using ::testing::Return;

// Relative to both the content folder and the game folder, and also the key under which
// ExpectFolderIsRelease takes the archive out of the two trees.
constexpr const char* Sounds = "data/sounds.pck";

// The rows as the player reads them, sorted so that a comparison does not depend on the order in
// which the check found them.
std::vector<std::string> Displayed(const std::vector<FileHashInfo>& rows) {
    std::vector<std::string> shown;
    for (const FileHashInfo& row : rows) {
        shown.push_back(MainViewModel::FormatCorruptedFileDisplay(row));
    }
    std::sort(shown.begin(), shown.end());
    return shown;
}

// For status texts that go on after an opening bracket with a part the tests leave open.
bool StartsWith(const QString& text, std::string_view prefix) {
    return text.toStdString().starts_with(prefix);
}

// A small client with regular files and one archive, published and installed by copying it with
// a game.manifest.
class RepairFlowTest : public ReleaseServiceBed {
protected:
    // Each version keeps a folder of its own, so the content of release 7 is still there to
    // compare with after release 8 is published.
    fs::path Content(std::int32_t version) const { return bed.temp / ("content" + std::to_string(version)); }

    // The release's content; readme is the text that tells releases apart.
    void WriteContent(std::int32_t version, const std::string& readme) {
        // Apart from the readme, the files are the same for each version, so two releases differ
        // in data/readme.txt alone. The Noise arguments of the inner files matter as well: the
        // damage test repeats (2'000, 20) to name the stored bytes of a.ogg.
        const fs::path content = Content(version);
        WriteText(content / "ZorazedIviduz.exe", "client");
        PckFixtures::WriteFile(content / "bin/client.dat", PckFixtures::Noise(1'500, 50));
        WriteText(content / "data/readme.txt", readme);
        WriteText(content / "data/new.bin", "listed file");
        PckFixtures::FixtureArchive sounds;
        sounds.Entries = {{"snd\\a.ogg", PckFixtures::Noise(2'000, 20)},
                          {"snd\\b.ogg", PckFixtures::Noise(2'500, 21)}};
        PckFixtures::WriteArchive(content / Sounds, sounds);
    }

    // The build id follows from the version, so release 7 is "b7"; the log line expected in the
    // damage test relies on that.
    ChunkManifest PublishRelease(std::int32_t version, const std::string& readme) {
        WriteContent(version, readme);
        return Publish(Content(version), version, "b" + std::to_string(version)).Manifest;
    }

    // Copying leaves files in the game folder that the release does not have. The saved record is
    // what lets the view model report the version as installed, so call this before the model is
    // made.
    void Install(std::int32_t version, const ChunkManifest& release) {
        fs::create_directories(Game());
        fs::copy(Content(version), Game(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        bed.service.SaveManifest(std::nullopt, version, release.totalFiles, release.totalSize,
                                 std::string(release.BuildId()));
    }

    // The view model once its start-up checks are over.
    MainViewModel& Idle() {
        Model().SetState(LauncherState::Idle);
        return Model();
    }

    // The folder holds the release's files, and the archive the release's inner files.
    void ExpectFolderIsRelease(std::int32_t version) {
        // The two maps are compared whole, so a file too many in the game folder fails as surely
        // as a missing one. The archive is compared by its inner files and then taken out of both
        // maps, because its own bytes need not match. The record is left out since the content
        // folder has none.
        Tree installed = ReadTree(Game(), {"game.manifest"});
        Tree expected = ReadTree(Content(version));
        EXPECT_EQ(ArchiveContents(Game() / Sounds), ArchiveContents(Content(version) / Sounds));
        installed.erase(Sounds);
        expected.erase(Sounds);
        EXPECT_EQ(installed, expected);
    }
};

TEST_F(RepairFlowTest, TheCheckListsEachKindOfDamageAndTheRepairBringsTheFolderBackToTheRelease) {
    const ChunkManifest release = PublishRelease(7, "release seven");
    Serve();
    Install(7, release);
    // Three kinds of damage: a missing file, a changed file and a changed inner file of an
    // archive. The new readme text has the same 13 characters in length, so its size alone does
    // not give it away.
    fs::remove(Game() / "data/new.bin");
    WriteText(Game() / "data/readme.txt", "release sevem");
    DamageStoredInnerFile(Game() / Sounds, PckFixtures::Noise(2'000, 20));
    MainViewModel& vm = Idle();
    ASSERT_EQ(vm.LocalVersion(), 7);
    // Made before the check starts, so that the warnings the check writes are caught.
    WarningRecorder warnings;

    Run(vm.VerifyAsync());

    // The inner file is shown as the archive's path followed by its own, with the backslash of the
    // archive entry turned into a slash.
    const std::vector<std::string> damaged = {"data/new.bin", "data/readme.txt", "data/sounds.pck/snd/a.ogg"};
    EXPECT_EQ(Displayed(vm.CorruptedFiles()), damaged);
    const QString status = vm.StatusText();
    EXPECT_TRUE(StartsWith(status, "Found 3 corrupted: ")) << status.toStdString();
    EXPECT_TRUE(status.endsWith(QStringLiteral(" — click Repair"))) << status.toStdString();
    for (const std::string& name : damaged) {
        EXPECT_TRUE(status.contains(QString::fromStdString(name))) << name;
    }
    // The mismatches are the sum of the three kinds, 2 + 0 + 1 = 3. An archive with one damaged
    // inner file counts under pckInner and not under pckContainers.
    EXPECT_EQ(warnings.StartingWith("IntegrityAction: "),
              std::vector<std::string>{
                  "IntegrityAction: operation=verify, mismatches=3, regular=2, pckContainers=0, "
                  "pckInner=1, local=v7, target=v7, build=b7, launcher=unknown, "
                  "canonicalManifest=True"});
    const std::vector<std::string> samples =
        warnings.StartingWith("IntegritySamples: operation=verify, sample=");
    // An assertion rather than an expectation, because the next line reads the first element.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_NE(samples[0].find("data/sounds.pck/snd/a.ogg size="), std::string::npos) << samples[0];
    EXPECT_TRUE(vm.RepairCommand()->CanExecute());
    EXPECT_EQ(vm.State(), LauncherState::Idle);

    Run(vm.RepairAsync());

    EXPECT_TRUE(StartsWith(vm.StatusText(), "Repair completed! (")) << vm.StatusText().toStdString();
    EXPECT_TRUE(vm.CorruptedFiles().empty());
    // The release remembered by the check goes together with the list. The next test shows what a
    // later repair does without it.
    EXPECT_FALSE(vm.CachedIntegrityTarget());
    EXPECT_EQ(vm.ProgressPercent(), 100);
    ExpectFolderIsRelease(7);
    ExpectRecorded(release);
    EXPECT_EQ(warnings.Count(LogLevel::Warning, "IntegrityAction: operation=repair-plan, mismatches=3"), 1);
}

TEST_F(RepairFlowTest, TheRepairReusesTheCheckedReleaseAndFetchesTheCurrentOneOnceTheListWasEmptied) {
    const ChunkManifest seven = PublishRelease(7, "release seven");
    Serve();
    Install(7, seven);
    WriteText(Game() / "data/readme.txt", "damaged");
    MainViewModel& vm = Idle();
    Run(vm.VerifyAsync());
    ASSERT_EQ(vm.CorruptedFiles().size(), 1u);
    // Copied now, because the repair empties the list and the row is needed again to start a
    // second one.
    const FileHashInfo readme = vm.CorruptedFiles().front();

    // A release published after the check does not change what the repair brings the folder to.
    const ChunkManifest eight = PublishRelease(8, "release eight");
    // The served tree already offers version 8 here, yet the folder, the record and the local
    // version must all end at 7: the repair works from the release that the check remembered.
    Run(vm.RepairAsync());
    EXPECT_TRUE(StartsWith(vm.StatusText(), "Repair completed! (")) << vm.StatusText().toStdString();
    ExpectFolderIsRelease(7);
    ExpectRecorded(seven);
    EXPECT_EQ(vm.LocalVersion(), 7);

    // The emptied list dropped the release: the next repair syncs to the current one.
    vm.SetCorruptedFiles({readme});
    // Listing a file again does not bring the remembered release back. The folder matches release
    // 7 at this point, so the run takes it from 7 to 8, and the status speaks of a synchronization
    // instead of a repair.
    Run(vm.RepairAsync());
    EXPECT_TRUE(StartsWith(vm.StatusText(), "Synchronization completed! (")) << vm.StatusText().toStdString();
    ExpectFolderIsRelease(8);
    ExpectRecorded(eight);
    EXPECT_EQ(vm.LocalVersion(), 8);
}

TEST_F(RepairFlowTest, AStaleArchiveIsCheckedAndRepairedBeforePlayAndACleanFolderIsRecordedAsItIs) {
    // The content is written and published in separate steps, not through PublishRelease, because
    // configs.pck has to be in the folder before it is published.
    WriteContent(7, "release seven");
    PckFixtures::FixtureArchive configs;
    configs.Entries = {{"cfg\\main.ini", PckFixtures::ToBytes("[main]\nfps=60\n")}};
    PckFixtures::WriteArchive(Content(7) / "configs.pck", configs);
    const ChunkManifest release = Publish(Content(7), 7, "b7").Manifest;
    Serve();
    Install(7, release);
    // The installed archive is a known stale build's: other content, and exactly its size.
    configs.Entries = {{"cfg\\main.ini", PckFixtures::ToBytes("[main]\nfps=30\n")}};
    PckFixtures::WriteArchive(Game() / "configs.pck", configs);
    // The engine is expected to recognise the archive with this size, which the assertion on
    // HasUncheckedStaleArchive confirms before the flow starts. Growing a file this way fills the
    // new part with zero bytes.
    fs::resize_file(Game() / "configs.pck", 1712611);
    MainViewModel& vm = Idle();
    ASSERT_TRUE(realEngine->HasUncheckedStaleArchive());
    LogRecorder log(LogLevel::Info);

    bool answer = false;
    auto heal = [&]() -> Task<> { answer = co_await vm.HealStaleArchivesIfNeededAsync(); };
    Run(heal());

    EXPECT_TRUE(answer);
    EXPECT_EQ(log.Count(LogLevel::Info,
                        "Archive from a stale release index found; running the file check and repair"),
              1);
    EXPECT_TRUE(StartsWith(vm.StatusText(), "Repair completed! (")) << vm.StatusText().toStdString();
    EXPECT_EQ(ArchiveContents(Game() / "configs.pck"), ArchiveContents(Content(7) / "configs.pck"));
    EXPECT_FALSE(realEngine->HasUncheckedStaleArchive());
    ExpectRecorded(release);

    // Nothing is stale any more: play goes on without a check.
    answer = false;
    // The answer was set back to false, so a true one comes from this run. The count of the log
    // line staying at 1 shows that no second check was started.
    Run(heal());
    EXPECT_TRUE(answer);
    EXPECT_EQ(log.Count(LogLevel::Info, "Archive from a stale release index found"), 1);

    // The combined run over a folder that matches still records the release.
    fs::remove(bed.Manifest());
    // A record with nothing but a version is not canonical, and the model notices the change on
    // disk through the reload. The files still match, so the combined run has nothing to repair
    // and only writes the full record again.
    WriteText(bed.Manifest(), R"({"version":7})");
    vm.ReloadInstallationState();
    ASSERT_FALSE(vm.HasCanonicalGameManifest());
    Run(vm.ResumeRepairAfterLauncherUpdateAsync());
    EXPECT_TRUE(StartsWith(vm.StatusText(), "Repair resumed: all files OK ("))
        << vm.StatusText().toStdString();
    ExpectRecorded(release);
    EXPECT_TRUE(vm.HasCanonicalGameManifest());
}

// --- Over the mocks: the ways the flows fail and stop ---

enum class Flow { Verify, Repair, Combined, Migrate };

// Names the flow in the trace of a failing case. The return after the switch is reached only by a
// value outside the enumeration.
const char* FlowName(Flow flow) {
    switch (flow) {
        case Flow::Verify:
            return "verify";
        case Flow::Repair:
            return "repair";
        case Flow::Combined:
            return "combined";
        case Flow::Migrate:
            return "migrate";
    }
    return "?";
}

// Runs the four flows against mocks whose answers a test can change from case to case. A model is
// made on the first call of Model(), so a case first resets the old one, then sets the
// installation, the client check and the engine answers, and only then asks ModelFor for a new
// model. The entered flag and the saves counter tell the test how far a flow got.
class RepairFlowFailureTest : public MainViewModelHarness {
protected:
    RepairFlowFailureTest() {
        // Version 41 is above most installed versions used here (12, 17, 18 and 40), so a client
        // left at its old version can be told from one recorded at the target.
        target.version = 41;
        target.buildId = "b41";
        target.totalFiles = 3;
        target.totalSize = 300;
        ON_CALL(*engine, GetCurrentManifest(_, _)).WillByDefault(Return(target));
        ON_CALL(*states, GetManifestPath(_)).WillByDefault(Return(fs::path("/games/ridazar/game.manifest")));
        // Counts the records written and answers like a successful save: installed, at the version
        // passed in, with a canonical manifest. Tests read the counter to see whether a flow
        // recorded the release at all.
        ON_CALL(*states, SaveManifest(_, _, _, _, _))
            .WillByDefault([this](const std::optional<std::string>&, std::int32_t version, std::int32_t,
                                  std::int64_t, const std::optional<std::string>&) {
                ++saves;
                return GameInstallationState{"/games/ridazar", "/games/ridazar/game.manifest", true, version,
                                             true};
            });
        AnswerEngineCalls();
    }

    // The check finds one damaged file and the repair mends it.
    void AnswerEngineCalls() {
        // In gMock the latest matching ON_CALL wins, so calling this again at the start of a case
        // replaces the failure or the block that the case before it set up.
        ON_CALL(*integrity, Verify(_, _, _))
            .WillByDefault(Return(std::vector<FileHashInfo>{Row("data/a.txt")}));
        ON_CALL(*integrity, Repair(_, _, _)).WillByDefault(Return());
    }

    // Runs the flow to its end, closing each dialog it opens; the number of dialogs shown.
    std::size_t RunClosingDialogs(Task<> flow) {
        bool done = false;
        std::size_t shown = 0;
        // The callback only notes the end and drops the exception pointer, because the tests read
        // the outcome from the status text, the log and the model.
        std::move(flow).Start([&](std::exception_ptr) { done = true; });
        while (!done) {
            // A flow that opens a dialog does not finish until the dialog is closed, so waiting
            // for the end alone would get stuck. Each turn of the loop waits for whichever comes
            // first.
            EXPECT_TRUE(ProcessEventsUntil([&] { return done || dialogs->OpenCount() > 0; }));
            if (dialogs->OpenCount() > 0) {
                ++shown;
                dialogs->Close();
            }
        }
        return shown;
    }

    // Hands the fixture's own mock to the model, so that the answers set on it reach the flows.
    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.GameIntegrity = integrity;
        return services;
    }

    // Without a container the row is a regular file; with one, the path names a file inside that
    // archive.
    static FileHashInfo Row(std::string path, std::optional<std::string> container = std::nullopt) {
        return FileHashInfo{std::string(64, 'a'), std::move(path), std::move(container), std::nullopt};
    }

    // The model for a flow: a legacy installation for the migration, a listed damaged file for
    // the repair.
    MainViewModel& ModelFor(Flow flow) {
        // Version 12 without a canonical manifest is what makes this a legacy installation. It has
        // to be set before Model() is called; the other flows keep the installation that the test
        // has set.
        if (flow == Flow::Migrate) {
            installation = {"/games/ridazar", "/games/ridazar/game.manifest", true, 12, false};
        }
        MainViewModel& vm = Model();
        vm.SetState(LauncherState::Idle);
        if (flow == Flow::Repair) {
            vm.SetCorruptedFiles({Row("data/a.txt")});
        }
        return vm;
    }

    // Returns the flow's task without waiting for it. The caller decides whether to run it to its
    // end, close its dialogs or cancel it halfway.
    static Task<> Start(MainViewModel& vm, Flow flow) {
        switch (flow) {
            case Flow::Verify:
                return vm.VerifyAsync();
            case Flow::Repair:
                return vm.RepairAsync();
            case Flow::Combined:
                return vm.ResumeRepairAfterLauncherUpdateAsync();
            case Flow::Migrate:
                return vm.MigrateLegacyClientAsync();
        }
        throw std::logic_error("no such flow");
    }

    // The engine call each flow ends in fails with the error.
    void FailEngineWith(Flow flow, std::exception_ptr error) {
        // The check and the combined run fail already in Verify, so Repair keeps its normal answer
        // there; the repair and the migration fail in Repair. BlockEngineUntilStopped splits the
        // flows the same way.
        if (flow == Flow::Repair || flow == Flow::Migrate) {
            ON_CALL(*integrity, Repair(_, _, _)).WillByDefault([error](auto&&...) {
                std::rethrow_exception(error);
            });
        } else {
            // The return type is written out because the body only throws, and the deduced type
            // would be void, which does not fit Verify.
            ON_CALL(*integrity, Verify(_, _, _))
                .WillByDefault(
                    [error](auto&&...) -> std::vector<FileHashInfo> { std::rethrow_exception(error); });
        }
    }

    // The engine call waits until the operation is stopped, and raises the cancellation then.
    void BlockEngineUntilStopped(Flow flow) {
        // The flag is raised before the wait, so a test that sees it knows the flow has reached
        // the engine. The predicate is false at all times, which leaves the stop request as the
        // one way out of the wait; the exception then reports the cancellation.
        auto wait = [this](std::stop_token token) {
            entered = true;
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any().wait(lock, token, [] { return false; });
            throw CancelledError();
        };
        if (flow == Flow::Repair || flow == Flow::Migrate) {
            ON_CALL(*integrity, Repair(_, _, _))
                .WillByDefault([wait](const GameRepairOptions&, IProgress<DualProgress>*,
                                      std::stop_token token) { wait(token); });
        } else {
            ON_CALL(*integrity, Verify(_, _, _))
                .WillByDefault([wait](const GameVerifyOptions&, IProgress<DualProgress>*,
                                      std::stop_token token) -> std::vector<FileHashInfo> {
                    wait(token);
                    // Not reached, since the wait ends in an exception; it is there for the
                    // declared return type.
                    return {};
                });
        }
    }

    // The combined run shares REP with the repair. In a full code the part stands in the middle,
    // as in SH-REP-DISK.
    static std::string OperationCode(Flow flow) {
        return flow == Flow::Verify ? "VER" : flow == Flow::Migrate ? "MIG" : "REP";
    }
    // The name that opens the "failed" line in the log. Unlike the codes, it tells the combined
    // run from the repair.
    static std::string OperationName(Flow flow) {
        switch (flow) {
            case Flow::Verify:
                return "game-verify";
            case Flow::Repair:
                return "game-repair";
            case Flow::Combined:
                return "game-repair-resume-after-launcher-update";
            case Flow::Migrate:
                return "legacy-manifest-migration";
        }
        return "?";
    }

    ChunkManifest target;
    std::shared_ptr<::testing::NiceMock<MockGameIntegrityService>> integrity =
        std::make_shared<::testing::NiceMock<MockGameIntegrityService>>();
    // Atomic, so that the mock may set it on another thread than the one on which the test polls
    // it.
    std::atomic<bool> entered{false};
    int saves = 0;
};

TEST_F(RepairFlowFailureTest, ARecordOfTheReleaseThatCannotBeWrittenFailsTheFlowWithItsKind) {
    struct Case {
        Flow flow;
        std::exception_ptr refusal;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {Flow::Verify, std::make_exception_ptr(AccessDeniedError("Access to game.manifest is denied.")),
         "ACCESS"},
        {Flow::Repair, std::make_exception_ptr(IoError("There is not enough space on the disk.")), "DISK"},
        {Flow::Repair, std::make_exception_ptr(AccessDeniedError("Access to game.manifest is denied.")),
         "ACCESS"},
        {Flow::Combined, std::make_exception_ptr(IoError("There is not enough space on the disk.")), "DISK"},
        {Flow::Migrate, std::make_exception_ptr(AccessDeniedError("Access to game.manifest is denied.")),
         "ACCESS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FlowName(c.flow)) + " " + c.kind);
        model.reset();
        // The check records the release only for a legacy client that matches.
        installation = {"/games/ridazar", "/games/ridazar/game.manifest", true, 12, false};
        // The repair case starts from a canonical client at 40, the others from a legacy one at
        // 12. The check on the local version below uses the same two numbers.
        if (c.flow == Flow::Repair) {
            installation = {"/games/ridazar", "/games/ridazar/game.manifest", true, 40, true};
        }
        // Nothing is damaged, so the check and the combined run get as far as writing the record,
        // which is the step that fails here.
        ON_CALL(*integrity, Verify(_, _, _)).WillByDefault(Return(std::vector<FileHashInfo>{}));
        ON_CALL(*states, SaveManifest(_, _, _, _, _)).WillByDefault([&c](auto&&...) -> GameInstallationState {
            std::rethrow_exception(c.refusal);
        });
        MainViewModel& vm = ModelFor(c.flow);
        LogRecorder errors(LogLevel::Error);
        // The list of dialogs grows over all cases, so the repair case compares with the count
        // from before its own run.
        const std::size_t before = dialogs->Dialogs.size();

        const std::size_t shown = RunClosingDialogs(Start(vm, c.flow));

        const std::string code = "SH-" + OperationCode(c.flow) + "-" + c.kind;
        EXPECT_EQ(errors.Count(LogLevel::Error, OperationName(c.flow) + " failed: " + code), 1)
            << ::testing::PrintToString(errors.Lines());
        EXPECT_TRUE(vm.StatusText().endsWith(QString::fromStdString(" (" + code + ")")))
            << vm.StatusText().toStdString();
        // The version stays at what was installed and does not become 41, because the release was
        // never recorded.
        EXPECT_EQ(vm.LocalVersion(), c.flow == Flow::Repair ? 40 : 12);
        EXPECT_EQ(vm.State(), LauncherState::Idle);
        EXPECT_EQ(shown, c.flow == Flow::Repair ? 1u : 0u);
        if (c.flow == Flow::Repair) {
            // The list stays, so the repair can be run again; the dialog says it did not finish.
            EXPECT_TRUE(vm.RepairCommand()->CanExecute());
            ASSERT_EQ(dialogs->Dialogs.size(), before + 1);
            // A result of 0 from this rfind means that the message starts with the text.
            EXPECT_EQ(dialogs->Dialogs.back().Request.Message.rfind("The repair did not finish.\n\n", 0), 0u);
        }
    }
}

TEST_F(RepairFlowFailureTest, OnlyThePlayersOwnStopIsACancellationAndAServicesStopIsAFailure) {
    struct Case {
        Flow flow;
        std::string cancelledText;
        std::string cancelledWarning;  // empty: none
    };
    const std::vector<Case> cases = {
        {Flow::Verify, "Check cancelled", ""},
        {Flow::Repair, "Repair cancelled", "Repair cancelled by user"},
        {Flow::Combined, "Repair cancelled", "Resumed repair after launcher update cancelled"},
        {Flow::Migrate, "Migration cancelled", "Legacy manifest migration cancelled by user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FlowName(c.flow));
        // The player's Cancel while the engine works.
        model.reset();
        // The normal answers come first and the block after them, because the later setting wins.
        AnswerEngineCalls();
        entered = false;
        saves = 0;
        BlockEngineUntilStopped(c.flow);
        MainViewModel& vm = ModelFor(c.flow);
        LogRecorder log;
        bool done = false;
        Start(vm, c.flow).Start([&](std::exception_ptr) { done = true; });
        // Cancel has to arrive while the engine is at work. Without this wait it could come before
        // the engine call and test another path.
        ASSERT_TRUE(ProcessEventsUntil([&] { return entered.load(); }));
        // A repair offers Cancel, never Pause.
        EXPECT_FALSE(vm.PauseTransferCommand()->CanExecute());
        vm.Cancel();
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        EXPECT_EQ(vm.StatusText().toStdString(), c.cancelledText);
        // The player's own stop leaves no error in the log, no record and no failed mark; three of
        // the four flows write a warning instead, and the check writes none.
        EXPECT_TRUE(log.At(LogLevel::Error).empty()) << ::testing::PrintToString(log.Lines());
        if (!c.cancelledWarning.empty()) {
            EXPECT_EQ(log.Count(LogLevel::Warning, c.cancelledWarning), 1);
        }
        EXPECT_EQ(saves, 0);
        EXPECT_FALSE(vm.LastOperationFailed());
        EXPECT_EQ(vm.State(), LauncherState::Idle);

        // A cancellation and a time-out raised inside the engine are failures with their codes.
        for (const std::exception_ptr& error :
             {std::make_exception_ptr(CancelledError()),
              std::make_exception_ptr(TimeoutError("The request timed out."))}) {
            model.reset();
            AnswerEngineCalls();
            FailEngineWith(c.flow, error);
            MainViewModel& failed = ModelFor(c.flow);
            LogRecorder errors(LogLevel::Error);
            const std::size_t shown = RunClosingDialogs(Start(failed, c.flow));
            EXPECT_EQ(shown, c.flow == Flow::Repair ? 1u : 0u);
            // The expected code is built from the same exception, so the cancellation and the
            // time-out each bring their own. Both show the same status text in front of it.
            const std::string code = LauncherFailure::From(error).FormatCode(OperationCode(c.flow));
            EXPECT_EQ(errors.Count(LogLevel::Error, OperationName(c.flow) + " failed: " + code), 1)
                << ::testing::PrintToString(errors.Lines());
            EXPECT_EQ(failed.StatusText().toStdString(), "Request timeout exceeded (" + code + ")");
            // Of the four flows, the combined run alone marks the operation as failed after an
            // engine error.
            EXPECT_EQ(failed.LastOperationFailed(), c.flow == Flow::Combined);
        }
    }
}

TEST_F(RepairFlowFailureTest, PlayGoesOnOnlyWhenNoStaleArchiveIsLeftUnchecked) {
    struct Case {
        const char* name;
        bool stale;
        GameClientProcessState client;
        std::function<void()> arrange;
        bool answer;
        bool repaired;
    };
    const auto nothing = [] {};
    // The answer says whether play may go on, and repaired whether a record was written. A stale
    // archive does not hold play back while the game is running: the answer is true and nothing is
    // checked. A repair that fails, is stopped or cannot write to the folder gives false.
    const std::vector<Case> cases = {
        {"nothing stale", false, GameClientProcessState::NotRunning, nothing, true, false},
        {"stale while the game runs", true, GameClientProcessState::Running, nothing, true, false},
        {"stale and repaired", true, GameClientProcessState::NotRunning, nothing, true, true},
        {"repair failed", true, GameClientProcessState::NotRunning,
         [this] { FailEngineWith(Flow::Combined, std::make_exception_ptr(IoError("read error"))); }, false,
         false},
        {"repair stopped inside the engine", true, GameClientProcessState::NotRunning,
         [this] { FailEngineWith(Flow::Combined, std::make_exception_ptr(CancelledError())); }, false, false},
        {"repair cancelled by the player", true, GameClientProcessState::NotRunning,
         [this] { BlockEngineUntilStopped(Flow::Combined); }, false, false},
        {"folder not writable", true, GameClientProcessState::NotRunning,
         [this] { writeProblem = "The folder /games/ridazar is read-only."; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.reset();
        entered = false;
        saves = 0;
        writeProblem.reset();
        AnswerEngineCalls();
        ON_CALL(*integrity, HasUncheckedStaleArchive()).WillByDefault(Return(c.stale));
        // The first client check is the stale-archive step's; the folder check's comes after it.
        clientCheck = {c.client, "The game is running from this folder.", {}};
        // Runs after the normal answers, which it partly replaces, and before the model is made.
        c.arrange();
        MainViewModel& vm = ModelFor(Flow::Combined);

        std::optional<bool> answer;
        // The closure is a named variable because the coroutine reaches its captures through it
        // and is still suspended after the statement that starts it. A temporary would be gone by
        // then.
        auto heal = [&]() -> Task<> { answer = co_await vm.HealStaleArchivesIfNeededAsync(); };
        heal().Start([](std::exception_ptr) {});
        // The cases stop at different points: some finish at once, one waits in the engine until
        // it is cancelled, and others wait for a dialog to be closed. The steps below release
        // whichever it is before the final wait for the answer.
        ASSERT_TRUE(
            ProcessEventsUntil([&] { return answer.has_value() || entered || dialogs->OpenCount() > 0; }));
        if (entered) {
            vm.Cancel();
        }
        if (dialogs->OpenCount() > 0) {
            dialogs->Close();
        }
        ASSERT_TRUE(ProcessEventsUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.answer);
        // Exactly one record for the case that was repaired; in the other cases the release must
        // not be recorded.
        EXPECT_EQ(saves, c.repaired ? 1 : 0);
        EXPECT_EQ(vm.State(), LauncherState::Idle);
    }
}

TEST_F(RepairFlowFailureTest, TheCheckNamesFiveFilesCountsTheRestAndSaysWhatTheyDifferFrom) {
    std::vector<FileHashInfo> six;
    for (int i = 0; i < 5; ++i) {
        six.push_back(Row("data/f" + std::to_string(i) + ".txt"));
    }
    // The sixth row is an inner file of an archive. As the one beyond the five names shown, it
    // appears in the status only as "+1 more", so its own display is checked at the end of the
    // test.
    six.push_back(Row("tex/a.dds", "data/models.pck"));
    const std::vector<FileHashInfo> five(six.begin(), six.begin() + 5);
    const std::string fiveNames = "data/f0.txt, data/f1.txt, data/f2.txt, data/f3.txt, data/f4.txt";
    struct Case {
        const char* name;
        std::vector<FileHashInfo> rows;
        GameInstallationState installed;
        std::string status;  // a prefix when it ends with "("
        bool recorded;
    };
    // The installed version and the canonical flag choose the wording: 41 equals the target and
    // gives "Found", 40 "Client differs", and 17 without a canonical manifest "Legacy client
    // differs". When nothing differs, 17 is migrated and recorded, but 18 is not, even though its
    // manifest is not canonical either.
    const std::vector<Case> cases = {
        {"five",
         five,
         {"/games/ridazar", "", true, 41, true},
         "Found 5 corrupted: " + fiveNames + " — click Repair",
         false},
        {"six",
         six,
         {"/games/ridazar", "", true, 41, true},
         "Found 6 corrupted: " + fiveNames + " +1 more — click Repair",
         false},
        {"older client",
         five,
         {"/games/ridazar", "", true, 40, true},
         "Client differs from current state v41: " + fiveNames + " — click Repair",
         false},
        {"legacy client",
         six,
         {"/games/ridazar", "", true, 17, false},
         "Legacy client differs from current state v41: " + fiveNames + " +1 more — click Repair",
         false},
        {"legacy client that matches",
         {},
         {"/games/ridazar", "", true, 17, false},
         "Legacy client verified and migrated to v41 (",
         true},
        {"client at 18 that matches",
         {},
         {"/games/ridazar", "", true, 18, false},
         "Full check completed: all files OK (",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.reset();
        saves = 0;
        installation = c.installed;
        AnswerEngineCalls();
        ON_CALL(*integrity, Verify(_, _, _)).WillByDefault(Return(c.rows));
        MainViewModel& vm = ModelFor(Flow::Verify);

        Run(vm.VerifyAsync());

        const std::string status = vm.StatusText().toStdString();
        if (c.status.ends_with("(")) {
            EXPECT_TRUE(status.starts_with(c.status)) << status;
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(saves, c.recorded ? 1 : 0);
        EXPECT_EQ(vm.CorruptedFiles(), c.rows);
        // A migrated client moves to the target version 41; the others keep the version they had.
        EXPECT_EQ(vm.LocalVersion(), c.recorded ? 41 : c.installed.Version);
    }
    EXPECT_EQ(MainViewModel::FormatCorruptedFileDisplay(six.back()), "data/models.pck/tex/a.dds");
}

TEST_F(RepairFlowFailureTest, ARunningClientStopsTheCheckAndTheRepairBeforeTheEngineIsAsked) {
    // Set before the loop, so the ban on engine calls covers both flows.
    EXPECT_CALL(*integrity, Verify(_, _, _)).Times(0);
    EXPECT_CALL(*integrity, Repair(_, _, _)).Times(0);
    clientCheck = {
        GameClientProcessState::Running, "The game is running from this folder. Close it first.", {42}};
    for (Flow flow : {Flow::Verify, Flow::Repair}) {
        SCOPED_TRACE(FlowName(flow));
        model.reset();
        MainViewModel& vm = ModelFor(flow);
        bool done = false;
        Start(vm, flow).Start([&](std::exception_ptr) { done = true; });
        // The flow stays open behind its dialog, so the test closes the dialog first and waits for
        // the end afterwards.
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
        dialogs->Close();
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        EXPECT_EQ(vm.StatusText(), "The game is running from this folder. Close it first.");
        // Being turned away counts as a failed operation for both flows here, unlike an error from
        // the engine, which does not set the mark for them.
        EXPECT_TRUE(vm.LastOperationFailed());
        EXPECT_EQ(vm.State(), LauncherState::Idle);
        // The repair keeps its one listed file, so it can be tried again once the game is closed;
        // the check never got to list any.
        EXPECT_EQ(vm.CorruptedFiles().size(), flow == Flow::Repair ? 1u : 0u);
        EXPECT_EQ(saves, 0);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
