/*
 * Drives the real installation window by clicks and closes, and checks the items it shows, the
 * questions it asks and the shutdowns it requests. A test first scripts the workflow's handlers,
 * then opens the window, which starts the preparation, and processes events until the model
 * reaches the awaited screen. Handlers run beside the UI thread, so counters they share with a
 * test are atomic. A blocked handler ends through its stop token or a promise, and a test has to
 * bring that about before it can expect the next screen.
 */
#include "GameInstallWindowHarness.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <memory>

#include "QuendaLauncher/ViewModels/Install/GameInstallBed.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModelHarness.h"

namespace QuendaLauncher::Testing {
namespace {

using State = GameInstallScreenState;

// The real installation window over the view model of the bed, with a recording exit question
// and application shutdown.
class GameInstallWindowTest : public GameInstallBed {
protected:
    // The window holds a plain pointer to the model, and its host refers to exiting and shutdowns,
    // so it goes before them.
    ~GameInstallWindowTest() override { window.reset(); }

    // Call it after the workflow's handlers are set, since opening starts the preparation that
    // uses them.
    QuickWindowHarness& Open() {
        window = OpenGameInstallWindow(Model(), RecordingGameInstallHost(exiting, shutdowns, dialogs));
        return *window;
    }
    // Needs an open window, as both pointers are followed unchecked.
    GameInstallWindow& Part() { return *GameInstallWindow::Of(window->Window()); }
    // A name that is not found fails the test by itself and then counts as hidden, so an
    // expectation that an item is hidden cannot pass on a misspelt name.
    bool Visible(const QString& name) {
        QQuickItem* item = window->Find(name);
        EXPECT_NE(item, nullptr) << name.toStdString();
        return item != nullptr && item->isVisible();
    }
    QString Text(const QString& name) {
        QQuickItem* item = window->Find(name);
        EXPECT_NE(item, nullptr) << name.toStdString();
        return item ? item->property("text").toString() : QString();
    }
    // Installations that wait for their stop, the first one only when firstOnly.
    void HoldInstallations(bool firstOnly) {
        workflow->OnInstall = [this, firstOnly](auto*, std::stop_token token) -> GameInstallationResult {
            // The count goes up before the choice, so held tells how many installations have
            // begun. With firstOnly the first waits for its stop, and the second finds held at 2
            // and returns its result at once.
            if (++held == 1 || !firstOnly) {
                WaitForStop(token);
            }
            return workflow->Result;
        };
    }

    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    bool exiting = false;
    int shutdowns = 0;
    std::atomic<int> held = 0;
    std::unique_ptr<QuickWindowHarness> window;
};

TEST_F(GameInstallWindowTest, OpeningInstallsByItselfAndItsButtonsPauseResumeAndOpenTheLauncher) {
    HoldInstallations(true);
    Open();
    // Connected before events are processed again, so that the request made at completion is
    // counted too.
    QSignalSpy requests(&Part(), &GameInstallWindow::LauncherRequested);
    EXPECT_EQ(window->Window()->title(), QString("Tarnesk Game Setup"));

    // Both conditions are needed: held shows that the installation is inside its handler, and the
    // command shows that the model accepts a pause.
    ASSERT_TRUE(Until([&] { return held == 1 && Model().PauseCommand()->CanExecute(); }));
    EXPECT_TRUE(Visible("pauseButton"));
    EXPECT_TRUE(Visible("progressPanel"));
    EXPECT_FALSE(Visible("installButton"));
    EXPECT_EQ(Text("stageLabel"), QString("DOWNLOADING"));

    ASSERT_TRUE(window->Click("pauseButton"));
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Paused; }));
    EXPECT_TRUE(Visible("resumeButton"));
    EXPECT_FALSE(Visible("pauseButton"));
    EXPECT_EQ(Text("progressStatus"), QString("Installation paused"));

    ASSERT_TRUE(window->Click("resumeButton"));
    // Resuming begins a second installation, which is not held, so it runs through to Complete.
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Complete; }));
    EXPECT_TRUE(Visible("openButton"));
    EXPECT_TRUE(Visible("completionPanel"));
    EXPECT_EQ(requests.count(), 1) << "the finished installation asks for the launcher by itself";
    ASSERT_TRUE(window->Click("openButton"));
    // The button adds its own request to the one made at completion.
    EXPECT_EQ(requests.count(), 2);
    EXPECT_EQ(dialogs->Dialogs.size(), 0u);
}

TEST_F(GameInstallWindowTest, RetryAfterAFailureInstallsAgain) {
    std::atomic<int> runs = 0;
    workflow->OnInstall = [&](auto*, std::stop_token) -> GameInstallationResult {
        if (++runs == 1) {
            throw IoError("The disk is full.", nullptr, 28);
        }
        return workflow->Result;
    };
    Open();
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Failed; }));
    EXPECT_TRUE(Visible("retryButton"));
    // Only the start of the code in brackets is compared, so the rest of it may change.
    EXPECT_TRUE(Text("progressStatus").startsWith("The disk is full. (SH-INS-"))
        << Text("progressStatus").toStdString();

    ASSERT_TRUE(window->Click("retryButton"));
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Complete; }));
    // The retry repeats the installation but not the preparation: two runs, one prepare.
    EXPECT_EQ(workflow->Prepares, 1);
}

// The close cross, the Exit button and a close of the window ask the same question, worded by
// whether an installation runs; once the game is ready they end the application without asking.
TEST_F(GameInstallWindowTest, EveryWayOutAsksByTheStateAndCompleteAsksNothing) {
    const std::string running = "The current installation will stop.";
    const std::string notInstalled = "The game is not installed yet.";
    struct Case {
        const char* Name;
        State Screen;
        std::string Question;  // empty: no question
    };
    // Only Downloading has an installation to stop. Paused and Failed have had one, but it has
    // ended, so they get the same words as Preparing.
    const Case cases[] = {
        {"preparing", State::Preparing, notInstalled},
        {"downloading", State::Downloading, running},
        {"paused", State::Paused, notInstalled},
        {"failed", State::Failed, notInstalled},
        {"complete", State::Complete, ""},
    };
    const struct {
        const char* Name;
        std::function<void(QuickWindowHarness&)> Leave;
    } ways[] = {
        {"close button", [](QuickWindowHarness& shown) { ASSERT_TRUE(shown.Click("closeButton")); }},
        {"exit button", [](QuickWindowHarness& shown) { ASSERT_TRUE(shown.Click("exitButton")); }},
        {"window close", [](QuickWindowHarness& shown) { shown.Window()->close(); }},
    };
    for (const Case& c : cases) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(c.Name) + ", " + way.Name);
            // Each of the fifteen combinations starts afresh. The window goes before the model it
            // points at, and handlers and counters are put back before the next Open.
            window.reset();
            model.reset();
            dialogs->Dialogs.clear();
            exiting = false;
            shutdowns = 0;
            held = 0;
            workflow->OnPrepare = nullptr;
            workflow->OnInstall = nullptr;
            // Preparing and Downloading are held in place by a blocked handler, and Paused needs a
            // running installation that can be paused. Failed throws, and Complete runs with no
            // handlers set.
            if (c.Screen == State::Preparing) {
                workflow->OnPrepare = [](auto*, std::stop_token token) -> ChunkManifest {
                    WaitForStop(token);
                    return {};
                };
            } else if (c.Screen == State::Downloading || c.Screen == State::Paused) {
                HoldInstallations(false);
            } else if (c.Screen == State::Failed) {
                workflow->OnInstall = [](auto*, std::stop_token) -> GameInstallationResult {
                    throw InvalidDataError("broken list");
                };
            }
            Open();
            if (c.Screen == State::Paused) {
                ASSERT_TRUE(Until([&] { return Model().PauseCommand()->CanExecute(); }));
                Model().Pause();
            }
            // For Downloading the state alone is not enough; held makes sure that the installation
            // is inside its handler before the window is left.
            ASSERT_TRUE(Until([&] {
                return Model().ScreenState() == c.Screen && (c.Screen != State::Downloading || held == 1);
            }));

            way.Leave(*window);

            if (c.Question.empty()) {
                EXPECT_TRUE(dialogs->Dialogs.empty());
                EXPECT_EQ(shutdowns, 1);
                continue;
            }
            // An assertion that ends the test, because front() below needs an entry. The reference
            // taken from it is valid until the list is cleared.
            ASSERT_EQ(dialogs->Dialogs.size(), 1u);
            const MessageDialogRequest& asked = dialogs->Dialogs.front().Request;
            EXPECT_EQ(asked.Title, "Exit Game Setup");
            EXPECT_TRUE(asked.Message.starts_with("Exit Tarnesk Game Setup?\n\n")) << asked.Message;
            EXPECT_NE(asked.Message.find(c.Question), std::string::npos) << asked.Message;
            EXPECT_EQ(asked.Buttons, MessageDialogButtons::YesNo);
            EXPECT_EQ(asked.Kind, MessageDialogKind::Warning);
            EXPECT_TRUE(window->Window()->isVisible()) << "a refused close keeps the window";
            // A second request while the question is open is ignored.
            window->Window()->close();
            EXPECT_EQ(dialogs->Dialogs.size(), 1u);
            dialogs->Answer(MessageDialogResult::No);
            EXPECT_EQ(shutdowns, 0);
            EXPECT_EQ(Model().ScreenState(), c.Screen) << "No changes nothing";
            dialogs->Dialogs.clear();
            // After No the blocked handler is still waiting. Cancelling stops it, and the wait
            // lets it finish before the next round replaces the model and the handlers.
            Model().CancelForExit();
            ASSERT_TRUE(Until(
                [&] { return !Model().IsInstallationActive() && !Model().PauseCommand()->CanExecute(); }));
        }
    }
}

TEST_F(GameInstallWindowTest, YesStopsTheInstallationAndEndsTheApplication) {
    HoldInstallations(false);
    Open();
    ASSERT_TRUE(Until([&] { return held == 1; }));

    ASSERT_TRUE(window->Click("exitButton"));
    ASSERT_EQ(dialogs->OpenCount(), 1u);
    dialogs->Answer(MessageDialogResult::Yes);

    // The shutdown is requested while the answer is being handled, so no wait is needed here,
    // whereas the installation stops later and has to be awaited.
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(Part().CloseConfirmed());
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Paused; }))
        << "the installation stopped through its cancellation";
    window->Window()->close();
    EXPECT_FALSE(window->Window()->isVisible()) << "a confirmed window closes without asking again";
    // Still the one question that was answered with Yes.
    EXPECT_EQ(dialogs->Dialogs.size(), 1u);
}

TEST_F(GameInstallWindowTest, TheWindowShowsTheFolderAsStoredAndTheStallText) {
    // The installation runs until this promise is fulfilled, and installing is the condition that
    // tells when it has begun. The preparation is held first, so that the setup panel can be
    // checked.
    std::promise<void> release;
    auto released = release.get_future().share();
    const auto installing = workflow->InstallUntil(released);
    workflow->OnPrepare = [&](auto*, std::stop_token token) -> ChunkManifest {
        WaitForStop(token);
        return {};
    };
    Open();
    EXPECT_EQ(Text("installPathText").toStdString(), Folder);
    EXPECT_TRUE(Visible("setupPanel"));
    // Cancelling during the preparation ends in Failed, not in Paused, and so offers the retry
    // button.
    Model().CancelForExit();
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Failed; }));

    // The retry prepares again, so the blocking handler has to be gone before the click.
    workflow->OnPrepare = nullptr;
    ASSERT_TRUE(window->Click("retryButton"));
    ASSERT_TRUE(Until(installing));
    DualProgress report;
    report.OverallPercent = 30;
    workflow->Report(GameInstallationPhase::Downloading, report);
    ASSERT_TRUE(Until([&] { return Text("percentText") == "30%"; }));
    EXPECT_TRUE(Visible("activitySpinner"));
    // The 61 s pass without a new report, so the stall text takes the spinner's place while the
    // installation is still running.
    clock.Advance(std::chrono::seconds(61));
    ASSERT_TRUE(Until([&] { return Text("stallText") == GameInstallViewModel::StallMessage; }));
    EXPECT_FALSE(Visible("activitySpinner"));
    // Without this the installation would not return and Complete would not be reached.
    release.set_value();
    ASSERT_TRUE(Until([&] { return Model().ScreenState() == State::Complete; }));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
