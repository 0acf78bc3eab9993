// The launcher's own update run from the main view: the game operation carried over the restart
// in the settings, the notices about an update that did not happen, and the whole run with the
// real updater program against a build nginx serves.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "LauncherHandOver.h"
#include "LauncherUpdateHarness.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "ServedLauncherUpdates.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/LauncherTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/ScopedEnvironment.h"
#include "tests/QuendaLauncher/Services/Chunks/ChunkTestSupport.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

class SelfUpdateTest : public LauncherUpdateHarness {};

// The next launcher resumes the operation saved a day ago at most, and only when it still
// applies; in every case the record is cleared.
TEST_F(SelfUpdateTest, TheNextLauncherResumesAPendingOperationOfADayAtMost) {
    struct Case {
        const char* Pending;
        std::int64_t Age;
        const char* Log;
        const char* Status;
        const char* InstallPath;
    };
    const Case cases[] = {
        // The resumed repair runs on over the fakes, so its status is the repair's own by then.
        {"repair", 86'400, "Resuming pending operation after launcher update: repair", nullptr,
         "/games/other"},
        {"repair", 86'401, "Dropping stale pending operation after launcher update: repair",
         "Client is up to date", ""},
        {"update", 60, "Pending operation after launcher update is no longer applicable: update",
         "Client is up to date", "/games/other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Log);
        model.reset();
        settings->UpdateSettings([&](SettingsModel& s) {
            s.installPath = std::string();
            s.pendingOperationAfterLauncherUpdate = " " + std::string(c.Pending) + " ";
            s.pendingOperationAfterLauncherUpdateAt = NowSeconds() - c.Age;
            s.pendingOperationInstallPath = std::string("/games/other");
        });
        games->Served = 40;
        LogRecorder log(LogLevel::Info);
        MainViewModel& vm = Started();
        ASSERT_TRUE(ProcessEventsUntil(
            [&] { return settings->Settings()->pendingOperationAfterLauncherUpdate == std::string(); }));
        EXPECT_EQ(log.Count(LogLevel::Info, c.Log), 1);
        if (c.Status != nullptr) {
            EXPECT_EQ(vm.StatusText().toStdString(), c.Status);
        }
        EXPECT_EQ(vm.InstallPath().toStdString(), c.InstallPath);
        EXPECT_EQ(settings->Settings()->pendingOperationAfterLauncherUpdateAt, 0);
        EXPECT_EQ(settings->Settings()->pendingOperationInstallPath, std::string());
    }
}

// The player's update: a folder that cannot be written stops it before any download and keeps
// the automatic updates waiting for the player; downloads that fail are counted and shown, and
// reported once an hour; a build the system refuses is no longer offered.
TEST_F(SelfUpdateTest, APlayersUpdateThatDoesNotHandOverSaysWhy) {
    launcher->Served = "1.0.26";
    launcher->ServedBuild = "b8";
    launcher->ApplySucceeds = false;
    writeProblem = "The launcher folder is read-only.";
    MainViewModel& vm = Started();
    // The start-up check's own attempt meets the same folder.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return vm.LauncherAutoUpdateFailed() && vm.State() == LauncherState::Idle; }));
    LogRecorder log;

    Run(vm.UpdateLauncherAsync());
    EXPECT_EQ(launcher->Downloads, 0);
    EXPECT_TRUE(vm.LauncherUpdateAwaitsPlayer());
    EXPECT_TRUE(vm.LauncherAutoUpdateFailed());
    EXPECT_EQ(vm.StatusText(), "The launcher cannot write to its folder.");
    bool done = false;
    vm.AutoUpdateLauncherAsync(MainViewModel::PendingForAutomaticUpdate).Start([&](std::exception_ptr) {
        done = true;
    });
    ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher auto-update skipped: waiting for the player"), 1);
    while (dialogs->OpenCount() > 0) {
        dialogs->Close();
    }
    writeProblem.reset();

    launcher->DownloadSucceeds = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool ended = false;
        vm.UpdateLauncherAsync().Start([&](std::exception_ptr) { ended = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
        EXPECT_EQ(dialogs->Dialogs.back().Request.Message, "Failed to download chunks");
        dialogs->Close();
        ASSERT_TRUE(ProcessEventsUntil([&] { return ended; }));
    }
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(log.Count(LogLevel::Warning, "Launcher update download failed (" + std::to_string(n) +
                                                   "): Failed to download chunks; will retry automatically"),
                  1);
    }
    EXPECT_EQ(reports->Count("launcher-update-download"), 1);
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    EXPECT_EQ(vm.ProgressText(), "");

    launcher->DownloadSucceeds = true;
    launcher->ApplyError = LauncherUpdateTexts::BlockedNewVersion();
    dialogs->Dialogs.clear();
    Run(vm.UpdateLauncherAsync());
    EXPECT_FALSE(vm.LauncherUpdateAvailable());
    EXPECT_EQ(vm.StatusText().toStdString(), LauncherUpdateTexts::BlockedNewVersion());
    ASSERT_EQ(dialogs->Dialogs.size(), 1u);
    EXPECT_EQ(dialogs->Dialogs[0].Request.Title, "Windows blocked the launcher update");
    EXPECT_EQ(reports->Count("launcher-update-blocked"), 1);
    EXPECT_EQ(shutdowns, 0);
}

// A refused build is reported at most once a day and shown at most once in 30 days, for each
// version and build, and handled once per launcher process.
TEST_F(SelfUpdateTest, TheBlockedBuildNoticeComesAtMostAsOftenAsAllowed) {
    launcher->Served = "1.0.26";
    launcher->ServedBuild = "b8";
    launcher->Blocked = true;
    struct Start {
        std::chrono::hours After;
        int Reports, Notices;
    };
    // Each row is the next launcher start, that long after the one before.
    const Start starts[] = {{std::chrono::hours(0), 1, 1},
                            {std::chrono::hours(2), 1, 1},
                            {std::chrono::hours(24), 2, 1},
                            {std::chrono::hours(24 * 30), 3, 2}};
    for (const Start& start : starts) {
        SCOPED_TRACE(start.After.count());
        model.reset();
        clock.Advance(start.After);
        MainViewModel& vm = Started();
        vm.NotifyLauncherUpdateBlocked("1.0.26");  // the same key again in this process
        EXPECT_FALSE(vm.LauncherUpdateAvailable());
        EXPECT_EQ(reports->Count("launcher-update-blocked"), start.Reports);
        EXPECT_EQ(dialogs->Dialogs.size(), static_cast<std::size_t>(start.Notices));
    }
    EXPECT_EQ(reports->Reports().front().Message,
              "Launcher update 1.0.26+b8 blocked by Windows; staying on 1.0.25; Smart App Control: n/a");
    EXPECT_EQ(dialogs->Dialogs.front().Request.Message, LauncherUpdateTexts::BlockedNewVersion());
    EXPECT_EQ(dialogs->Dialogs.front().Request.Kind, MessageDialogKind::Info);
}

// Started with --play, a failed automatic update and a current game: the notice once, then play.
TEST_F(SelfUpdateTest, PlayWithoutTheUpdateIsToldOnce) {
    startedWithPlay = true;
    launcher->Served = "1.0.26";
    launcher->DownloadSucceeds = false;
    games->Served = 40;
    LogRecorder log(LogLevel::Warning);
    MainViewModel& vm = Started();
    // The launch that --play starts goes on over the fakes and may show its own dialogs.
    const auto notices = [&] {
        std::vector<MessageDialogRequest> shown;
        for (const auto& dialog : dialogs->Dialogs) {
            if (dialog.Request.Title == "Launcher update failed") {
                shown.push_back(dialog.Request);
            }
        }
        return shown;
    };
    ASSERT_TRUE(ProcessEventsUntil([&] { return notices().size() == 1; }));
    Drain();
    EXPECT_EQ(
        notices().at(0).Message,
        "The launcher could not update itself. The game starts anyway, and the launcher will try again at "
        "the next start.");
    vm.NotifyPlayWithoutLauncherUpdate();
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(
        log.Count(LogLevel::Warning,
                  "Play continues without the launcher update: 1.0.25 -> 1.0.26; retry at the next start"),
        2);
}

// The whole run with real processes: the start-up check finds a newer launcher build that the
// test publisher wrote and nginx serves; the view model saves the install the player still needs,
// downloads and stages the build with progress and hands it to the real updater, which waits for
// the running launcher to end, replaces the launcher's files and starts the new launcher, a
// stand-in that records its starts and stays up. The next launcher resumes the install after its
// own start-up check.
class SelfUpdateOverOriginTest : public LauncherUpdateHarness {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        nginx_ = std::make_unique<NginxServer>(temp.Path() / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{Site()});
    }
    ~SelfUpdateOverOriginTest() override {
        model.reset();
        if (running_ > 0 && !ended_) {
            EndAndReap(running_);
        }
    }

    std::string SiteUrl() const { return "https://localhost:" + std::to_string(nginx_->Port(0)); }
    fs::path Site() const { return temp.Path() / "site"; }
    fs::path Content() const { return temp.Path() / "content"; }
    fs::path Launcher() const { return temp.Path() / "launcher"; }

    // The launcher's update service as the composition root builds it, for a launcher 1.0.25+b7
    // installed in Launcher(), over the served site.
    std::shared_ptr<LauncherUpdateInstaller> Installer(std::shared_ptr<Platform::IProcessStarter> starter,
                                                       std::function<void(int)> exit) {
        return launcherUpdates_.Installer({SiteUrl(), Launcher(), temp.Path() / "data"}, std::move(starter),
                                          std::move(exit));
    }

    std::shared_ptr<ILauncherUpdateService> service_;
    MainViewModelServices Services() override {
        MainViewModelServices services = LauncherUpdateHarness::Services();
        if (service_) {
            services.LauncherUpdates = service_;
        }
        services.LauncherFolder = Launcher();
        return services;
    }

    std::unique_ptr<NginxServer> nginx_;
    DownloadTestBed net_;
    ServedLauncherUpdates launcherUpdates_{net_};
    pid_t running_ = -1;
    std::atomic<bool> ended_{false};
};

TEST_F(SelfUpdateOverOriginTest, TheViewModelHandsTheServedBuildToTheUpdaterAndTheNextLauncherResumes) {
    const ScopedEnvironment data("XDG_DATA_HOME", (temp.Path() / "xdg").c_str());
    fs::create_directories(Content());
    fs::copy_file(HelperProgram("LauncherStandIn"), Content() / "tarnesk.exe");
    WriteText(Content() / "core.dll", "core of the new build");
    const auto published = TreeOf(Content());
    LauncherBuildOptions build;
    build.Version = "1.0.26";
    build.BuildId = "b8";
    ReleasePublisher(Site() / "_game").PublishLauncherBuild(Content(), build);

    WriteProgram(Launcher() / "tarnesk.exe", "previous launcher");
    fs::copy_file(TARNESK_UPDATER_PROGRAM, Launcher() / "TarneskUpdater.exe");
    WriteText(Launcher() / "core.dll", "previous core");
    // The running launcher: ends when the view model lets it go.
    running_ = StartSleeper();
    ASSERT_GT(running_, 0);
    int exits = 0;
    service_ = Installer(std::make_shared<HandOverStarter>(running_), [&](int code) {
        exits += code == 0;
        EndAndReap(running_);
        ended_ = true;
    });
    // The game still needs its install: that is what the next launcher is to resume.
    installation = {"/games/ridazar", "/games/ridazar/game.manifest", false, 0, false};
    games->Served = 7;
    int highestPercent = 0;
    MainViewModel& vm = Model();
    QObject::connect(&vm, &MainViewModel::progressPercentChanged,
                     [&] { highestPercent = std::max(highestPercent, vm.ProgressPercent()); });

    ASSERT_TRUE(ProcessEventsUntil([&] { return shutdowns == 1; }, std::chrono::seconds(60)))
        << vm.StatusText().toStdString();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(vm.ServerLauncherVersion(), "1.0.26");
    EXPECT_GT(highestPercent, 0);
    EXPECT_TRUE(vm.StatusText().startsWith("Installing update... (")) << vm.StatusText().toStdString();
    EXPECT_EQ(settings->Settings()->pendingOperationAfterLauncherUpdate, std::string("download"));
    EXPECT_EQ(settings->Settings()->pendingOperationAfterLauncherUpdateAt, NowSeconds());

    // The updater's last step after the new launcher stayed up and refreshed: the backup goes.
    ASSERT_TRUE(WaitUntil([&] {
        return !fs::exists(Launcher() / "tarnesk.exe.backup") &&
               fs::exists(Launcher() / "launcher-calls.txt") &&
               Platform::ReadFile(Launcher() / "launcher-calls.txt", 1 << 20)
                       .find("--refresh-installation") != std::string::npos;
    }));
    auto installed = TreeOf(Launcher());
    EXPECT_EQ(installed.at("buildid.txt"), "1.0.26+b8");
    for (const char* extra : {"TarneskUpdater.exe", "buildid.txt", "launcher-calls.txt"}) {
        installed.erase(extra);
        installed.erase(std::string(extra) + " mode");
    }
    EXPECT_TRUE(installed == published);

    // The next launcher process: current itself, it resumes the install after its check.
    model.reset();
    service_ = std::make_shared<FakeLauncherUpdates>();
    clock.Advance(std::chrono::seconds(20));
    LogRecorder log(LogLevel::Info);
    MainViewModel& next = Started();
    EXPECT_EQ(log.Count(LogLevel::Info, "Resuming pending operation after launcher update: download"), 1);
    EXPECT_EQ(next.StatusText(), "Resuming interrupted installation...");
    // The resumed install runs to its end first, which takes a while on a loaded machine.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return settings->Settings()->pendingOperationAfterLauncherUpdate == std::string(); },
        std::chrono::seconds(60)));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
