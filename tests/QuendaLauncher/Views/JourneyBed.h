#pragma once
// The launcher as a player meets it: the real main window over the main view model, which runs
// on the real update engine and the real installation state against releases the test publisher
// writes and nginx serves over HTTPS, starts the game-client stand-in for real (under a runner
// that plays the client's part, as release files carry no permission bits) and shows and hides
// the window through the real shell service. A first start without the game opens the real
// first-run installation window over the real installation workflow on the same engine. Each
// "start" of the launcher is a new view model, a new engine and a new window over the same folders
// and settings; the exit question and the message dialogs are recorded and answered by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MainWindowBed.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/Services/Install/GameUninstaller.h"
#include "QuendaLauncher/ViewModels/Install/GameInstallViewModel.h"
#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"
#include "fixtures/FileTrees.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/RecordingTaskbarList.h"
#include "tests/QuendaLauncher/ViewModels/Main/GameLaunchBed.h"
#include "tests/QuendaLauncher/ViewModels/Main/LauncherUpdateHarness.h"
#include "tests/QuendaLauncher/ViewModels/Main/ReleaseServiceBed.h"

namespace QuendaLauncher::Testing {

class JourneyBed : public MainWindowOver<ReleaseServiceBed> {
protected:
    static constexpr const char* Sounds = "data/sounds.pck";
    using Tree = std::map<std::string, std::string>;

    JourneyBed() {
        configuration.SetActiveProfile(ServerProfile::BuiltIn().front());
        runnerCommand = "'" + PlaceClientStandIn(bed.temp / "runner" / "client-runner").string() + "'";
        // The settings name the folder the first-run window installs into as it is: a game folder
        // inside the launcher's root folder.
        bed.game =
            bed.temp / "games" / InstallationFolder::RootFolderName / InstallationFolder::GameFolderName;
        bed.settings->UpdateSettings(
            [this](SettingsModel& settings) { settings.installPath = bed.game.string(); });
    }
    // The window goes before the view model, and the view model before the engine and folders.
    ~JourneyBed() override {
        window.reset();
        model.reset();
    }

    // A release's content: the client, a regular file, a text that tells releases apart and an
    // archive whose first inner file changes from one release to the next.
    std::filesystem::path Content(std::int32_t version) const {
        return bed.temp / ("content" + std::to_string(version));
    }
    PublishedRelease PublishRelease(std::int32_t version, ReleaseOptions options = {}) {
        const std::filesystem::path content = Content(version);
        WriteText(content / "ZorazedIviduz.exe", "client");
        PckFixtures::WriteFile(content / "bin/client.dat", PckFixtures::Noise(1'500, 50));
        WriteText(content / "data/readme.txt", "release " + std::to_string(version));
        PckFixtures::FixtureArchive sounds;
        sounds.Entries = {{"snd\\a.ogg", SoundOf(version)}, {"snd\\b.ogg", PckFixtures::Noise(2'500, 21)}};
        PckFixtures::WriteArchive(content / Sounds, sounds);
        return Publish(content, version, "b" + std::to_string(version), std::move(options));
    }
    static Quenda::Data::Pck::Bytes SoundOf(std::int32_t version) {
        return PckFixtures::Noise(2'000, 20 + static_cast<std::uint32_t>(version));
    }

    // The release as an earlier launcher left it installed: its files and its record.
    void PlaceInstalled(std::int32_t version, const ChunkManifest& release) {
        std::filesystem::create_directories(Game());
        std::filesystem::copy(
            Content(version), Game(),
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        bed.service.SaveManifest(std::nullopt, version, release.totalFiles, release.totalSize,
                                 std::string(release.BuildId()));
    }

    // Starts nginx and the first launcher's engine over the published releases.
    void ServeReleases() {
        Serve();
        configuration.SetGameUpdateServers({Origin() + "/_game"});
    }

    // The launcher ended; the next one starts over the same folders with an engine of its own,
    // whose built-in origin and update sources are those given (the served origin when none are).
    void NextStart(std::string builtInOrigin = {}, std::vector<std::string> sources = {}) {
        window.reset();
        model.reset();
        if (builtInOrigin.empty()) {
            builtInOrigin = Origin();
        }
        if (sources.empty()) {
            sources = {builtInOrigin + "/_game"};
        }
        realEngine = MakeTestEngine(net, builtInOrigin, {Game(), bed.temp / "verify"});
        realEngine->InitializeUpdateSources(sources);
        configuration.SetGameUpdateServers(sources);
        shutdowns = 0;
        exiting = false;
        settingsUninstall = nullptr;
    }

    // Opens the launcher's window; with the start-up check, waits for its end.
    void OpenLauncher(bool withStartUpCheck = true) {
        startUpCheck = withStartUpCheck;
        Open();
        if (withStartUpCheck) {
            ASSERT_TRUE(Until([&] { return Model().State() != LauncherState::Checking; }));
        }
        Settle();
    }

    // The first-run installation's services: the real workflow on this start's engine, over the
    // installation state and the settings the main view model uses; the folder checks and the
    // drive's free space are the system's.
    GameInstallViewModelServices InstallWindowServices() {
        std::shared_ptr<GameUpdateService> engine(std::shared_ptr<void>(), realEngine.get());
        std::shared_ptr<IGameInstallationStateService> states(std::shared_ptr<void>(), &bed.service);
        GameInstallationWorkflowOptions options;
        options.ActiveProfile = [this] { return configuration.ActiveProfile(); };
        GameInstallViewModelServices services;
        services.Workflow = std::make_shared<GameInstallationWorkflowService>(
            engine, engine, states, bed.settings, clock, std::move(options));
        services.InstallationStates = states;
        return services;
    }

    MainViewModelServices Services() override {
        MainViewModelServices services = ReleaseServiceBed::Services();
        services.Shell = shellService;
        UseRealLaunch(services, vault, bootstrap, runnerCommand, reports);
        services.GameUninstalls =
            std::make_shared<GameUninstaller>([this](const GameManifest& installed, std::stop_token token) {
                return realEngine->GetManifest(installed.version, std::move(token));
            });
        services.RequestShutdown = [this] { ++shutdowns; };
        if (!launcherFolder.empty()) {
            services.LauncherFolder = launcherFolder;
        }
        if (startUpCheck) {
            services.LauncherUpdates = launcherUpdates;
            services.NotifyHandler = notify;
            services.Marks = marks;
        }
        return services;
    }

    // Runs the UI thread until the condition holds (a minute at most).
    bool Until(const std::function<bool()>& condition) {
        return ProcessEventsUntil(condition, std::chrono::seconds(60));
    }
    // Runs the UI thread until the condition holds, moving the test clock on by the step meanwhile
    // (the watch of a running client waits on it).
    bool UntilTicking(const std::function<bool()>& condition, std::chrono::milliseconds step) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < end) {
            ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(10));
            clock.Advance(step);
        }
        return condition();
    }
    // The view model has ended its operation.
    bool Idle() { return Model().State() == LauncherState::Idle && !Model().IsUninstalling(); }

    QString Text(const QString& item) { return Property(item, "text").toString(); }
    bool Enabled(const QString& item) { return Property(item, "enabled").toBool(); }
    bool Shown(const QString& item) { return Property(item, "visible").toBool(); }

    // The game folder holds exactly the release's files (an archive its inner files).
    void ExpectFolderIsRelease(std::int32_t version, const Tree& extra = {}) {
        Tree installed = ReadTree(Game(), {"game.manifest"});
        std::erase_if(installed, [](const auto& entry) { return entry.first.starts_with("userdata/"); });
        Tree expected = ReadTree(Content(version));
        expected.insert(extra.begin(), extra.end());
        EXPECT_EQ(ArchiveContents(Game() / Sounds), ArchiveContents(Content(version) / Sounds));
        installed.erase(Sounds);
        expected.erase(Sounds);
        EXPECT_EQ(installed, expected);
    }
    // The stand-in's part in the next launches.
    void ClientActions(const std::string& actions) {
        standInActions.reset();
        standInActions.emplace("TARNESK_STANDIN_ACTIONS", actions.c_str());
    }

    // The main window as the shell service sees it.
    QQuickWindow* ShownWindow() { return window ? window->Window() : nullptr; }

    std::string runnerCommand;
    bool startUpCheck = true;
    // The installed launcher's folder; the harness's when empty.
    std::filesystem::path launcherFolder;
    std::filesystem::path record = bed.temp / "starts.record";
    ScopedEnvironment recording{"TARNESK_STANDIN_RECORD", record.c_str()};
    std::optional<ScopedEnvironment> standInActions;
    // The uninstall command the settings view was opened with.
    Command* settingsUninstall = nullptr;
    std::shared_ptr<RecordingTaskbarList::Calls> taskbarCalls =
        std::make_shared<RecordingTaskbarList::Calls>();
    Platform::TaskbarProgress taskbar{[calls = taskbarCalls] {
        return std::unique_ptr<Platform::ITaskbarList>(std::make_unique<RecordingTaskbarList>(calls));
    }};
    std::shared_ptr<LauncherShellService> shellService = std::make_shared<LauncherShellService>(
        taskbar,
        [this] { return ShownWindow() ? static_cast<Platform::WindowHandle>(ShownWindow()->winId()) : 0; },
        [this](std::string, bool, Command* uninstall) -> Task<> {
            settingsUninstall = uninstall;
            co_return;
        },
        LauncherShellService::MainWindowAccess{[this] {
                                                   if (ShownWindow()) {
                                                       ShownWindow()->show();
                                                   }
                                               },
                                               [this]() -> QObject* {
                                                   return ShownWindow() && ShownWindow()->isVisible()
                                                              ? ShownWindow()
                                                              : nullptr;
                                               },
                                               [this] {
                                                   if (ShownWindow()) {
                                                       ShownWindow()->hide();
                                                   }
                                               },
                                               [this] { return ShownWindow() != nullptr; },
                                               [this] {
                                                   ++shutdowns;
                                                   exiting = true;
                                               }});
    std::shared_ptr<SavedAccountVault> vault =
        std::make_shared<SavedAccountVault>(bed.temp / "accounts", std::make_shared<PlainProtector>(), clock);
    std::shared_ptr<GameLaunchBootstrapService> bootstrap =
        std::make_shared<GameLaunchBootstrapService>(clock, timers, GameLaunchBootstrapService::Options{});
    std::shared_ptr<LaunchErrorReports> reports = std::make_shared<LaunchErrorReports>();
    // A launcher that is current: the start-up check finds no build of its own to install.
    std::shared_ptr<ILauncherUpdateService> launcherUpdates = std::make_shared<FakeLauncherUpdates>();
    std::shared_ptr<RecordingNotifyHandler> notify = std::make_shared<RecordingNotifyHandler>();
    std::shared_ptr<OncePerInterval> marks =
        std::make_shared<OncePerInterval>(bed.temp / OncePerInterval::FileName, clock);
};

}  // namespace QuendaLauncher::Testing
