/*
 * Drives a real App and checks what a start, a pipe command, a fatal failure and an exit leave
 * behind in windows, log lines, files and reports. A test puts its folders and test doubles in
 * place first, then builds LauncherServices and the App on top of them. Doubles reach the start
 * through the service registry, so they are registered before Start runs. The test thread is also
 * the UI thread: work posted from the pipe thread runs only while ProcessEventsUntil pumps events.
 * Log recorders have to exist before the step whose lines they are to catch.
 */
#include "QuendaLauncher/App.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/CrashLog.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/MessageBox.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerDiscoveryService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/ShowWindowPipe.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "fixtures/GameServiceMocks.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/ProcessEvents.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using ::testing::NiceMock;
using Testing::ProcessEventsUntil;
using ::testing::Return;

// Keeps the stage of every report; each one is taken at once.
class ReportStages final : public IErrorReportingService {
public:
    // The promise is already fulfilled when its future is handed back, so a caller that waits for
    // the delivery does not block. The exception, failure and context are ignored; only the stage
    // is kept for the tests to compare.
    ErrorReportDelivery Report(std::exception_ptr, std::string_view stage,
                               const std::optional<LauncherFailure>&, const ErrorReportContext&) override {
        std::lock_guard lock(mutex_);
        stages_.emplace_back(stage);
        std::promise<bool> taken;
        taken.set_value(true);
        return taken.get_future().share();
    }
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}
    // Returns a copy made under the lock, so a test can compare the stages while another thread
    // might still be reporting.
    std::vector<std::string> Stages() const {
        std::lock_guard lock(mutex_);
        return stages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> stages_;
};

// One start of the launcher in its own folders, with the reports it makes kept.
class StartBed {
public:
    // Runs after the members declared below have been initialised, so both the registry and the
    // recorder exist here. The App is built later by each test and therefore finds this recorder
    // in place of the real reporting service.
    StartBed() { services.Registry().AddInstance<IErrorReportingService>(reports); }

    std::filesystem::path Data() { return services.DataRoot(); }

    // A complete game in its folder: the start opens the main window.
    void InstallGame() {
        // Call this before the App is built, as the start asks the registry for the installation
        // state. The executable really exists on disk, while the manifest is only a path in the
        // returned state.
        const std::filesystem::path game = folders.Path() / "game";
        Testing::WriteText(game / "ZorazedIviduz.exe", "client");
        // ON_CALL sets answers without expecting a number of calls, and NiceMock keeps quiet about
        // the other methods, so the start may ask as often as it needs.
        auto states = std::make_shared<NiceMock<Testing::MockInstallationStates>>();
        ON_CALL(*states, ResolveGamePath).WillByDefault(Return(game));
        ON_CALL(*states, LoadState)
            .WillByDefault(Return(GameInstallationState{game, game / "game.manifest", true, 7, true}));
        services.Registry().AddInstance<IGameInstallationStateService>(states);
    }

    // The order of these members matters. The temporary folder comes first, then the known-folder
    // root that points into it, then the services that use it. Destruction runs the other way
    // round, so the services are gone before the folder is removed.
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root{folders.Path()};
    LauncherServices services{IClock::System()};
    // Shared between the registry and the test: the launcher writes into the same object that the
    // test reads through Stages.
    std::shared_ptr<ReportStages> reports = std::make_shared<ReportStages>();
};

TEST(AppUiTest, OpensTheMainWindowFromTheViewResources) {
    LauncherServices services(IClock::System());
    App app(services);
    ASSERT_TRUE(app.ShowMainWindow());
    // The pointer is null as long as no main window exists, so it is asserted before anything is
    // read through it.
    QQuickWindow* window = app.MainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), QString("Tarnesk"));
    // A window counts as visible as soon as it is shown, but it can only be drawn once the window
    // system has exposed it. That news arrives as an event, and no event loop runs in a test, so
    // events are pumped here before the grab.
    ASSERT_TRUE(ProcessEventsUntil([&] { return window->isExposed(); }));

    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    // The window's size is in device-independent pixels and the image's in physical ones. At a
    // ratio of 1.5, a window of 1000 by 600 gives an image of 1500 by 900.
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    // The skin's background fills the transparent window.
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2).alpha(), 255);
    const QString folder = QStringLiteral(TARNESK_SCREENSHOT_DIR);
    // mkpath also succeeds when the folder is already there, so a repeated run passes and
    // overwrites its earlier picture.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(shot.save(folder + "/main-window.png"));
}

TEST(AppUiTest, AShowRequestOverThePipeRestoresTheMinimisedWindow) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    LauncherServices services(IClock::System());
    App app(services);
    ASSERT_TRUE(app.ShowMainWindow());
    QQuickWindow* window = app.MainWindow();
    // Minimised first, so that the restoring can be seen. The state is awaited and not read
    // straight away because it may change only when the window system answers.
    window->showMinimized();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window->windowStates() == Qt::WindowMinimized; }));

    // The server thread only posts commands; the window itself is touched on the test thread,
    // while events are pumped. The thread is declared after the App, so its destructor, which
    // requests a stop and joins, runs first and the captured reference stays valid.
    std::jthread server([&app](std::stop_token stop) {
        RunShowWindowPipeServer(
            stop, [&app](PipeCommand command) { app.PostCommand(command); }, app.Services().Clock());
    });
    // "play" goes to the main view, which has no game to start; "show" restores the window.
    Testing::LogRecorder log;
    SendShowWindowCommand("play", services.Clock());
    // Waiting for the line shows that "play" has passed through the pipe and the event queue
    // before "show" is sent, so the two commands are judged apart.
    EXPECT_TRUE(ProcessEventsUntil([&] { return !log.StartingWith("LaunchGameDirect: ").empty(); }));
    SendShowWindowCommand("show", services.Clock());
    // WindowNoState means neither minimised, maximised nor full screen, so this is the plain
    // restored window.
    EXPECT_TRUE(ProcessEventsUntil([&] { return window->windowStates() == Qt::WindowNoState; }));
    EXPECT_TRUE(window->isVisible());
}

// A "play" line of a second start reaches the main view's play request on the UI thread, once
// per line; "show" does not.
TEST(AppUiTest, APlayRequestOverThePipeGoesToTheMainViewOnTheUiThread) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    LauncherServices services(IClock::System());
    App app(services);
    // Both values are changed by the handler and read by the test. The flag is sticky: one call on
    // another thread turns it false, and later calls on the right thread cannot turn it back.
    int requests = 0;
    bool onUiThread = true;
    const auto ui = QThread::currentThread();
    // No window is opened in this test; the handler set here receives the play requests, so they
    // can be counted without a game.
    app.SetPlayRequestHandler([&] {
        ++requests;
        onUiThread = onUiThread && QThread::currentThread() == ui;
    });

    std::jthread server([&app](std::stop_token stop) {
        RunShowWindowPipeServer(
            stop, [&app](PipeCommand command) { app.PostCommand(command); }, app.Services().Clock());
    });
    // Two "play" lines with a "show" between them should give two requests. The handler runs
    // inside the pumping below, not while the commands are being sent.
    SendShowWindowCommand("play", services.Clock());
    SendShowWindowCommand("show", services.Clock());
    SendShowWindowCommand("play", services.Clock());
    EXPECT_TRUE(ProcessEventsUntil([&] { return requests == 2; }));
    EXPECT_TRUE(onUiThread);
}

TEST(AppUiTest, AFailedInstallationRefreshIsLoggedAndTheStartGoesOn) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    Testing::LogRecorder log(LogLevel::Warning);
    LauncherServices services(IClock::System());
    App app(services);
    int refreshes = 0;
    // The refresh throws on purpose. Start has to catch the error, write it as a warning and still
    // open the main window.
    app.SetInstallationRefresh([&refreshes] {
        ++refreshes;
        throw IoError("the desktop folder cannot be written");
    });

    EXPECT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    // One call only: the failed refresh is not tried again within the same start, which agrees
    // with the "next start" promised in the log line. The exception's own text closes that line.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(
        log.Containing("Could not refresh the launcher's shortcuts and uninstall entry; trying again at the "
                       "next start: the desktop folder cannot be written")
            .size(),
        1u);
}

TEST(AppUiTest, AStartSweepsStoppedWritesOfTheDataFolderAndKeepsItPrivate) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    LauncherServices services(IClock::System());
    const std::filesystem::path data = services.DataRoot();
    // A stopped write leaves a file named after its target, followed by a dot, these 32 characters
    // and ".tmp", for example "settings.json.aaa….tmp".
    const std::string digits(32, 'a');
    const std::vector<std::string> ours = {"saved-accounts.json", "accounts.json", "accounts.json.bak",
                                           "settings.json"};
    for (const std::string& name : ours) {
        Testing::WriteText(data / (name + "." + digits + ".tmp"), "stopped");
    }
    // Has the same shape of name, but its target is not one of the launcher's own files. It must
    // survive, which shows that the sweep goes by known file names and not by the ending alone.
    const std::filesystem::path foreign = data / ("notes.json." + digits + ".tmp");
    Testing::WriteText(foreign, "not ours");
    // With 0755 the group and others can read and enter the folder. Setting it here gives the
    // start something to tighten, and the last check then expects 0700, access for the owner only.
    std::filesystem::permissions(data, std::filesystem::perms(0755));  // as older builds left it
    App app(services);

    EXPECT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    for (const std::string& name : ours) {
        EXPECT_FALSE(std::filesystem::exists(data / (name + "." + digits + ".tmp"))) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(Testing::PermissionBits(data), 0700u);
}

TEST(AppUiTest, ADataFolderThatCannotBePreparedStopsTheStartWithItsMessage) {
    Testing::TempDirectory folders;
    Platform::ScopedKnownFolderRoot root(folders.Path());
    // Tests run as root, so the denial is injected where a user without access would meet it.
    Platform::ScopedFileFault denied(
        [](Platform::FileOperation operation, const std::filesystem::path& path) {
            return operation == Platform::FileOperation::CreateDirectory &&
                           path.string().find("installations") != std::string::npos
                       ? EACCES
                       : 0;
        });
    // Records message boxes so the test can read them afterwards. It has to be in place before
    // Start, which raises the box.
    Platform::RecordingMessageBoxes boxes;
    LauncherServices services(IClock::System());
    App app(services);

    EXPECT_EQ(app.Start(), App::StartOutcome::Stopped);

    EXPECT_EQ(app.MainWindow(), nullptr) << "nothing else starts";
    ASSERT_EQ(boxes.Shown().size(), 1u);
    const auto& box = boxes.Shown().front();
    EXPECT_EQ(box.Caption, "Launcher Settings Unavailable");
    EXPECT_EQ(box.Style, Platform::MessageBoxStyle::ErrorOk);
    // Only the beginning is compared, because the text goes on with the folder's path, and that
    // lies in a temporary directory that differs between runs.
    EXPECT_TRUE(box.Text.starts_with(
        "The launcher could not prepare your saved settings. Your existing files have been kept.\n\nCheck "
        "access to your Windows user profile and available disk space, then restart the launcher.\n\n"
        "Launcher data could not be prepared in '"))
        << box.Text;
}

TEST(AppUiTest, UnreadableSettingsAreSetAsideAndReportedAndTheStartGoesOnWithDefaults) {
    StartBed bed;
    bed.InstallGame();
    // The text breaks off where the value should follow, so it cannot be parsed as JSON.
    const std::string unreadable = "{ \"installPath\": ";
    Testing::WriteText(bed.Data() / "settings.json", unreadable);
    Testing::LogRecorder log(LogLevel::Error);
    App app(bed.services);

    EXPECT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    EXPECT_EQ(log.Count(LogLevel::Error, "Saved settings could not be loaded; starting with defaults"), 1);
    // Exactly one report, made under the stage of loading settings. A second report from a later
    // step would make this comparison fail.
    EXPECT_EQ(bed.reports->Stages(), std::vector<std::string>{"settings-load"});
    std::vector<std::string> kept;
    // The name is matched by its beginning, since the part after "unreadable-" is not fixed here.
    // Reading the content back shows that the old bytes were kept whole, and comparing the whole
    // list shows that there is a single copy.
    for (const auto& entry : std::filesystem::directory_iterator(bed.Data())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("settings.json.unreadable-")) {
            kept.push_back(Testing::ReadText(entry.path()));
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{unreadable}) << "the player's file is kept, not deleted";
    EXPECT_FALSE(app.MainView()->StatusText().isEmpty());
}

TEST(AppUiTest, AnUnreachableDiscoveryDocumentLeavesNoUpdateServersAndSaysWhy) {
    StartBed bed;
    bed.InstallGame();
    ServerDiscoveryOptions options;
    options.Http = bed.services.HttpOptions();
    options.Origin = &bed.services.Origin();
    // Nothing listens on the discard port of the loopback interface.
    options.DiscoveryUrl = "https://127.0.0.1:9/api/launcher-config.json";
    // The built-in profile brings its own patch servers. They are cleared so that a failed
    // discovery has no list to fall back on.
    options.ActiveProfile = [] {
        ServerProfile profile = ServerProfile::BuiltIn().front();
        profile.PatchServers.clear();
        return profile;
    };
    // The "no-cache" folder is never created by the test, so there is no earlier discovery
    // document to use instead of the unreachable one.
    options.CachePath = bed.folders.Path() / "no-cache" / "servers-tarnesk.json";
    // A generic lambda that accepts whatever it is passed and does nothing, so discovery leaves
    // the endpoints alone.
    options.ApplyEndpoints = [](auto...) {};
    bed.services.Registry().AddInstance<IServerDiscoveryService>(std::make_shared<ServerDiscoveryService>(
        bed.services.Settings(), [](const ServerProfile&, const std::string&) { return true; },
        bed.services.Clock(), bed.services.Timers(), options));
    Testing::LogRecorder log;
    App app(bed.services);

    EXPECT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

    // One reason has to appear in three places: the error line, the configuration's status and the
    // main view. The expected texts are built from the shared constant, so rewording it needs no
    // change here.
    const std::string reason(IServerDiscoveryService::UpdateServersUnavailable);
    EXPECT_EQ(log.Count(LogLevel::Error, "Game update server discovery failed: " + reason), 1);
    EXPECT_EQ(bed.services.Configuration().GameUpdateServersStatus(),
              "Update servers unavailable: " + reason);
    EXPECT_TRUE(bed.services.Configuration().GameUpdateServers().empty());
    const auto identity = log.StartingWith("Launcher identity: ");
    ASSERT_EQ(identity.size(), 1u);
    // The empty brackets show that the identity line was written with no update servers. The
    // neighbouring field is included in the search so that the brackets are surely those of this
    // list.
    EXPECT_NE(identity.front().find(", gameUpdateServers=[], clientPath="), std::string::npos)
        << identity.front();
    EXPECT_EQ(app.MainView()->StatusText().toStdString(), "Update servers unavailable: " + reason);
    EXPECT_TRUE(app.MainView()->UpdateServersUnavailable());
}

TEST(AppUiTest, TheStartRunsItsStepsInOrderWithTheirLines) {
    StartBed bed;
    bed.InstallGame();
    // Both settings are on so that the start has something to act on: debug logging must be
    // applied, and start on boot must be switched off again.
    Testing::WriteText(bed.Data() / "settings.json", R"({"startOnBoot": true, "enableDebugLogging": true})");
    Testing::LogRecorder log;
    App app(bed.services, {"--play"});

    ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);
    // The minimum level belongs to the whole process, not to this App. It is read for the check
    // below and then put back to Info, so that debug logging does not carry over into the tests
    // that follow.
    const LogLevel applied = Logger::MinimumLevel();
    Logger::SetMinimumLevel(LogLevel::Info);

    EXPECT_EQ(applied, LogLevel::Debug) << "the settings' debug logging applies";
    // These are the beginnings of log lines, in the order the start must write them. Other lines
    // may stand between them.
    const std::vector<std::string> steps = {
        "Launcher data folder ready",
        "Launcher identity: profile=tarnesk, launcherServer=", "Protection: DllGuard set",
        "Main window opened", "Launcher started"};
    const auto lines = log.Lines();
    auto at = lines.begin();
    for (const std::string& step : steps) {
        // Each search goes on from the previous match and not from the top. If "Main window
        // opened" came before "Protection: DllGuard set", the search for it would run to the end
        // and fail. Stopping there avoids a further failure for every later step.
        at = std::find_if(at, lines.end(), [&](const std::string& line) { return line.starts_with(step); });
        EXPECT_NE(at, lines.end()) << "missing or out of order: " << step;
        if (at == lines.end()) {
            break;
        }
    }
    // The setting must be off both in memory and in the saved file; checking only one of them
    // would miss a change that was never written or never applied.
    EXPECT_FALSE(bed.services.Settings()->Settings()->startOnBoot);
    EXPECT_NE(Testing::ReadText(bed.Data() / "settings.json").find("\"startOnBoot\": false"),
              std::string::npos);
    EXPECT_NE(app.MainView(), nullptr);
}

TEST(AppUiTest, TheGameInstallationRouteFollowsTheInstalledState) {
    struct Case {
        const char* Name;
        bool Installed;
        bool Canonical;
        bool Executable;
        bool Preview;
        bool Fails;
        // The expected answer when RequiresGameInstallation is called with true, so that the
        // preview argument counts. The next field is the answer with false, where the preview is
        // ignored. They differ only in the last row: a complete game needs no installation, but
        // the preview still asks for one.
        bool Required;
        bool RequiredWithoutPreview;
        // The beginning of the expected warning, or null when nothing at warning level may be
        // logged.
        const char* Warning;
    };
    const Case cases[] = {
        {"not installed", false, false, true, false, false, true, true, nullptr},
        {"installed without its canonical manifest", true, false, true, false, false, true, true, nullptr},
        {"installed and complete", true, true, true, false, false, false, false, nullptr},
        {"executable missing", true, true, false, false, false, true, true,
         "Canonical game manifest exists but the game executable is missing: "},
        {"state unreadable", true, true, true, false, true, true, true,
         "Game installation readiness check failed: the manifest folder cannot be read"},
        {"install preview over a complete game", true, true, true, true, false, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StartBed bed;
        const std::filesystem::path game = bed.folders.Path() / "game";
        // Created separately because the row with the missing executable writes no file, and there
        // the folder should exist without its game.
        std::filesystem::create_directories(game);
        if (c.Executable) {
            Testing::WriteText(game / "ZorazedIviduz.exe", "client");
        }
        auto states = std::make_shared<NiceMock<Testing::MockInstallationStates>>();
        ON_CALL(*states, ResolveGamePath).WillByDefault(Return(game));
        if (c.Fails) {
            // The return type is spelled out because the body only throws; without it the lambda
            // would return void and not fit the mocked method.
            ON_CALL(*states, LoadState).WillByDefault([](const auto&) -> GameInstallationState {
                throw IoError("the manifest folder cannot be read");
            });
        } else {
            ON_CALL(*states, LoadState)
                .WillByDefault(Return(GameInstallationState{game, game / "game.manifest", c.Installed,
                                                            c.Installed ? 7 : 0, c.Canonical}));
        }
        bed.services.Registry().AddInstance<IGameInstallationStateService>(states);
        Testing::LogRecorder log(LogLevel::Warning);
        App app(bed.services,
                c.Preview ? std::vector<std::string>{"--game-install-preview"} : std::vector<std::string>{});

        EXPECT_EQ(app.RequiresGameInstallation(true), c.Required);
        EXPECT_EQ(app.RequiresGameInstallation(false), c.RequiredWithoutPreview);
        if (c.Warning != nullptr) {
            const auto warned = log.StartingWith(c.Warning);
            // RequiresGameInstallation was called twice above, and each call checks the state
            // again and warns again.
            ASSERT_EQ(warned.size(), 2u);
            // When reading fails, the table already holds the full message. For a missing
            // executable the path is added here, as it is known only once the temporary folder
            // exists.
            if (!c.Fails) {
                EXPECT_EQ(warned.front(), c.Warning + (game / "ZorazedIviduz.exe").string());
            }
        } else {
            // The streamed part is evaluated only when the check fails, so front is never called
            // on an empty list.
            EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
        }
    }
}

TEST(AppUiTest, APlayRequestAtStartIsKeptOnlyWhenTheGameNeedsNoInstall) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "missing");
        StartBed bed;
        const std::filesystem::path game = bed.folders.Path() / "game";
        Testing::WriteText(game / "ZorazedIviduz.exe", "client");
        auto states = std::make_shared<NiceMock<Testing::MockInstallationStates>>();
        ON_CALL(*states, ResolveGamePath).WillByDefault(Return(game));
        ON_CALL(*states, LoadState)
            .WillByDefault(Return(GameInstallationState{game, game / "game.manifest", installed,
                                                        installed ? 7 : 0, installed}));
        bed.services.Registry().AddInstance<IGameInstallationStateService>(states);
        App app(bed.services, {"--play"});

        // The outcome is the same in both rounds, even when the installation window opens in place
        // of the main one. Only the window pointers below tell the two apart.
        ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

        // With the game missing, the request from "--play" is dropped, so it is not still pending
        // once the installation window has opened.
        EXPECT_EQ(app.IsPlayRequestedAtStartup(), installed);
        EXPECT_EQ(app.MainWindow() != nullptr, installed);
        EXPECT_EQ(app.GameInstallationWindow() != nullptr, !installed) << "a missing game is installed first";
    }
}

TEST(AppUiTest, TheStartEnforcesTheClientsInterfaceSettingsOrGoesOnWithoutThem) {
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "game folder found" : "game folder not found");
        StartBed bed;
        const std::filesystem::path game = bed.folders.Path() / "game";
        Testing::WriteText(game / "ZorazedIviduz.exe", "client");
        auto states = std::make_shared<NiceMock<Testing::MockInstallationStates>>();
        if (readable) {
            ON_CALL(*states, ResolveGamePath).WillByDefault(Return(game));
        } else {
            // Only the first lookup of the game folder throws; later ones succeed, so the rest of
            // the start sees a normal installation. The expectation also fails the test if the
            // folder is never looked up.
            EXPECT_CALL(*states, ResolveGamePath)
                .WillOnce(
                    [](const auto&) -> std::filesystem::path { throw IoError("the settings are locked"); })
                .WillRepeatedly(Return(game));
        }
        ON_CALL(*states, LoadState)
            .WillByDefault(Return(GameInstallationState{game, game / "game.manifest", true, 7, true}));
        bed.services.Registry().AddInstance<IGameInstallationStateService>(states);
        Testing::LogRecorder log;
        App app(bed.services);

        ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

        EXPECT_EQ(log.Count(LogLevel::Info, "Startup interface settings enforced: Theme=0"),
                  readable ? 1 : 0);
        EXPECT_EQ(log.Count(LogLevel::Warning,
                            "Game interface settings not applied at startup: the settings are locked"),
                  readable ? 0 : 1);
        // The start itself writes the client's settings file into the game folder, so the file
        // exists only in the round where the settings were enforced.
        EXPECT_EQ(std::filesystem::exists(TarneskClientSettings::GetSystemSettingsPath(game)), readable);
    }
}

TEST(AppUiTest, TheExitEndsTheLogBeforeTheServicesGoAndRefusesFurtherShutdownRequests) {
    StartBed bed;
    Testing::WriteText(bed.Data() / "settings.json", R"({"enableDebugLogging": true})");
    // A service that notes, as it is disposed, what the exit had done by then.
    struct Probe {
        std::function<void()> OnDispose;
        void Dispose() { OnDispose(); }
    };
    std::vector<std::string> linesAtDispose;
    bool exitingAtDispose = false;
    Testing::LogRecorder log;
    App app(bed.services);
    // The factory runs only when the probe is asked for, which happens after the start. Its
    // callback reads the log and the App at the moment of disposal, so the test can tell what came
    // first during the exit.
    bed.services.Registry().AddSingle<Probe>([&](ServiceRegistry&) {
        auto probe = std::make_shared<Probe>();
        probe->OnDispose = [&] {
            linesAtDispose = log.Lines();
            exitingAtDispose = app.IsExiting();
        };
        return probe;
    });
    ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);
    // Asking for the probe creates it; otherwise there would be nothing to dispose of during the
    // exit.
    bed.services.Registry().Get<Probe>();
    EXPECT_TRUE(app.AcceptShutdownRequest());

    // Called twice on purpose: the second call must find the exit already done and add no second
    // line.
    app.OnExit();
    app.OnExit();
    Logger::SetMinimumLevel(LogLevel::Info);

    EXPECT_TRUE(exitingAtDispose);
    // The line was already in the log when the probe was disposed, so logging is finished before
    // the services go. Had the order been reversed, the count here would be 0.
    EXPECT_EQ(std::count(linesAtDispose.begin(), linesAtDispose.end(), "Application exiting"), 1);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Application exiting"), 1) << "the exit runs once";
    EXPECT_FALSE(app.AcceptShutdownRequest()) << "a request while exiting is cancelled";
    // After the exit the registry throws instead of building the probe a second time.
    EXPECT_THROW(bed.services.Registry().Get<Probe>(), InvalidOperationError);
}

TEST(AppUiTest, AFailureThatEndsTheProcessIsLoggedWrittenToTheCrashLogAndReported) {
    struct Case {
        const char* Name;
        // May be null: the handler must also cope with an end of the process that brings no
        // exception.
        std::exception_ptr Failure;
        std::string Text;
        std::vector<std::string> Stages;
    };
    // The first text holds the failure's type name, its code and its message. Without a failure
    // all three are empty, which leaves two spaces, a bare "0x" and nothing after the colon, and
    // no report is made.
    const Case cases[] = {
        {"with a failure",
         std::make_exception_ptr(IoError("the disk went away")),
         "[FATAL] Unhandled: IoError 0x80131620: the disk went away\n",
         {"unhandled"}},
        {"without one", nullptr, "[FATAL] Unhandled:  0x: \n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StartBed bed;
        Testing::LogRecorder log(LogLevel::Error);
        App app(bed.services);
        ASSERT_EQ(app.Start(), App::StartOutcome::MainWindowOpen);

        // Called directly, as it returns to its caller and leaves the process running, so its
        // traces can be read afterwards.
        app.HandleUnhandledException(c.Failure);

        const auto logged = log.StartingWith("[FATAL] Unhandled: ");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged.front().starts_with(c.Text)) << logged.front();
        const std::string crash = Testing::ReadText(bed.Data() / "logs" / std::string(CrashLog::FileName));
        // An entry opens with an empty line and a time stamp in brackets, exact to the second.
        // Only its form is checked, since the time changes with each run.
        const std::regex entry(R"(^\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
        EXPECT_TRUE(std::regex_search(crash, entry)) << crash;
        // The crash log must hold the very text that was logged, right after the stamp and closed
        // by a line end.
        EXPECT_NE(crash.find("] " + logged.front() + "\n"), std::string::npos) << crash;
        EXPECT_EQ(bed.reports->Stages(), c.Stages);
    }
}

}  // namespace
}  // namespace QuendaLauncher
