// The player's way through the launcher, driven through the main window's controls against a
// service that nginx serves and the game-client stand-in: the first install, a game session, the
// next release, a check and repair of damaged files and the uninstall; and the updates that meet
// trouble on the way: a primary source that fails part way, a launcher killed while it updates
// and a full disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "GameInstallWindowHarness.h"
#include "JourneyBed.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/LauncherTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/StepKills.h"
#include "tests/QuendaLauncher/ViewModels/Main/LauncherHandOver.h"
#include "tests/QuendaLauncher/ViewModels/Main/ServedLauncherUpdates.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

class PlayerJourney : public JourneyBed {
protected:
    ~PlayerJourney() override {
        window.reset();
        model.reset();
        if (runningLauncher > 0 && !launcherEnded) {
            EndAndReap(runningLauncher);
        }
    }

    // The first start of a launcher that finds no client opens the first-run installation window,
    // which prepares and installs the served release by itself and then asks for the launcher;
    // the player's Open Launcher asks again, and the launcher hands over to the main window, as
    // one whose start-up check has run.
    void FirstStartInstall() {
        using Screen = GameInstallScreenState;
        // The screens the window went through, from the first; kept past the view model's end.
        std::vector<Screen> screens;
        int requests = 0;
        GameInstallViewModel install(ViewModelContext{ui, pool, timers, {}}, InstallWindowServices());
        screens.push_back(install.ScreenState());
        QObject::connect(&install, &GameInstallViewModel::screenStateChanged, &install,
                         [&] { screens.push_back(install.ScreenState()); });
        {
            const std::unique_ptr<QuickWindowHarness> setup =
                OpenGameInstallWindow(install, RecordingGameInstallHost(exiting, shutdowns, dialogs));
            GameInstallWindow* part = GameInstallWindow::Of(setup->Window());
            QObject::connect(part, &GameInstallWindow::LauncherRequested, part, [&] { ++requests; });
            ASSERT_TRUE(Until([&] {
                return install.ScreenState() == Screen::Failed ||
                       (install.ScreenState() == Screen::Complete && !install.IsInstallationActive());
            }));
            ASSERT_EQ(install.ScreenState(), Screen::Complete)
                << install.StatusText().toStdString() << " / " << install.DetailText().toStdString();
            ASSERT_GE(screens.size(), 3u);
            EXPECT_EQ(screens.front(), Screen::Preparing);
            EXPECT_NE(std::find(screens.begin(), screens.end(), Screen::Downloading), screens.end());
            EXPECT_EQ(std::find(screens.begin(), screens.end(), Screen::Failed), screens.end());
            EXPECT_EQ(requests, 1) << "the finished installation asks for the launcher by itself";
            const QQuickItem* open = setup->Find("openButton");
            ASSERT_NE(open, nullptr);
            EXPECT_TRUE(open->isVisible());
            ASSERT_TRUE(setup->Click("openButton"));
            EXPECT_EQ(requests, 2);
            EXPECT_EQ(shutdowns, 0);
            EXPECT_TRUE(dialogs->Dialogs.empty());
            // The launcher closes the installation window itself, without its exit question.
            part->SetCloseConfirmed(true);
            setup->Window()->close();
        }
        OpenLauncher();
        Settle();
    }

    // The process that stands for the running launcher while the updater waits for it to end.
    pid_t runningLauncher = -1;
    std::atomic<bool> launcherEnded{false};
};

TEST_F(PlayerJourney, InstallPlayUpdateRepairAndUninstallThroughTheMainWindow) {
    const ChunkManifest seven = PublishRelease(7).Manifest;
    ServeReleases();
    LogRecorder log;

    // 1. The first start installs release 7, and Start runs it.
    FirstStartInstall();
    ExpectFolderIsRelease(7);
    ExpectRecorded(seven);
    EXPECT_EQ(Model().LocalVersion(), 7);
    EXPECT_TRUE(dialogs->Dialogs.empty());
    EXPECT_TRUE(Enabled("Zaz_Play"));
    EXPECT_EQ(Text("Zaz_Update"), "Update");

    const fs::path played = bed.temp / "played";
    ClientActions("bootstrap\nstage main_loop_enter\nwait-file " + played.string() +
                  "\nevent exit reason=wWinMain_returning_normally\nexit 0");
    ASSERT_TRUE(window->Click("Zaz_Play"));
    // The client reports its main loop: the window goes while the game runs.
    ASSERT_TRUE(Until([&] { return !ShownWindow()->isVisible(); })) << Model().StatusText().toStdString();
    EXPECT_EQ(Model().StatusText(), "Game launched");
    const std::vector<StandInStart> starts = ReadStandInStarts(record);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(fs::path(starts[0].Folder), Game());
    EXPECT_EQ(starts[0].Arguments,
              (std::vector<std::string>{(bed.temp / "runner" / "client-runner").string(),
                                        (Game() / "ZorazedIviduz.exe").string(), "q7tarnesk4launch"}));
    EXPECT_EQ(log.Count(LogLevel::Info, "Client reported its main loop; closing patcher"), 1);
    // The game ends normally while the window is hidden: the launcher ends with it.
    WriteText(played, "");
    ASSERT_TRUE(UntilTicking([&] { return shutdowns == 1; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(log.Count(LogLevel::Info, "Game process exited (Normal): "), 1);
    EXPECT_TRUE(reports->Reports().empty());

    // 2. Release 8 is published; the next start's check shows it and Update installs it.
    const ChunkManifest eight = PublishRelease(8).Manifest;
    NextStart();
    OpenLauncher();
    EXPECT_TRUE(ShownWindow()->isVisible());
    EXPECT_EQ(Model().StatusText(), "Update available");
    EXPECT_EQ(Model().ServerVersion(), 8);
    EXPECT_EQ(Text("Zaz_Update"), "Update");
    EXPECT_FALSE(Enabled("Zaz_Play"));
    ASSERT_TRUE(window->Click("Zaz_Update"));
    ASSERT_TRUE(Until([&] { return Idle() && Model().LocalVersion() == 8; }))
        << Model().StatusText().toStdString();
    Settle();
    ExpectFolderIsRelease(8);
    ExpectRecorded(eight);
    EXPECT_TRUE(Enabled("Zaz_Play"));
    EXPECT_TRUE(dialogs->Dialogs.empty());

    // 3. A regular file and an inner file of an archive are damaged: Verify lists them and
    // Repair puts them back.
    WriteText(Game() / "data/readme.txt", "release 9");
    DamageStoredInnerFile(Game() / Sounds, SoundOf(8));
    ASSERT_TRUE(window->Click("Zaz_FullCheck"));
    ASSERT_TRUE(Until([&] { return Idle() && !Model().CorruptedFiles().empty(); }))
        << Model().StatusText().toStdString();
    Settle();
    std::vector<std::string> damaged;
    for (const FileHashInfo& file : Model().CorruptedFiles()) {
        damaged.push_back(file.ContainerPath ? *file.ContainerPath + "/" + file.Path : file.Path);
    }
    std::sort(damaged.begin(), damaged.end());
    EXPECT_EQ(damaged, (std::vector<std::string>{"data/readme.txt", "data/sounds.pck/snd/a.ogg"}));
    EXPECT_TRUE(Model().StatusText().startsWith("Found 2 corrupted: ")) << Model().StatusText().toStdString();
    EXPECT_TRUE(Shown("Zaz_CleanPack"));
    EXPECT_FALSE(Shown("Zaz_Update"));
    ASSERT_TRUE(window->Click("Zaz_CleanPack"));
    ASSERT_TRUE(Until([&] { return Idle() && Model().CorruptedFiles().empty(); }))
        << Model().StatusText().toStdString();
    Settle();
    EXPECT_TRUE(Model().StatusText().startsWith("Repair completed! (")) << Model().StatusText().toStdString();
    ExpectFolderIsRelease(8);
    ExpectRecorded(eight);
    EXPECT_FALSE(Shown("Zaz_CleanPack"));

    // 4. The uninstall from the settings takes what the release and the launcher put there and
    // leaves the player's own files.
    WriteText(Game() / "notes/mine.txt", "the player's");
    ASSERT_TRUE(window->Click("Zaz_DisplaySettings"));
    ASSERT_TRUE(Until([&] { return settingsUninstall != nullptr; }));
    dialogs->AutoAnswer = MessageDialogResult::Yes;
    settingsUninstall->execute();
    ASSERT_TRUE(Until([&] { return Idle() && !Model().IsGameInstalled(); }))
        << Model().StatusText().toStdString();
    EXPECT_EQ(Model().StatusText(), "Game uninstalled");
    EXPECT_EQ(ReadTree(Game()), (Tree{{"notes/mine.txt", "the player's"}}));
    Settle();
    EXPECT_EQ(Text("Zaz_Update"), "Install");
    EXPECT_TRUE(log.At(LogLevel::Error).empty()) << log.At(LogLevel::Error).front();
}

// The first start finds no client and a newer launcher build on the site: the launcher updates
// itself first, through the real updater, keeping the install for the build that comes next; that
// build (a stand-in that records its starts, then this view model as the launcher that runs) starts
// with the install resumed.
TEST_F(PlayerJourney, ANewerLauncherUpdatesItselfAndTheNewBuildResumesTheInstall) {
    const ScopedEnvironment userData("XDG_DATA_HOME", (bed.temp / "xdg").c_str());
    const ChunkManifest seven = PublishRelease(7).Manifest;
    const fs::path build = bed.temp / "launcher-build";
    fs::create_directories(build);
    fs::copy_file(HelperProgram("LauncherStandIn"), build / "tarnesk.exe");
    WriteText(build / "core.dll", "core of the new build");
    const auto published = TreeOf(build);
    LauncherBuildOptions options;
    options.Version = "1.0.26";
    options.BuildId = "b8";
    ReleasePublisher(Site() / "_game").PublishLauncherBuild(build, options);
    ServeReleases();

    launcherFolder = bed.temp / "launcher";
    WriteProgram(launcherFolder / "tarnesk.exe", "previous launcher");
    fs::copy_file(TARNESK_UPDATER_PROGRAM, launcherFolder / "TarneskUpdater.exe");
    WriteText(launcherFolder / "core.dll", "previous core");
    runningLauncher = StartSleeper();
    ASSERT_GT(runningLauncher, 0);
    int exits = 0;
    DownloadTestBed net;
    ServedLauncherUpdates served(net);
    launcherUpdates = served.Installer({Origin(), launcherFolder, bed.temp / "data"},
                                       std::make_shared<HandOverStarter>(runningLauncher), [&](int code) {
                                           exits += code == 0;
                                           EndAndReap(runningLauncher);
                                           launcherEnded = true;
                                       });

    OpenLauncher();
    ASSERT_TRUE(Until([&] { return shutdowns == 1; })) << Model().StatusText().toStdString();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(Model().ServerLauncherVersion(), "1.0.26");
    EXPECT_FALSE(fs::exists(Game() / "ZorazedIviduz.exe")) << "the launcher goes first";
    EXPECT_EQ(bed.settings->Settings()->pendingOperationAfterLauncherUpdate, std::string("download"));
    // The updater waits for the launcher to end, replaces its files, starts the new build and,
    // once it stayed up and refreshed the installation, removes the backup.
    ASSERT_TRUE(WaitUntil([&] {
        return !fs::exists(launcherFolder / "tarnesk.exe.backup") &&
               fs::exists(launcherFolder / "launcher-calls.txt") &&
               ReadText(launcherFolder / "launcher-calls.txt").find("--refresh-installation") !=
                   std::string::npos;
    }));
    auto installed = TreeOf(launcherFolder);
    EXPECT_EQ(installed.at("buildid.txt"), "1.0.26+b8");
    for (const char* extra : {"TarneskUpdater.exe", "buildid.txt", "launcher-calls.txt"}) {
        installed.erase(extra);
        installed.erase(std::string(extra) + " mode");
    }
    EXPECT_TRUE(installed == published);

    // The new build's start: current itself, it resumes the install after its check.
    launcherUpdates = std::make_shared<FakeLauncherUpdates>();
    NextStart();
    clock.Advance(std::chrono::seconds(20));
    LogRecorder log(LogLevel::Info);
    OpenLauncher();
    ASSERT_TRUE(Until([&] { return Idle() && Model().IsGameInstalled(); }))
        << Model().StatusText().toStdString();
    EXPECT_EQ(log.Count(LogLevel::Info, "Resuming pending operation after launcher update: download"), 1);
    ExpectFolderIsRelease(7);
    ExpectRecorded(seven);
    EXPECT_EQ(bed.settings->Settings()->pendingOperationAfterLauncherUpdate, std::string());
    Settle();
    EXPECT_TRUE(Enabled("Zaz_Play"));
}

// Each update is started from the window by the player; the next start of the launcher is a new
// view model, engine and window over the same folders.
TEST_F(PlayerJourney, UpdatesThatMeetTroubleEndWithTheReleaseAndLoseNothing) {
    const ChunkManifest seven = PublishRelease(7).Manifest;
    PublishRelease(8);
    ServeReleases();
    PlaceInstalled(7, seven);

    // The primary source serves the site until the update's first object, then resets every
    // connection: the mirror (nginx) takes over and the update ends with release 8.
    std::atomic<bool> failing{false};
    std::atomic<int> resets{0};
    const fs::path site = Site();
    net.Server().SetHandler([&, site](const FaultRequest& request) {
        const std::string path = request.Target.substr(0, request.Target.find('?'));
        if (path.find("/ridazar/") != std::string::npos) {
            failing = true;
        }
        if (failing) {
            ++resets;
            FaultResponse reset;
            reset.Behaviour = FaultResponse::Fault::ResetBeforeHeaders;
            return reset;
        }
        const fs::path file = site / path.substr(1);
        return fs::is_regular_file(file) ? ServeObject(request, ReadText(file), {}) : Reply(404);
    });
    NextStart(net.Url(""), {net.Url("/_game"), Origin() + "/_game"});
    OpenLauncher();
    EXPECT_EQ(Model().StatusText(), "Update available");
    ASSERT_TRUE(window->Click("Zaz_Update"));
    ASSERT_TRUE(Until([&] { return Idle() && Model().LocalVersion() == 8; }))
        << Model().StatusText().toStdString();
    EXPECT_GT(resets.load(), 0);
    ExpectFolderIsRelease(8);
    EXPECT_TRUE(dialogs->Dialogs.empty());
    net.Server().SetHandler([](const FaultRequest&) { return Reply(404); });

    // Release 9: the launcher is killed part way through its update (a real process running the
    // engine's synchronisation, killed at a step in the middle of its work); the next start shows
    // the update again and completes it.
    const ChunkManifest nine = PublishRelease(9).Manifest;
    const fs::path rehearsal = bed.temp / "rehearsal";
    fs::copy(Game(), rehearsal, fs::copy_options::recursive);
    const auto arguments = [&](const fs::path& client, long stopAt) {
        return std::vector<std::string>{Origin(),
                                        OriginTestBed::Shared().Pki().CaCertificate.string(),
                                        client.string(),
                                        (client.string() + "-verify"),
                                        "9",
                                        std::to_string(stopAt)};
    };
    const std::vector<std::string> steps = RunStepsToTheEnd("SyncChild", arguments(rehearsal, 999999));
    ASSERT_GT(steps.size(), 4u);
    KillAtStop("SyncChild", arguments(Game(), static_cast<long>(steps.size() / 2)),
               Game().string() + ".stopped");
    NextStart();
    OpenLauncher();
    EXPECT_EQ(Model().LocalVersion(), 8);
    EXPECT_EQ(Model().StatusText(), "Update available");
    ASSERT_TRUE(window->Click("Zaz_Update"));
    ASSERT_TRUE(Until([&] { return Idle() && Model().LocalVersion() == 9; }))
        << Model().StatusText().toStdString();
    ExpectFolderIsRelease(9);
    ExpectRecorded(nine);

    // Release 10 meets a full disk: the update ends with the disk's message and its code, and the
    // folder and its record still hold release 9; once there is room again it completes.
    const ChunkManifest ten = PublishRelease(10).Manifest;
    NextStart();
    OpenLauncher();
    {
        const std::string game = Game().string() + "/";
        const Platform::ScopedFileFault full([game](Platform::FileOperation operation, const fs::path& path) {
            const bool write = operation != Platform::FileOperation::Read &&
                               operation != Platform::FileOperation::Query &&
                               operation != Platform::FileOperation::Remove;
            return write && path.string().starts_with(game) ? ENOSPC : 0;
        });
        ASSERT_TRUE(window->Click("Zaz_Update"));
        ASSERT_TRUE(Until([&] { return dialogs->OpenCount() == 1; })) << Model().StatusText().toStdString();
        EXPECT_TRUE(Idle());
        EXPECT_TRUE(Model().LastOperationFailed());
        EXPECT_TRUE(Model().StatusText().endsWith("(SH-UPD-DISK)")) << Model().StatusText().toStdString();
        const std::string& message = dialogs->Dialogs.back().Request.Message;
        EXPECT_TRUE(message.starts_with("The update did not finish.\n\n")) << message;
        dialogs->Close();
        Settle();
    }
    EXPECT_EQ(Model().LocalVersion(), 9);
    ExpectRecorded(nine);
    ExpectFolderIsRelease(9);
    ASSERT_TRUE(window->Click("Zaz_Update"));
    ASSERT_TRUE(Until([&] { return Idle() && Model().LocalVersion() == 10; }))
        << Model().StatusText().toStdString();
    ExpectFolderIsRelease(10);
    ExpectRecorded(ten);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
