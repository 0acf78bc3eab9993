// The game update: which releases a plan applies (over the engine's mock), and the flow over
// the real engine against a chain of delta releases served over HTTPS: it ends identical to the
// last release, goes on from the last release it recorded after a pause, and stops at a record
// that could not be written.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FlowRunner.h"
#include "MainViewModelHarness.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Return;

// Builds a manifest from its version alone. A deltaBase of 0 gives a full release and a positive
// one a delta from that release. A negative one gives a delta whose base stays 0, so Release(11,
// -1) claims to be a delta but names no base.
ChunkManifest Release(std::int32_t version, std::int32_t deltaBase = 0) {
    ChunkManifest manifest;
    manifest.version = version;
    manifest.buildId = "b" + std::to_string(version);
    manifest.isDelta = deltaBase != 0;
    manifest.baseVersion = deltaBase > 0 ? deltaBase : 0;
    return manifest;
}

// Reduces a plan to its version numbers in plan order, so a single comparison covers which steps
// were chosen, how many there are and their sequence.
std::vector<std::int32_t> Versions(const std::vector<ChunkManifest>& plan) {
    std::vector<std::int32_t> versions;
    for (const ChunkManifest& step : plan) {
        versions.push_back(step.version);
    }
    return versions;
}

class UpdatePlanTest : public MainViewModelHarness {};

// Each row scripts what the engine answers, builds one plan and compares its versions, the first
// warning and the number of manifest fetches. A plan may end in three ways: the target or a chain
// ending in it, the current full release after a warning, or a failure with no plan at all.
TEST_F(UpdatePlanTest, APlanIsTheTargetAloneAChainOfDeltasOrTheCurrentFullRelease) {
    struct Case {
        const char* name;
        std::int32_t local;
        std::int32_t server;
        ChunkManifest target;
        // What the engine serves: per version, and as the current release.
        std::vector<std::pair<std::int32_t, std::optional<ChunkManifest>>> served;
        // The answer to GetCurrentManifest, which the planner asks for only when it cannot use the
        // target or a chain. An empty value stands for a server that has none.
        std::optional<ChunkManifest> current;
        // Empty for the rows in which planning has to fail.
        std::vector<std::int32_t> plan;  // the plan's versions, when one is made
        bool fullFallback;               // ... and it is the current release
        std::string warning;             // the first Warning line, or the failure
    };
    // It has the same version as the targets, 11, so the version list alone cannot tell a fallback
    // from a plan holding just the target. The isDelta check further down does that.
    const ChunkManifest currentFull = Release(11);
    // In the chain rows release 8 is installed, so the steps needed are 9, 10 and 11. Release 9
    // must be based on 8 and 10 on 9, and the target is based on 10. If 10 names base 7 where 9 is
    // expected, the chain is given up for the current release. A full release within the chain
    // needs no matching base.
    const std::vector<Case> cases = {
        {"a delta for the installed release", 10, 11, Release(11, 10), {}, currentFull, {11}, false, ""},
        {"a full target", 8, 11, Release(11), {}, currentFull, {11}, false, ""},
        {"nothing installed", 0, 11, Release(11, 10), {}, currentFull, {11}, false, ""},
        {"a delta without base", 8, 11, Release(11, -1), {}, currentFull, {11}, false, ""},
        {"a chain of deltas",
         8,
         11,
         Release(11, 10),
         {{9, Release(9, 8)}, {10, Release(10, 9)}},
         currentFull,
         {9, 10, 11},
         false,
         ""},
        {"a full release inside the chain",
         8,
         11,
         Release(11, 10),
         {{9, Release(9)}, {10, Release(10, 9)}},
         currentFull,
         {9, 10, 11},
         false,
         ""},
        {"a gap in the chain",
         8,
         11,
         Release(11, 10),
         {{9, Release(9, 8)}, {10, std::nullopt}},
         currentFull,
         {11},
         true,
         "Step-by-step game update plan missing manifest v10"},
        {"a delta for another base",
         8,
         11,
         Release(11, 10),
         {{9, Release(9, 8)}, {10, Release(10, 7)}},
         currentFull,
         {11},
         true,
         "Step-by-step game update plan broken at v10: expected base v9, manifest base v7"},
        {"the server answers another release",
         8,
         11,
         Release(11, 10),
         {{9, Release(12, 11)}},
         currentFull,
         {11},
         true,
         "Step-by-step game update plan expected manifest v9, but server returned v12"},
        {"an installed release past the served one",
         12,
         11,
         Release(11, 10),
         {},
         currentFull,
         {11},
         true,
         "Step-by-step game update plan is unavailable; synchronizing directly to current client manifest"},
        {"a current release that is a delta",
         8,
         11,
         Release(11, 10),
         {{9, std::nullopt}},
         Release(11, 10),
         {},
         false,
         "Current manifest is not a full client state."},
        {"no current release",
         8,
         11,
         Release(11, 10),
         {{9, std::nullopt}},
         std::nullopt,
         {},
         false,
         "Current manifest not available from server."},
    };
    // One view model serves all rows. The installed version, the served version and the target are
    // passed to the planner as arguments, so a row doesn't have to set them on the model.
    MainViewModel& model = Model();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ::testing::Mock::VerifyAndClear(engine.get());
        // Clearing the mock also dropped the defaults of the row before. The catch-all has to come
        // first, because gMock tries the newest matching ON_CALL first and the per-version answers
        // below must win over it.
        ON_CALL(*engine, GetManifest(_, _)).WillByDefault(Return(std::nullopt));
        for (const auto& [version, manifest] : test.served) {
            ON_CALL(*engine, GetManifest(version, _)).WillByDefault(Return(manifest));
        }
        // The target is never fetched again.
        EXPECT_CALL(*engine, GetManifest(_, _)).Times(::testing::AnyNumber());
        // Newer expectations are tried first, so this one catches a fetch of the target's version
        // while the broader one above admits all other versions. Without the broader one, a fetch
        // of release 9 or 10 would count as unexpected.
        EXPECT_CALL(*engine, GetManifest(test.target.version, _)).Times(0);
        ON_CALL(*engine, GetCurrentManifest(_, _)).WillByDefault(Return(test.current));
        // One fetch is expected where the chain was given up, whether the current release then
        // proved usable or not. In the other rows the planner must not ask for it.
        EXPECT_CALL(*engine, GetCurrentManifest(_, _)).Times(test.fullFallback || test.plan.empty() ? 1 : 0);
        // Created anew in each turn, so that a warning from an earlier row cannot be taken for
        // this row's first line.
        LogRecorder warnings(LogLevel::Warning);

        std::vector<ChunkManifest> plan;
        // The result is the text of the failure, or an empty string when there was none. The
        // coroutine refers to locals of this loop turn, so it has to be finished when the call
        // returns.
        const std::string raised = RunToEnd([&]() -> Task<> {
            Task<std::vector<ChunkManifest>> planning =
                model.BuildUpdatePlanAsync(test.local, test.server, test.target, {});
            // Not reached when planning throws. The plan then stays empty, which is what the
            // comparison below expects of the failing rows.
            plan = co_await std::move(planning);
        });
        EXPECT_EQ(Versions(plan), test.plan);
        // For a failing row the warning column holds the failure's own text. Leaving the turn here
        // also keeps plan.front() from being called on an empty vector.
        if (test.plan.empty()) {
            EXPECT_EQ(raised, test.warning);
            continue;
        }
        EXPECT_EQ(raised, "");
        if (test.fullFallback) {
            EXPECT_FALSE(plan.front().isDelta);
        }
        // Only the first warning is compared, so a fallback may log more after it. No line at all
        // is read as an empty string, which is how the rows without a warning are written.
        const auto lines = warnings.Lines();
        EXPECT_EQ(lines.empty() ? std::string() : lines.front(), test.warning);
    }
}

// The served version as a test sets it, or a failure.
class ScriptedVersions final : public IGameVersionService {
public:
    // The failure text comes back in the view model's own warning, after its prefix, when the
    // check before an update fails.
    std::int32_t GetServerVersion(std::stop_token) override {
        if (Fail) {
            throw NetworkError("Could not get game version from update mirrors: refused");
        }
        return Served;
    }
    // Equal to the server version that SetUp gives the view model, so the check before an update
    // confirms the target instead of moving it.
    std::int32_t Served = 41;
    bool Fail = false;
};

// Release 40 is installed; 41 is served, as a full release.
class UpdateOutcomeTest : public MainViewModelHarness {
protected:
    // Replaces the version service alone and keeps the rest of the harness. The fixture shares the
    // object with the view model, so a test can still change Fail after the model has been built.
    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.GameVersions = versions;
        return services;
    }
    void SetUp() override {
        // A full release makes the plan a single step, so one update leads to one synchronisation.
        ON_CALL(*engine, GetManifest(41, _)).WillByDefault(Return(Release(41)));
        ON_CALL(*states, SaveManifest(_, _, _, _, _))
            .WillByDefault([](const std::optional<std::string>&, std::int32_t version, std::int32_t,
                              std::int64_t, const std::optional<std::string>&) {
                // Returns the version it was asked to record, so a successful update ends with the
                // view model at 41 without a file being written.
                return GameInstallationState{"/games/ridazar", "/games/ridazar/game.manifest", true, version,
                                             true};
            });
        // An update starts only from an idle launcher; the last part of the second test shows that
        // another state holds it back.
        Model().SetState(LauncherState::Idle);
        Model().SetServerVersion(41);
    }
    // Starts the update and processes events until it waits on a dialog or has ended.
    void Update() {
        // Cleared before Start, so that a flow that ends within Start is not forgotten.
        done = false;
        // The exception is ignored here; the tests read the outcome from the view model and the
        // dialogs.
        Model().UpdateAsync().Start([this](std::exception_ptr) { done = true; });
        // A failed ASSERT leaves only this helper and not the test that called it, so the tests
        // check done or the open dialogs themselves afterwards.
        ASSERT_TRUE(ProcessEventsUntil([&] { return done || dialogs->OpenCount() > 0; }));
    }

    std::shared_ptr<ScriptedVersions> versions = std::make_shared<ScriptedVersions>();
    bool done = false;
};

// Each row replaces what the synchronisation does and runs a whole update. The last three rows all
// throw CancelledError, so what separates a failure from a quiet end is whether Cancel or
// PauseTransfer was called on the view model beforehand.
TEST_F(UpdateOutcomeTest, OnlyThePlayersOwnStopEndsAnUpdateWithoutAFailure) {
    struct Case {
        const char* name;
        // What the engine's synchronisation does, given the view model.
        std::function<bool(MainViewModel&, std::stop_token)> sync;
        // Chooses the expected ending: an error dialog that holds the flow open until it is
        // closed, or an end with no dialog.
        bool failed;
        std::string status;  // the status line, or a part of it for a failure
    };
    // The predicate is always false, so nothing but a stop request on the token ends the wait. It
    // returns normally even then, which is why the callers throw CancelledError themselves.
    const auto waitForStop = [](std::stop_token token) {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        std::condition_variable_any().wait(lock, token, [] { return false; });
    };
    const std::vector<Case> cases = {
        {"applied", [](MainViewModel&, std::stop_token) { return true; }, false, "Update completed! (0.0s)"},
        {"the engine says it did not match", [](MainViewModel&, std::stop_token) { return false; }, true,
         "Failed to synchronize game files to v41."},
        {"a time-out inside the engine",
         [](MainViewModel&, std::stop_token) -> bool { throw TimeoutError("No answer within 30 s."); }, true,
         "Request timeout exceeded (SH-UPD-NETWORK)"},
        {"a cancellation the player did not ask for",
         [](MainViewModel&, std::stop_token) -> bool { throw CancelledError(); }, true,
         "Request timeout exceeded (SH-UPD-"},
        {"the player's cancel",
         [waitForStop](MainViewModel& model, std::stop_token token) -> bool {
             // Runs the cancel on the view model's own thread. From a pool thread the call is
             // queued, so the synchronisation goes on to wait until the stop reaches its token.
             QMetaObject::invokeMethod(&model, [&model] { model.Cancel(); });
             waitForStop(token);
             throw CancelledError();
         },
         false, "Update cancelled"},
        {"the player's pause",
         [waitForStop](MainViewModel& model, std::stop_token token) -> bool {
             // A pause reaches the engine just as a cancel does, through the stop token. Only the
             // status text and the pause flag tell the two apart afterwards.
             QMetaObject::invokeMethod(&model, [&model] { model.PauseTransfer(); });
             waitForStop(token);
             throw CancelledError();
         },
         false, "Update paused"},
    };
    MainViewModel& model = Model();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The rows share one view model, so what an earlier one left has to be undone. After the
        // "applied" row the local version is 41, equal to the served one, and the next update
        // would have nothing to do.
        model.ClearTransferPause();
        model.SetLocalVersion(40);
        // The newest default wins over those of earlier rows. It refers to this turn's row, which
        // is sound because the flow has ended before the turn does.
        ON_CALL(*engine, SyncToManifest(_, _, _, _))
            .WillByDefault([&](const ChunkManifest& manifest, const GameSyncOptions& options,
                               IProgress<DualProgress>*, std::stop_token token) {
                EXPECT_EQ(manifest.version, 41);
                EXPECT_TRUE(options.RemoveObsoleteEntries);
                EXPECT_EQ(options.KnownMismatches, nullptr);
                EXPECT_FALSE(options.CountVerifiedAsProgress);
                return test.sync(model, token);
            });
        // Dialogs keeps closed entries as well, so a row without a failure is checked against the
        // count before its update and not against zero.
        const std::size_t shown = dialogs->Dialogs.size();
        Update();
        // The failure dialog is awaited by the flow: done stays false until Close, although the
        // launcher is already idle while the dialog is showing.
        if (test.failed) {
            ASSERT_EQ(dialogs->OpenCount(), 1u);
            EXPECT_EQ(model.State(), LauncherState::Idle);
            dialogs->Close();
            ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
            EXPECT_TRUE(
                dialogs->Dialogs.back().Request.Message.starts_with("The update did not finish.\n\n"));
            // Only a part is compared, so a row may leave the end of the error code open, as
            // "Request timeout exceeded (SH-UPD-" does.
            EXPECT_TRUE(model.StatusText().contains(QString::fromStdString(test.status)))
                << model.StatusText().toStdString();
            EXPECT_FALSE(model.IsTransferPaused());
        } else {
            ASSERT_TRUE(done);
            EXPECT_EQ(dialogs->Dialogs.size(), shown);
            EXPECT_EQ(model.StatusText(), QString::fromStdString(test.status));
            EXPECT_EQ(model.IsTransferPaused(), test.status == "Update paused");
        }
        EXPECT_EQ(model.LastOperationFailed(), test.failed);
        // The version moves from 40 to 41 only when the update completed. A failure, a cancel and
        // a pause all leave it at 40.
        EXPECT_EQ(model.LocalVersion(), test.status.starts_with("Update completed") ? 41 : 40);
    }
}

TEST_F(UpdateOutcomeTest, AServedVersionThatCannotBeCheckedAgainKeepsTheKnownTarget) {
    versions->Fail = true;
    // WillOnce without Times allows exactly one call, so this also fails the test if one of the
    // two later updates were to synchronise.
    EXPECT_CALL(*engine, SyncToManifest(_, _, _, _)).WillOnce(Return(true));
    LogRecorder warnings(LogLevel::Warning);
    Update();
    ASSERT_TRUE(done);
    EXPECT_EQ(
        warnings.StartingWith("Could not re-check"),
        std::vector<std::string>{"Could not re-check the server version before updating: Could not get game "
                                 "version from update mirrors: refused"});
    // The target is the 41 from SetUp, since the failing version service supplied none.
    EXPECT_EQ(Model().LocalVersion(), 41);
    EXPECT_FALSE(Model().LastOperationFailed());

    // Nothing happens while there is nothing to update, or while another operation runs.
    EXPECT_CALL(*engine, GetManifest(_, _)).Times(0);
    // Local and served version are both 41 by now.
    Update();
    EXPECT_TRUE(done);
    // With 42 there is something to update again, so the Verifying state alone has to hold this
    // one back, and it must come out unchanged.
    Model().SetServerVersion(42);
    Model().SetState(LauncherState::Verifying);
    Update();
    EXPECT_TRUE(done);
    EXPECT_EQ(Model().State(), LauncherState::Verifying);
}

// Releases 10 to 13 of a small client, each published as a delta from the one before (and again
// whole, as the base of the next delta); release 10 is installed. The served version file names
// 13, while the view model still knows 12 from its last check.
class UpdateChainTest : public ReleaseServiceBed {
protected:
    // Compared by its entries and not byte by byte, so an updated archive may be laid out
    // differently from the published one.
    static constexpr const char* Archive = "data/models.pck";

    void SetUp() override {
        ReleaseServiceBed::SetUp();
        // A skip in the base SetUp returns only from that method, so it has to be asked for here
        // before anything is published.
        if (IsSkipped()) {
            return;
        }
        for (int version = 10; version <= 13; ++version) {
            const fs::path content = Content(version);
            WriteText(content / "ZorazedIviduz.exe", "client " + std::to_string(version));
            // The same bytes in every release, while the files below change, vanish or appear at
            // chosen versions, so that the chain has to handle each kind of difference.
            PckFixtures::WriteFile(content / "data/stable.bin", PckFixtures::Noise(3'000, 1));
            WriteText(content / "data/notes.txt", version >= 12 ? "notes of twelve" : "first notes");
            // Present in 10 and 11 only, so the step to 12 has to delete it.
            if (version <= 11) {
                WriteText(content / "data/gone.txt", "removed in twelve");
            }
            if (version == 13) {
                WriteText(content / "data/new.txt", "new in thirteen");
            }
            PckFixtures::FixtureArchive archive;
            // a.bin never changes. b.bin changes in the step to 11, stays as it is in 12 and
            // changes again in 13, so the archive has both steps that touch it and one that does
            // not.
            archive.Entries = {{"a.bin", PckFixtures::Noise(4'000, 2)},
                               {"b.bin", PckFixtures::Noise(2'000, version == 10  ? 3
                                                                   : version < 13 ? 4
                                                                                  : 5)}};
            PckFixtures::WriteArchive(content / Archive, archive);
        }
        Publish(Content(10), 10, "b10");
        for (int version = 11; version <= 13; ++version) {
            ReleaseOptions delta;
            // The base is the release of the turn before, which has to be published already; for
            // 11 that is the full release 10 above.
            delta.DeltaFrom = version - 1;
            ASSERT_TRUE(
                Publish(Content(version), version, "b" + std::to_string(version), delta).Manifest.isDelta);
            Publish(Content(version), version, "f" + std::to_string(version));
        }
        // The installation is made before the view model is first used, and the known version is
        // then set one behind the served one, so each update has to move its target from 12 to 13.
        Serve();
        InstallReleaseTen();
        MainViewModel& model = Model();
        model.SetState(LauncherState::Idle);
        model.SetServerVersion(12);
    }

    void InstallReleaseTen() {
        // Emptied first, so that neither files of a later release, such as data/new.txt, nor the
        // old record survive a repeated call.
        fs::remove_all(Game());
        fs::copy(Content(10), Game(), fs::copy_options::recursive);
        bed.service.SaveManifest(std::nullopt, 10, 5, 100, "b10");
        // On the call from SetUp there may be no view model yet. On a later one it still holds the
        // version of the run before and has to read the new record.
        if (model) {
            model->ReloadInstallationState();
        }
    }

    fs::path Content(int version) const { return bed.temp / ("content" + std::to_string(version)); }

    // Reads the file anew on each call, so it shows what is on disk and not what the view model
    // remembers.
    std::optional<GameManifest> Recorded() const {
        return GameInstallationStateService::ReadManifest(Game() / "game.manifest");
    }

    void ExpectReleaseThirteen() {
        // The record is left out on one side because the published content has none, and the
        // archive on both because the next line compares its entries. Leftover files fail this as
        // much as missing ones do.
        EXPECT_EQ(ReadTree(Game(), {"game.manifest", Archive}), ReadTree(Content(13), {Archive}));
        EXPECT_EQ(ArchiveContents(Game() / Archive), ArchiveContents(Content(13) / Archive));
        ASSERT_TRUE(Recorded());
        EXPECT_EQ(Recorded()->version, 13);
        // The whole release 13 was published as "f13", so this id shows that the delta was the one
        // applied.
        EXPECT_EQ(Json::Text(Recorded()->buildId), "b13");
        EXPECT_EQ(Model().LocalVersion(), 13);
        EXPECT_FALSE(Model().HasUpdates());
    }

    // Runs a flow to its end; an error dialog on the way is a failure that names its text.
    void RunWithoutError(Task<> flow) {
        bool done = false;
        std::move(flow).Start([&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(
            ProcessEventsUntil([&] { return done || dialogs->OpenCount() > 0; }, std::chrono::seconds(60)));
        // An open dialog keeps the flow from ending. It is closed and the end awaited, because the
        // flow's callback writes to the local done.
        if (!done) {
            ADD_FAILURE() << dialogs->Dialogs.back().Request.Message;
            dialogs->Close();
            ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        }
    }

    // Runs action once, on the UI thread, when the status line first reads text.
    void OnStatus(const QString& text, std::function<void()> action) {
        // The connection outlasts the action and stays until it is disconnected or the view model
        // goes; the fired flag inside the lambda makes it do nothing from then on.
        QObject::connect(&Model(), &MainViewModel::statusTextChanged, &Model(),
                         [this, text, action = std::move(action), fired = false]() mutable {
                             if (!fired && Model().StatusText() == text) {
                                 // Set before the action runs, so an action that changes the
                                 // status itself, as a pause may, cannot run a second time.
                                 fired = true;
                                 action();
                             }
                         });
    }
};

TEST_F(UpdateChainTest, AChainOfDeltasBringsTheClientToTheServedReleaseOneRecordedStepAtATime) {
    LogRecorder info(LogLevel::Info);
    std::vector<std::int32_t> recordedAtEachStep;
    for (const char* status :
         {"Updating to v11 (1/3)...", "Updating to v12 (2/3)...", "Updating to v13 (3/3)..."}) {
        // Read when a step is announced, before that step writes its own record, so the expected
        // values are one behind: 10 at v11, 11 at v12 and 12 at v13. A 0 would mean that no record
        // could be read.
        OnStatus(status, [&] { recordedAtEachStep.push_back(Recorded() ? Recorded()->version : 0); });
    }
    RunWithoutError(Model().UpdateAsync());

    ExpectReleaseThirteen();
    // Each step starts from the release the one before recorded.
    EXPECT_EQ(recordedAtEachStep, (std::vector<std::int32_t>{10, 11, 12}));
    // The view model set out with 12, and the check at the start of the update found 13.
    EXPECT_EQ(info.StartingWith("Update target moved on the server:"),
              std::vector<std::string>{"Update target moved on the server: v12 -> v13"});
    EXPECT_EQ(info.StartingWith("Starting update step"),
              (std::vector<std::string>{"Starting update step 1/3: v10 -> v11, delta=True, base=10",
                                        "Starting update step 2/3: v11 -> v12, delta=True, base=11",
                                        "Starting update step 3/3: v12 -> v13, delta=True, base=12"}));
    EXPECT_TRUE(Model().StatusText().startsWith("Update completed! ("));
    EXPECT_EQ(Model().ProgressPercent(), 100);
    EXPECT_EQ(Model().State(), LauncherState::Idle);
    EXPECT_FALSE(Model().LastOperationFailed());
    EXPECT_TRUE(dialogs->Dialogs.empty());
}

TEST_F(UpdateChainTest, AnUpdatePausedBetweenStepsGoesOnFromTheLastRecordedRelease) {
    // Step 1 has written its record when this text appears, and step 2 has not, so the pause
    // leaves 11 recorded.
    OnStatus("Updating to v12 (2/3)...", [this] { Model().PauseTransfer(); });
    RunWithoutError(Model().UpdateAsync());

    EXPECT_EQ(Model().StatusText(), "Update paused");
    EXPECT_TRUE(Model().IsTransferPaused());
    EXPECT_FALSE(Model().LastOperationFailed());
    ASSERT_TRUE(Recorded());
    EXPECT_EQ(Recorded()->version, 11);
    EXPECT_EQ(Model().LocalVersion(), 11);
    EXPECT_TRUE(dialogs->Dialogs.empty());

    // Started after the pause, so it holds only the steps of the resumed run.
    LogRecorder info(LogLevel::Info);
    // Resuming makes a new plan from the recorded release 11, so the steps are counted afresh as
    // 1/2 and 2/2 and the step to 11 is not repeated.
    RunWithoutError(Model().ResumeTransferAsync());
    ExpectReleaseThirteen();
    EXPECT_EQ(info.StartingWith("Starting update step"),
              (std::vector<std::string>{"Starting update step 1/2: v11 -> v12, delta=True, base=11",
                                        "Starting update step 2/2: v12 -> v13, delta=True, base=12"}));
}

TEST_F(UpdateChainTest, ARecordThatCannotBeWrittenStopsTheChainAsAFailure) {
    struct Case {
        int error;
        const char* code;
    };
    // The same write fails for two reasons, and each has to lead to its own code in the status
    // line.
    for (const Case& test : {Case{EACCES, "SH-UPD-ACCESS"}, Case{ENOSPC, "SH-UPD-DISK"}}) {
        SCOPED_TRACE(test.code);
        InstallReleaseTen();
        // Atomic because the fault callback may run on another thread than the one that arms it.
        // It is declared before the fault, so it outlives it.
        std::atomic<bool> armed{false};
        const fs::path manifest = Game() / "game.manifest";
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
            // All operations except reading and querying count as writes, so the existing record
            // can still be read while the fault is armed.
            const bool write =
                operation != Platform::FileOperation::Read && operation != Platform::FileOperation::Query;
            // The prefix also matches names that merely begin with game.manifest, such as a
            // temporary file beside it. Returning 0 lets the operation go ahead.
            return armed && write && path.filename().string().starts_with("game.manifest") ? test.error : 0;
        });
        // The second step's record fails; the first one was written.
        OnStatus("Updating to v12 (2/3)...", [&] { armed = true; });
        LogRecorder info(LogLevel::Info);

        bool done = false;
        Model().UpdateAsync().Start([&](std::exception_ptr) { done = true; });
        // Waits for the dialog and not for done, because the flow does not end until the dialog is
        // closed.
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }, std::chrono::seconds(60)));
        // The dialog shows once the operation has ended.
        EXPECT_EQ(Model().State(), LauncherState::Idle);
        EXPECT_TRUE(Model().LastOperationFailed());
        EXPECT_TRUE(Model().StatusText().endsWith(QString("(") + test.code + ")"))
            << Model().StatusText().toStdString();
        const std::string& message = dialogs->Dialogs.back().Request.Message;
        EXPECT_TRUE(message.starts_with("The update did not finish.\n\n")) << message;
        // The message has to name the full path of the record, so the player can tell which file
        // could not be written.
        EXPECT_NE(message.find(manifest.string()), std::string::npos) << message;
        dialogs->Close();
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        armed = false;

        // Release 12 is on disk, but the record names 11 and no third step ran.
        ASSERT_TRUE(Recorded());
        // The next update would start from this version, so the record must not run ahead of a
        // step that failed to save it.
        EXPECT_EQ(Recorded()->version, 11);
        EXPECT_EQ(Model().LocalVersion(), 11);
        // A step changes the game files before it writes its record, which is why the files can be
        // one release ahead of it.
        EXPECT_EQ(ReadText(Game() / "ZorazedIviduz.exe"), "client 12");
        EXPECT_EQ(info.Count(LogLevel::Info, "Starting update step 3/3"), 0);
        // The slot refers to this turn's armed, which is about to go out of scope, so it must not
        // stay connected.
        QObject::disconnect(&Model(), &MainViewModel::statusTextChanged, &Model(), nullptr);
        // The update raised the known version to 13. Setting it back gives the second error the
        // same start as the first.
        Model().SetServerVersion(12);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
