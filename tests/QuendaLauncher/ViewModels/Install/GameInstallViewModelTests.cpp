/*
 * Takes the installation view model through preparation, download, pause, failure and retry, and
 * checks its screen state, texts, commands and error reports. A test scripts the workflow's steps,
 * then uses RunFlow for a whole flow, or Begin with Until when it has to act while the flow is
 * still running. Time moves only when a test advances the clock, which makes time-outs, durations
 * and the spinner exact. Model() builds the view model on first use; after model.reset() it builds
 * a new one over the same fakes, whose counters and records keep their values until the test
 * clears them.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <future>
#include <vector>

#include "GameInstallBed.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/ViewModels/Runtime/ThrottledProgress.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;
using State = GameInstallScreenState;

class GameInstallViewModelTest : public GameInstallBed {
protected:
    // Every screen state the view model passes through, in order.
    std::vector<State> RecordStates() {
        // The state is read inside the signal, so each change is kept even when several follow
        // within one flow. The state held before the connection is not recorded. With the model as
        // context, the connection ends with it.
        QObject::connect(&Model(), &GameInstallViewModel::screenStateChanged, &Model(),
                         [this] { seen.push_back(Model().ScreenState()); });
        return {};
    }
    std::vector<State> seen;
};

TEST_F(GameInstallViewModelTest, AFirstPreparationInstallsByItselfAndAsksForTheLauncher) {
    RecordStates();
    QSignalSpy requests(&Model(), &GameInstallViewModel::OpenLauncherRequested);
    EXPECT_FALSE(Model().StartCommand()->CanExecute()) << "nothing to install before the file list";
    EXPECT_EQ(Model().InstallPath().toStdString(), Folder);
    // The rig always answers 53,687,091,200 bytes, which is exactly 50 times 1024^3.
    EXPECT_EQ(Model().AvailableSpaceText().toStdString(), "50.00 GB available");

    RunFlow(Model().InitializeAsync());

    // The scripted installation reports no progress here, so Downloading is reached without any
    // report.
    EXPECT_EQ(seen, (std::vector<State>{State::Ready, State::Downloading, State::Complete}));
    EXPECT_EQ(requests.count(), 1);
    EXPECT_EQ(workflow->InstallPaths, std::vector<std::string>{Folder});
    // Units are powers of 1024: 13,260,000,000 / 1,073,741,824 is 12.349, shown as 12.35.
    EXPECT_EQ(Model().InstallationSizeText().toStdString(), "12.35 GB \u00B7 48,211 files");
    EXPECT_EQ(Model().CompletionTitle().toStdString(), "Installation complete");
    // The clock has not moved, so the elapsed time is zero; the shortest time shown is one second.
    EXPECT_EQ(Model().CompletionSummary().toStdString(), "Version 152 \u00B7 12.35 GB \u00B7 1s");
    EXPECT_EQ(Model().StatusText().toStdString(), "The game client is installed and verified.");
    EXPECT_EQ(Model().ProgressPercent(), 100);
    EXPECT_TRUE(Model().OpenLauncherCommand()->CanExecute());

    // A second initialisation prepares nothing; Open asks again.
    RunFlow(Model().InitializeAsync());
    EXPECT_EQ(workflow->Prepares, 1);
    Model().OpenLauncherCommand()->execute();
    EXPECT_EQ(requests.count(), 2);
}

TEST_F(GameInstallViewModelTest, AFolderThatHoldsTheGameEndsAsVerifiedAndAFailingHandOffPointsToOpen) {
    workflow->Result.ReusedExistingFiles = true;
    // The slot runs inside the emit, so its exception reaches the view model's own flow. RunFlow
    // rethrows what a flow ends with, so the test also shows that the view model kept the
    // exception to itself.
    QObject::connect(&Model(), &GameInstallViewModel::OpenLauncherRequested, &Model(),
                     [] { throw InvalidOperationError("the main window could not be opened"); });

    RunFlow(Model().InitializeAsync());

    // The files are in place, so a failed hand-off leaves the installation complete and only
    // changes the detail text.
    EXPECT_EQ(Model().ScreenState(), State::Complete);
    EXPECT_EQ(Model().CompletionTitle().toStdString(), "Existing game verified");
    EXPECT_EQ(Model().DetailText().toStdString(), "The game is ready. Select Open Launcher to continue.");
}

TEST_F(GameInstallViewModelTest, APreparationWithoutAnAnswerEndsAfterItsTimeOutWithTheNetworkCode) {
    const auto asked = workflow->PrepareUntilStopped();
    Begin(Model().InitializeAsync());
    // The preparation has to be under way before the clock moves, or the jump could pass before
    // the time-out is counting.
    ASSERT_TRUE(Until(asked));

    // Stops one second short of the limit; the single second after it then has to be what ends the
    // preparation.
    clock.Advance(GameInstallViewModel::DefaultPreparationTimeout - 1s);
    Drain();
    EXPECT_EQ(Model().ScreenState(), State::Preparing) << "not before the two minutes";
    clock.Advance(1s);
    ASSERT_TRUE(Until([&] { return flowsEnded == 1; }));

    EXPECT_EQ(Model().ScreenState(), State::Failed);
    EXPECT_EQ(Model().StatusText().toStdString(),
              "The update service did not respond in time. Try again. (SH-INS-NETWORK)");
    EXPECT_NE(
        Model().DetailText().toStdString().find("Error code SH-INS-NETWORK. Your downloaded files are safe."),
        std::string::npos)
        << Model().DetailText().toStdString();
    EXPECT_EQ(reports->Stages, std::vector<std::string>{"game-install-prepare"});
    EXPECT_EQ(reports->Contexts.front().at("preparation_substage"), "manifest");
    EXPECT_EQ(reports->Contexts.front().at("code"), "SH-INS-NETWORK");

    // A successful retry still starts the installation by itself.
    workflow->OnPrepare = nullptr;
    ASSERT_TRUE(Model().RetryCommand()->CanExecute());
    // Without a scripted step the preparation returns the default manifest at once.
    RunFlow(Model().RetryAsync());
    EXPECT_EQ(Model().ScreenState(), State::Complete);
    EXPECT_EQ(workflow->Installs, 1);
}

TEST_F(GameInstallViewModelTest, LeavingDuringThePreparationEndsItAsCanceled) {
    const auto asked = workflow->PrepareUntilStopped();
    Begin(Model().InitializeAsync());
    ASSERT_TRUE(Until(asked));

    // The waiting step ends with the same CancelledError as in the time-out test. What differs is
    // who asked for the stop, and that decides the texts and whether a report is sent.
    Model().CancelForExit();
    ASSERT_TRUE(Until([&] { return flowsEnded == 1; }));

    EXPECT_EQ(Model().ScreenState(), State::Failed);
    EXPECT_EQ(Model().StatusText().toStdString(), "Game setup preparation was canceled.");
    EXPECT_EQ(Model().DetailText().toStdString(), "Select Retry to prepare the installation again.");
    EXPECT_TRUE(reports->Stages.empty()) << "the player's own leave is not an error";
}

TEST_F(GameInstallViewModelTest, PauseKeepsTheDownloadAndResumeFinishesWithoutCountingThePause) {
    std::atomic<int> runs = 0;
    workflow->OnInstall = [&](auto*, std::stop_token token) -> GameInstallationResult {
        // Only the first run waits for its stop; the run started by Resume returns its result at
        // once.
        if (++runs == 1) {
            WaitForStop(token);
        }
        return workflow->Result;
    };
    Begin(Model().InitializeAsync());
    // Both conditions are needed: the step runs on a pool thread and may begin before the UI
    // thread has enabled Pause.
    ASSERT_TRUE(Until([&] { return runs == 1 && Model().PauseCommand()->CanExecute(); }));
    clock.Advance(5s);

    Model().PauseCommand()->execute();
    // This text appears at once, while the Paused state comes only after the running step has
    // really stopped.
    EXPECT_EQ(Model().StatusText().toStdString(), "Pausing safely...");
    EXPECT_FALSE(Model().PauseCommand()->CanExecute()) << "one pause at a time";
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Paused; }));
    EXPECT_EQ(Model().StatusText().toStdString(), "Installation paused");
    EXPECT_EQ(Model().DetailText().toStdString(),
              "Nothing was discarded. Select Resume to continue from the downloaded files.");
    EXPECT_TRUE(reports->Stages.empty());

    clock.Advance(1h);  // paused: not counted
    ASSERT_TRUE(Model().ResumeCommand()->CanExecute());
    RunFlow(Model().ResumeAsync());

    EXPECT_EQ(Model().ScreenState(), State::Complete);
    EXPECT_EQ(workflow->Prepares, 1) << "a resume reuses the file list";
    // Only the five seconds before the pause count; with the hour included the text would be "1h
    // 0m".
    EXPECT_EQ(Model().CompletionSummary().toStdString(), "Version 152 \u00B7 12.35 GB \u00B7 5s");
}

// A cancellation that no pause or leave asked for (a service's own stop, a request's time-out)
// is a failure with its code: the installation is not paused.
TEST_F(GameInstallViewModelTest, ACancellationThePlayerDidNotAskForIsAFailureWithItsCode) {
    struct Case {
        const char* Name;
        std::function<void()> Raise;
        std::string Status;
    };
    // Both cases raise the same type. The second carries a TimeoutError as its cause, and that
    // cause turns the code from SH-INS-CANCELLED into SH-INS-NETWORK.
    const Case cases[] = {
        {"a service stopped its transfer", [] { throw CancelledError("The transfer was stopped."); },
         "The update service connection was interrupted. Try again. (SH-INS-CANCELLED)"},
        {"a request ran out of time",
         [] {
             throw CancelledError(
                 "The request was canceled.",
                 std::make_exception_ptr(TimeoutError("The server did not answer in 30 s.")));
         },
         "The update service did not respond in time. Try again. (SH-INS-NETWORK)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // An initialised view model does not prepare a second time, so each case needs a new one.
        model.reset();
        reports->Stages.clear();
        workflow->Prepares = 0;
        workflow->OnInstall = [&](auto*, std::stop_token) -> GameInstallationResult {
            c.Raise();
            // Not reached, since Raise throws in both cases; it only satisfies the return type.
            return {};
        };

        RunFlow(Model().InitializeAsync());

        EXPECT_EQ(Model().ScreenState(), State::Failed);
        EXPECT_EQ(Model().StatusText().toStdString(), c.Status);
        EXPECT_EQ(reports->Stages, std::vector<std::string>{"game-install"});
        EXPECT_TRUE(Model().RetryCommand()->CanExecute());
    }
    // A retry after a failed installation installs again without preparing again.
    workflow->OnInstall = nullptr;
    RunFlow(Model().RetryAsync());
    EXPECT_EQ(Model().ScreenState(), State::Complete);
    // The counter was last cleared for the second case, so the one preparation is that case's own
    // and the retry added none.
    EXPECT_EQ(workflow->Prepares, 1);
}

TEST_F(GameInstallViewModelTest, ARefusedFolderShowsItsOwnTextsAndRetryInstallsAgain) {
    struct Case {
        const char* Name;
        GameClientProcessCheck Clients;
        std::optional<std::string> WriteProblem;
        std::string Status;
        std::string Detail;
    };
    const Case cases[] = {
        {"a client of the folder runs",
         {GameClientProcessState::Running, "The game is running from this folder.", {4242}},
         std::nullopt,
         "Close the game before installing or checking its files.",
         "The game is running from this folder."},
        {"the folder cannot be written",
         {},
         "The folder is read-only.",
         "Game installation did not start.",
         "The folder is read-only."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        model.reset();
        workflow->Installs = 0;
        workflow->Prepares = 0;
        // The rig's callbacks read these two members at each call. The view model therefore sees a
        // change made after it was built, which lets the retry below succeed on the same model.
        clientCheck = c.Clients;
        writeProblem = c.WriteProblem;

        RunFlow(Model().InitializeAsync());

        EXPECT_EQ(Model().ScreenState(), State::Failed);
        EXPECT_EQ(Model().StatusText().toStdString(), c.Status);
        EXPECT_EQ(Model().DetailText().toStdString(), c.Detail);
        // The refusal comes before the workflow is asked to install, so nothing has touched the
        // folder.
        EXPECT_EQ(workflow->Installs, 0);
        EXPECT_TRUE(reports->Stages.empty()) << "a refusal is not an error";

        clientCheck = {};
        writeProblem.reset();
        RunFlow(Model().RetryAsync());
        EXPECT_EQ(Model().ScreenState(), State::Complete);
        // The refusal did not cost the file list: one preparation serves both the refused attempt
        // and the retry.
        EXPECT_EQ(workflow->Prepares, 1);
    }
}

TEST_F(GameInstallViewModelTest, ReportsBecomeTheTextsOfTheirStage) {
    struct Case {
        const char* Name;
        GameInstallationPhase Phase;
        DualProgress Progress;
        State Screen;
        std::string Status;
        std::string Transferred;
        std::string Speed;
    };
    const auto progress = [](std::int32_t overall, std::int64_t transferred, std::int64_t total, double speed,
                             std::string message = {}) {
        DualProgress made;
        made.OverallPercent = overall;
        // Twice the overall value, so the cases also push the file percentage out of range: 140
        // gives 280 and -5 gives -10.
        made.FilePercent = overall * 2;
        made.TransferredBytes = transferred;
        made.TotalBytes = total;
        made.BytesPerSecond = speed;
        made.Message = std::move(message);
        return made;
    };
    // Sizes are divided by 1024 steps: 1,500,000 bytes are 1.43 MB, shown as 1.4, and 2,500,000.7
    // bytes a second are 2.38 MB/s, shown as 2.4. Without a positive total only the transferred
    // amount is shown, and a speed of zero or below leaves its text empty. While existing files
    // are checked the count comes from the message, without its "HASHING:" prefix and trailing
    // blank, and the status has no percentage.
    const Case cases[] = {
        {"downloading with a total", GameInstallationPhase::Downloading,
         progress(40, 1'500'000, 3'000'000, 2'500'000.7), State::Downloading, "Downloading game... 40%",
         "1.4 MB of 2.9 MB", "2.4 MB/s"},
        {"percentages above 100 are clamped", GameInstallationPhase::Installing, progress(140, 2048, 0, 0),
         State::Installing, "Installing game... 100%", "2.0 KB", ""},
        {"percentages below 0 are clamped", GameInstallationPhase::Verifying, progress(-5, -1, -1, -3),
         State::Verifying, "Verifying installation... 0%", "", ""},
        {"hashing counts while checking", GameInstallationPhase::CheckingExistingFiles,
         progress(10, -1, -1, 0, "HASHING: 120/4388 "), State::CheckingExistingFiles,
         "Checking existing files...", "120/4388 files", ""},
    };
    RunFlow(Model().InitializeAsync());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Called directly on the test's thread, so the texts can be read straight away without
        // moving the clock.
        Model().ApplyProgress({c.Progress, c.Phase});
        EXPECT_EQ(Model().ScreenState(), c.Screen);
        EXPECT_EQ(Model().StatusText().toStdString(), c.Status);
        EXPECT_EQ(Model().TransferredText().toStdString(), c.Transferred);
        EXPECT_EQ(Model().SpeedText().toStdString(), c.Speed);
        EXPECT_GE(Model().ProgressPercent(), 0);
        EXPECT_LE(Model().FileProgressPercent(), 100);
    }
}

TEST_F(GameInstallViewModelTest, TheSpinnerTurnsEvery150MsAndAMinuteWithoutReportsShowsTheStall) {
    // Holds the installation open, since the spinner and the stall are looked at while it runs.
    std::promise<void> release;
    auto released = release.get_future().share();
    const auto installing = workflow->InstallUntil(released);
    QSignalSpy spins(&Model(), &GameInstallViewModel::activitySpinnerChanged);
    Begin(Model().InitializeAsync());
    // The workflow stores its progress sink before this step begins, so from here on Report has a
    // sink to use.
    ASSERT_TRUE(Until(installing));
    DualProgress first;
    first.OverallPercent = 10;
    first.CurrentFile = "data/maps/north.pck";
    workflow->Report(GameInstallationPhase::Downloading, first);
    ASSERT_TRUE(Until([&] { return Model().ProgressPercent() == 10; }));

    const QString frame = Model().ActivitySpinner();
    EXPECT_FALSE(frame.isEmpty());
    // Spins from the start of the flow are already counted, so the wait below compares with this
    // number and not with zero.
    const auto ticks = spins.count();
    clock.Advance(GameInstallViewModel::ActivityInterval);
    ASSERT_TRUE(Until([&] { return spins.count() > ticks; }));
    EXPECT_NE(Model().ActivitySpinner(), frame) << "the next frame after 150 ms";
    EXPECT_TRUE(Model().StallText().isEmpty());
    EXPECT_EQ(Model().RecentFilesText().toStdString(), "data/maps/north.pck");

    QSignalSpy stalls(&Model(), &GameInstallViewModel::stallTextChanged);
    // The last report came before the 150 ms step, so this makes 60.15 s without one.
    clock.Advance(60s);
    ASSERT_TRUE(Until([&] { return stalls.count() > 0; }));
    EXPECT_EQ(Model().StallText().toStdString(), GameInstallViewModel::StallMessage);
    EXPECT_TRUE(Model().ActivitySpinner().isEmpty()) << "the spinner stops while stalled";

    // The same content as before: any report ends the stall, even one that shows no advance.
    workflow->Report(GameInstallationPhase::Downloading, first);
    ASSERT_TRUE(Until([&] { return Model().StallText().isEmpty(); }));
    EXPECT_FALSE(Model().ActivitySpinner().isEmpty());

    // Verifying never counts as stalled.
    workflow->Report(GameInstallationPhase::Verifying, first);
    // The previous report came at this same clock time, so the new one is held back by the
    // throttle until its interval has passed.
    clock.Advance(ThrottledProgress<GameInstallationProgress>::Interval);
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Verifying; }));
    clock.Advance(61s);
    // Gives a stall text that was already posted its turn, so that the empty text below means
    // something.
    Drain();
    EXPECT_TRUE(Model().StallText().isEmpty());
    // Lets the installation return; until then its pool thread is blocked and the flow cannot end.
    release.set_value();
    ASSERT_TRUE(Until([&] { return flowsEnded == 1; }));
    EXPECT_TRUE(Model().ActivitySpinner().isEmpty());
}

TEST_F(GameInstallViewModelTest, TheStartNeedsAFileListAFolderAndTheReadyScreen) {
    EXPECT_FALSE(Model().StartCommand()->CanExecute());
    // No flow has run, so there is no file list and Start stays off. The space text follows the
    // path alone, and an empty path is answered with a request to choose a folder.
    Model().SetInstallPath("");
    EXPECT_EQ(Model().AvailableSpaceText().toStdString(), "Choose a folder");
    Model().SetInstallPath(Folder);
    EXPECT_EQ(Model().AvailableSpaceText().toStdString(), "50.00 GB available");
}

TEST(GameInstallTexts, ElapsedTimesAndFailuresAreWordedForThePlayer) {
    using namespace std::chrono;
    // At most two units are shown: from an hour on the seconds are dropped, and below a minute the
    // text does not go under "1s".
    EXPECT_EQ(GameInstallViewModel::FormatElapsed(3h + 5min + 10s), "3h 5m");
    EXPECT_EQ(GameInstallViewModel::FormatElapsed(64min), "1h 4m");
    EXPECT_EQ(GameInstallViewModel::FormatElapsed(4min + 7s), "4m 7s");
    EXPECT_EQ(GameInstallViewModel::FormatElapsed(400ms), "1s");

    // For HTTP errors the status decides: 404 means missing files, while 502 reads like a refused
    // connection. The I/O and argument errors here show their own message unchanged, and the
    // invalid data error gets the general prefix in front of it.
    const struct {
        std::exception_ptr Failure;
        std::string Text;
    } failures[] = {
        {std::make_exception_ptr(HttpError("Not Found", 404)),
         "The game update service did not return the required files."},
        {std::make_exception_ptr(HttpError("Bad Gateway", 502)),
         "Could not connect to the game update service. Check your internet connection."},
        {std::make_exception_ptr(HttpRequestError("refused", HttpRequestErrorKind::Connection)),
         "Could not connect to the game update service. Check your internet connection."},
        {std::make_exception_ptr(TimeoutError("slow")),
         "The update service did not respond in time. Try again."},
        {std::make_exception_ptr(AccessDeniedError("denied")),
         "The selected folder is not writable. Choose another installation folder."},
        {std::make_exception_ptr(IoError("The disk is full.")), "The disk is full."},
        {std::make_exception_ptr(ArgumentError("Choose a folder that is not a drive root.", "installPath")),
         "Choose a folder that is not a drive root."},
        {std::make_exception_ptr(InvalidDataError("broken list")), "Installation failed: broken list"},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(GameInstallViewModel::DescribeFailure(failure.Failure), failure.Text);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
