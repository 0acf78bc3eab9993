// The real setup window, offscreen, driven through its controls and through what the setup flow
// calls, with a scripted folder picker and recorded message dialogs.
#include "QuendaLauncher/Views/Setup/LauncherInstallWindow.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <memory>

#include "../ViewModels/Main/MainViewModelHarness.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FolderPicker.h"
#include "QuendaLauncher/Platform/QtFolderPicker.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

using Testing::QuickWindowHarness;
using Testing::RecordingDialogs;
using State = LauncherInstallWindow::State;

// Keeps each request and answers when the test says so, as a player closing the picker.
class ScriptedFolderPicker final : public Platform::IFolderPicker {
public:
    // Keeps the callback instead of calling it, so the picker counts as open until the test calls
    // Answer. A further Pick before that replaces the stored callback, while both requests stay in
    // Requests.
    void Pick(const Platform::FolderPickRequest& request,
              std::function<void(std::optional<std::string>, std::exception_ptr)> done) override {
        Requests.push_back(request);
        open_ = std::move(done);
    }
    void Answer(std::optional<std::string> address, std::exception_ptr failure = nullptr) {
        ASSERT_TRUE(open_) << "no picker is open";
        // The callback leaves the member before it runs. If it opened the picker again, the new
        // callback would be stored in open_ and not be wiped afterwards.
        auto done = std::move(open_);
        // A moved-from std::function is left in an unspecified state, so the explicit null is what
        // lets the assertion above catch a second Answer without a new Pick.
        open_ = nullptr;
        done(std::move(address), failure);
    }
    std::vector<Platform::FolderPickRequest> Requests;

private:
    std::function<void(std::optional<std::string>, std::exception_ptr)> open_;
};

const fs::path kDefault = "/srv/games/Tarnesk";

// Holds one setup window together with the fakes its host talks to. A test calls Open first:
// harness and setup are null until then, and the helpers below use them unchecked. The signals are
// only recorded or counted here, so nothing gets installed, and a test plays the setup flow itself
// by calling ReportProgress, ReportStatus or one of the Show methods.
class SetupWindowView : public testing::Test {
protected:
    void Open(std::int64_t size = 1536) {
        LauncherInstallWindowHost host;
        // Reads the field at the moment the window asks, so a test can set exiting after the
        // window has been built.
        host.IsExiting = [this] { return exiting; };
        host.RequestShutdown = [this] { ++shutdowns; };
        host.Dialogs = dialogs;
        host.FolderPicker = picker;
        // The factory moves host into the window, so it is good for a single call; each Open
        // builds a fresh host for its own window.
        harness = std::make_unique<QuickWindowHarness>([&](QQmlEngine& engine) {
            return LauncherInstallWindow::Create(engine, kDefault, size, std::move(host));
        });
        ASSERT_TRUE(harness->Error().isEmpty()) << harness->Error().toStdString();
        // A plain pointer looked up from the window that harness holds. Opening again replaces
        // both, so a pointer kept from an earlier Open must not be used.
        setup = LauncherInstallWindow::Of(harness->Window());
        ASSERT_NE(setup, nullptr);
        setup->InstallRequested.Connect([this](const fs::path& root) { installs.push_back(root); });
        setup->ContinueRequested.Connect([this] { ++continues; });
        Settle();
    }
    // Kept out of Open because a listener changes what Yes on the exit question does: with one,
    // cancels goes up and shutdowns stays 0; without one, the window asks the host to shut down.
    void ListenToCancel() {
        setup->CancelRequested.Connect([this] { ++cancels; });
    }

    // Runs the event loop for 20 ms, so that queued events and the changes they cause in the
    // window are handled before a test reads the controls.
    static void Settle() { QTest::qWait(20); }

    // A missing item counts as not shown. Qt Quick reports an item inside a hidden parent as not
    // visible, so a control on a panel that is hidden reads as hidden too.
    bool Shown(const QString& name) const {
        QQuickItem* item = harness->Find(name);
        return item != nullptr && item->isVisible();
    }
    QString Text(const QString& name) const {
        QQuickItem* item = harness->Find(name);
        // A missing control yields a text naming it, so the comparison fails with a readable
        // message instead of dereferencing null.
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    // Which of the three panels shows.
    std::string Panel() const {
        // Visible panels are joined with spaces. If the form and the progress panel showed
        // together the result would be "InstallForm InstallingPanel", so comparing with one name
        // also proves that the other two are hidden.
        std::string shown;
        for (const char* panel : {"InstallForm", "InstallingPanel", "InstalledPanel"}) {
            if (Shown(panel)) {
                shown += shown.empty() ? panel : std::string(" ") + panel;
            }
        }
        return shown;
    }
    // Replaces the folder text as the player does: select all, type.
    void EnterFolder(const QString& text) {
        // The click gives the box the keyboard focus; the keys below are sent to the window, which
        // passes them to the focused item.
        ASSERT_TRUE(harness->Click("PathBox"));
        QTest::keyClick(harness->Window(), Qt::Key_A, Qt::ControlModifier);
        // Deleting is a step of its own so that an empty text works as well: the loop then types
        // nothing and the box stays empty.
        QTest::keyClick(harness->Window(), Qt::Key_Delete);
        for (const QChar character : text) {
            // Keys are sent as Latin-1 characters, so the folder texts used in these tests must
            // stay within that set.
            QTest::keyClick(harness->Window(), character.toLatin1());
        }
        Settle();
    }
    void Click(const QString& name) {
        ASSERT_TRUE(harness->Click(name)) << name.toStdString();
        Settle();
    }

    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::shared_ptr<ScriptedFolderPicker> picker = std::make_shared<ScriptedFolderPicker>();
    std::unique_ptr<QuickWindowHarness> harness;
    LauncherInstallWindow* setup = nullptr;
    std::vector<fs::path> installs;
    int continues = 0;
    int cancels = 0;
    int shutdowns = 0;
    bool exiting = false;
};

TEST_F(SetupWindowView, OpensOnTheFormWithTheDefaultFolderAndTheLauncherSize) {
    Open();
    QQuickWindow* window = harness->Window();
    EXPECT_EQ(window->title(), QString("Tarnesk Launcher Setup"));
    EXPECT_EQ(window->size(), QSize(640, 480));
    EXPECT_TRUE(window->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(Panel(), "InstallForm");
    EXPECT_EQ(Text("PathBox"), QString::fromStdString(kDefault.string()));
    // Open passes 1536 bytes by default, and 1536 / 1024 gives the 1.5 KB shown.
    EXPECT_EQ(Text("InstallSizeText"), QString("Launcher only: 1.5 KB"));
    EXPECT_FALSE(Shown("InstallErrorText"));
    EXPECT_EQ(setup->SetupState(), State::FolderForm);
}

TEST(SetupWindowSize, WithoutAKnownSizeTheFormSaysLauncherOnly) {
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1}}) {
        // Built directly, with no QML engine and an empty host, since the size text is read from
        // the object itself.
        const LauncherInstallWindow setup(kDefault, size, {});
        EXPECT_EQ(setup.InstallSizeText(), QString("Launcher only")) << size;
    }
}

TEST_F(SetupWindowView, ConfirmingAFolderSwitchesToInstallingAndRequestsTheNormalisedRoot) {
    Open();
    // A blank entry keeps the player on the form.
    EnterFolder("   ");
    Click("installButton");
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(Panel(), "InstallForm");

    EnterFolder("/srv/other");
    Click("installButton");
    // The typed folder is taken as the parent: /srv/other becomes /srv/other/Tarnesk. The list
    // holding exactly one entry also shows that the blank attempt requested nothing.
    ASSERT_EQ(installs, std::vector<fs::path>{"/srv/other/Tarnesk"});
    // The root is written back to the box. Text reads the property whether or not the item is
    // visible, so this works although the form is hidden by now.
    EXPECT_EQ(Text("PathBox"), QString("/srv/other/Tarnesk"));
    EXPECT_EQ(Panel(), "InstallingPanel");
    EXPECT_EQ(setup->SetupState(), State::Installing);
    EXPECT_EQ(Text("InstallProgressText"), QString("0%"));
    EXPECT_EQ(Text("InstallStatusText"), QString("Preparing installation…"));
}

TEST_F(SetupWindowView, ProgressIsClampedAndShownOnTheBarAndAsPercent) {
    Open();
    Click("installButton");
    const struct {
        int Reported;
        int Shown;
    } cases[] = {{-5, 0}, {42, 42}, {150, 100}};
    // Values outside 0 to 100 are pulled to the nearest end: -5 shows as 0% and 150 as 100%, while
    // 42 passes unchanged. The label and the bar are checked separately.
    for (const auto& [reported, shown] : cases) {
        setup->ReportProgress(reported, "Copying tarnesk.exe");
        Settle();
        EXPECT_EQ(Text("InstallProgressText"), QString::number(shown) + "%") << reported;
        EXPECT_EQ(harness->Find("InstallProgressBar")->property("value").toInt(), shown) << reported;
        EXPECT_EQ(Text("InstallStatusText"), QString("Copying tarnesk.exe"));
    }
}

TEST_F(SetupWindowView, AFailedInstallReturnsToTheFormWithTheErrorAndTheFolderKept) {
    Open();
    EnterFolder("/srv/other");
    Click("installButton");
    // This one call stands for the failed installation: the window is in its installing state, and
    // the status brings the form back with the text as its error.
    setup->ReportStatus("Installation failed: Choose a folder on a local drive.");
    Settle();
    EXPECT_EQ(Panel(), "InstallForm");
    EXPECT_TRUE(Shown("InstallErrorText"));
    EXPECT_EQ(Text("InstallErrorText"), QString("Installation failed: Choose a folder on a local drive."));
    EXPECT_EQ(Text("PathBox"), QString("/srv/other/Tarnesk"));

    // The player confirms again; the error goes with the form.
    Click("installButton");
    EXPECT_EQ(installs.size(), 2u);
    EXPECT_EQ(Panel(), "InstallingPanel");
    EXPECT_FALSE(Shown("InstallErrorText"));
}

TEST_F(SetupWindowView, DefaultPutsBackTheRecommendedFolder) {
    Open();
    EnterFolder("/srv/elsewhere");
    // Typing alone leaves the text as entered; the Tarnesk folder is added when the player
    // confirms or picks a folder.
    EXPECT_EQ(Text("PathBox"), QString("/srv/elsewhere"));
    Click("defaultButton");
    EXPECT_EQ(Text("PathBox"), QString::fromStdString(kDefault.string()));
}

TEST_F(SetupWindowView, TheHandOverPanelsAndRetry) {
    Open();
    // Retry is only there on the installed panel.
    setup->continueClick();
    // The handler is called directly because the button is not on screen, so the check of the
    // state has to be in the handler and not just in the button's visibility.
    EXPECT_EQ(continues, 0);

    setup->ShowGameDownloadStarting();
    Settle();
    // The start of the game download has a state of its own but shares the panel with the
    // installation, now at 100%.
    EXPECT_EQ(Panel(), "InstallingPanel");
    EXPECT_EQ(Text("InstallProgressText"), QString("100%"));
    EXPECT_EQ(Text("InstallStatusText"), QString("Starting the game download…"));
    setup->continueClick();
    EXPECT_EQ(continues, 0);

    // Before any confirmation the installed folder is the default one.
    setup->ShowCompleted(
        "Could not start the game download: no such file. Try again or use the desktop shortcut.");
    Settle();
    EXPECT_EQ(Panel(), "InstalledPanel");
    EXPECT_EQ(setup->SetupState(), State::Installed);
    EXPECT_EQ(Text("InstalledPathText"), QString::fromStdString(kDefault.string()));
    EXPECT_EQ(
        Text("LaunchStatusText"),
        QString("Could not start the game download: no such file. Try again or use the desktop shortcut."));
    EXPECT_TRUE(harness->Find("ContinueButton")->isEnabled());

    Click("ContinueButton");
    EXPECT_EQ(continues, 1);
    // The first click leaves the installed state at once, which disables Continue, so the game
    // download is not requested twice.
    EXPECT_EQ(setup->SetupState(), State::StartingGameDownload);
    EXPECT_EQ(Panel(), "InstallingPanel");
    EXPECT_FALSE(setup->ContinueEnabled());
}

TEST_F(SetupWindowView, BrowseAsksFromTheFolderInTheBoxAndTakesThePickedFolder) {
    Open();
    EnterFolder("/srv/start");
    Click("browseButton");
    ASSERT_EQ(picker->Requests.size(), 1u);
    EXPECT_EQ(picker->Requests[0].Title, "Select a folder for Tarnesk");
    EXPECT_EQ(picker->Requests[0].StartFolder, fs::path("/srv/start"));
    EXPECT_NE(picker->Requests[0].Owner, 0u);
    picker->Answer("file:///srv/picked%20here");
    Settle();
    EXPECT_EQ(Text("PathBox"), QString("/srv/picked here/Tarnesk"));

    // Nothing picked: the text stays. An empty box opens the picker at the default folder.
    EnterFolder("");
    Click("browseButton");
    ASSERT_EQ(picker->Requests.size(), 2u);
    EXPECT_EQ(picker->Requests[1].StartFolder, kDefault);
    picker->Answer(std::nullopt);
    EXPECT_EQ(Text("PathBox"), QString(""));
    EXPECT_TRUE(dialogs->Dialogs.empty());
}

TEST_F(SetupWindowView, APickerFailureIsLoggedAndShownAndTheFolderStays) {
    Open();
    Testing::LogRecorder log(LogLevel::Warning);
    const struct {
        const char* Name;
        std::optional<std::string> Address;
        std::exception_ptr Failure;
        std::string Logged;
    } cases[] = {
        {"not a local folder", "https://tarnesk.com/games", nullptr, "ArgumentError"},
        {"picker failed", std::nullopt, std::make_exception_ptr(IoError("the portal is gone")), "IoError"},
    };
    // The two failures take different ways in: an address that is no local file is rejected by the
    // window, and an exception is handed over by the picker. The player reads the same message for
    // both, and the error's type goes to the log.
    for (const auto& [name, address, failure, logged] : cases) {
        SCOPED_TRACE(name);
        dialogs->Dialogs.clear();
        Click("browseButton");
        picker->Answer(address, failure);
        Settle();
        EXPECT_EQ(Text("PathBox"), QString::fromStdString(kDefault.string()));
        ASSERT_EQ(dialogs->Dialogs.size(), 1u);
        const MessageDialogRequest& shown = dialogs->Dialogs[0].Request;
        EXPECT_EQ(shown.Title, "Choose installation folder");
        EXPECT_EQ(shown.Message,
                  "The folder could not be selected. Choose another folder or enter its path.");
        EXPECT_EQ(shown.Kind, MessageDialogKind::Warning);
        EXPECT_EQ(shown.Buttons, MessageDialogButtons::Ok);
        EXPECT_EQ(dialogs->Dialogs[0].Owner, harness->Window());
        // The recorder is not cleared between the cases. The count stays 1 because each case logs
        // a different error type.
        EXPECT_EQ(log.Containing("Installation folder picker failed: " + logged).size(), 1u);
        // Closes the warning so that the next case starts with no dialog open.
        dialogs->Close();
    }
}

TEST_F(SetupWindowView, TheExitQuestionReadsByTheSetupState) {
    Open();
    ListenToCancel();
    const struct {
        const char* Name;
        std::function<void()> Arrange;
        std::string Opening;
    } cases[] = {
        {"form", [] {}, "Exit Tarnesk Launcher Setup?\n\nThe launcher will not be installed."},
        {"installing", [this] { setup->confirmClick(); }, "Launcher installation is still in progress.\n\n"},
        {"installed", [this] { setup->ShowCompleted("Retry."); },
         "The launcher is installed, but game setup has not opened yet.\n\n"},
        {"starting", [this] { setup->ShowGameDownloadStarting(); },
         "The launcher is installed, but game setup has not opened yet.\n\n"},
    };
    // The cases share one window and depend on their order: each arranges its state from the one
    // before, from the form through installing and installed to starting. That works because No
    // leaves the state as it was.
    for (const auto& [name, arrange, opening] : cases) {
        SCOPED_TRACE(name);
        dialogs->Dialogs.clear();
        arrange();
        Settle();
        Click("closeButton");
        ASSERT_EQ(dialogs->Dialogs.size(), 1u);
        const MessageDialogRequest& asked = dialogs->Dialogs[0].Request;
        EXPECT_EQ(asked.Title, "Exit Launcher Setup");
        EXPECT_TRUE(asked.Message.starts_with(opening)) << asked.Message;
        EXPECT_EQ(asked.Kind, MessageDialogKind::Warning);
        EXPECT_EQ(asked.Buttons, MessageDialogButtons::YesNo);
        // No changes nothing.
        dialogs->Answer(MessageDialogResult::No);
        EXPECT_EQ(cancels, 0);
        EXPECT_TRUE(harness->Window()->isVisible());
    }
}

TEST_F(SetupWindowView, EveryWayOutAsksOnceAndYesLeavesSetup) {
    Open();
    ListenToCancel();
    // The system's close request, the cross and each Cancel or Exit button ask the same question.
    harness->Window()->close();
    Settle();
    // The close request is held back while the question is open, so the window must still be
    // there.
    EXPECT_TRUE(harness->Window()->isVisible());
    ASSERT_EQ(dialogs->OpenCount(), 1u);
    // A second request while the question is open is ignored.
    Click("formCancelButton");
    harness->Window()->close();
    EXPECT_EQ(dialogs->OpenCount(), 1u);
    dialogs->Answer(MessageDialogResult::No);

    Click("formCancelButton");
    dialogs->Answer(MessageDialogResult::No);
    // Moves the window on to the installing panel, where the next Cancel button is.
    setup->confirmClick();
    Settle();
    Click("installingCancelButton");
    dialogs->Answer(MessageDialogResult::No);
    setup->ShowCompleted("Retry.");
    Settle();
    Click("exitButton");
    // Four questions: the close request, the form's Cancel, the installing panel's Cancel and
    // Exit. The two requests made while the first question was open added none.
    EXPECT_EQ(dialogs->Dialogs.size(), 4u);
    EXPECT_EQ(cancels, 0);
    dialogs->Answer(MessageDialogResult::Yes);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(shutdowns, 0) << "the flow that listens ends the application";
}

TEST_F(SetupWindowView, WithoutAListenerYesStillShutsTheApplicationDown) {
    Open();
    // ListenToCancel is left out on purpose: with nobody connected to CancelRequested, Yes has to
    // reach the host's RequestShutdown, or the player could not leave.
    Click("closeButton");
    dialogs->Answer(MessageDialogResult::Yes);
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(SetupWindowView, AnAllowedCloseOrTheApplicationsExitClosesWithoutAsking) {
    const struct {
        const char* Name;
        std::function<void()> Allow;
    } cases[] = {
        {"close allowed", [this] { setup->SetCloseAllowed(true); }},
        {"application exiting", [this] { exiting = true; }},
    };
    for (const auto& [name, allow] : cases) {
        SCOPED_TRACE(name);
        // The flag belongs to the fixture and outlives a case, so it is cleared before each window
        // opens.
        exiting = false;
        Open();
        // The case reads setup when it runs, so it acts on the window that was opened just above
        // and not on the one from the round before.
        allow();
        setup->Close();
        Settle();
        EXPECT_FALSE(harness->Window()->isVisible());
        EXPECT_TRUE(dialogs->Dialogs.empty());
    }
}

TEST_F(SetupWindowView, DraggingTheTitleBarMovesTheWindowAndMinimizeMinimizes) {
    Open();
    QQuickWindow* shown = harness->Window();
    shown->setPosition(100, 80);
    Settle();
    const auto drag = [&](QPoint from, QPoint by) {
        harness->Drag(from, by);
        Settle();
    };
    drag({400, 100}, {30, 21});  // on the title bar (25..575, 50..170)
    // The window moves by the drag's distance: 100 + 30 and 80 + 21.
    EXPECT_EQ(shown->position(), QPoint(130, 101));
    // A press on the panels below it does not move the window.
    drag({420, 400}, {40, 20});
    EXPECT_EQ(shown->position(), QPoint(130, 101));

    Click("minimizeButton");
    // The window state may change some time after the click, so the test waits for it instead of
    // reading it once.
    EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil(
        [&] { return shown->windowStates().testFlag(Qt::WindowMinimized); }));
}

TEST_F(SetupWindowView, TheCanvasScalesUniformlyWithTheWindow) {
    Open();
    QQuickItem* canvas = harness->Find("canvas");
    ASSERT_NE(canvas, nullptr);
    harness->Window()->resize(1280, 960);
    Settle();
    // 1280 / 640 and 960 / 480 both give 2. The canvas keeps its 640 by 480 layout size and grows
    // through its scale alone.
    EXPECT_EQ(canvas->scale(), 2.0);
    EXPECT_EQ(canvas->size(), QSizeF(640, 480));
}

// The desktop's picker: the toolkit's folder dialog opens over the window at the start folder
// with the title, and its answer comes back once.
TEST_F(SetupWindowView, TheDesktopPickerOpensTheFolderDialogAndAnswersOnce) {
    Open();
    QQmlEngine engine;
    Platform::QtFolderPicker desktop(engine);
    int answers = 0;
    // Starts with a value so that the empty result checked below proves the callback ran; a fresh
    // optional would already be empty.
    std::optional<std::string> picked = "unanswered";
    std::exception_ptr failure;
    Platform::FolderPickRequest request{"Select a folder for Tarnesk", "/tmp",
                                        static_cast<Platform::WindowHandle>(harness->Window()->winId())};
    desktop.Pick(request, [&](std::optional<std::string> address, std::exception_ptr error) {
        ++answers;
        picked = std::move(address);
        failure = error;
    });
    // The dialog is looked for among the engine's direct children, so the picker has to make the
    // engine its parent. It is known here just as a QObject and is read through its properties.
    QObject* dialog = engine.findChild<QObject*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(answers, 0) << "the picker is open";
    EXPECT_EQ(dialog->property("title").toString(), QString("Select a folder for Tarnesk"));
    EXPECT_EQ(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile("/tmp"));
    EXPECT_EQ(dialog->property("parentWindow").value<QWindow*>(), harness->Window());

    // A QPointer turns null when its object is destroyed, which is how the removal of the dialog
    // is seen below.
    const QPointer<QObject> open(dialog);
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] { return answers == 1; }));
    EXPECT_EQ(picked, std::nullopt);
    EXPECT_EQ(failure, nullptr);
    // The answered dialog goes.
    EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil([&] {
        // Objects released with deleteLater may wait for control to return to an outer event loop.
        // Sending the deferred deletions by hand lets the dialog go while the test is still
        // running.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return open.isNull();
    }));
    // Checked again after the dialog is gone, since its destruction must not answer a second time.
    EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace QuendaLauncher
