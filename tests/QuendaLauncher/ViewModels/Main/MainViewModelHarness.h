#pragma once
// The main view model over fakes of the services it drives, on a test clock: the update engine,
// the installation state and the server status probe are mocks (quiet unless a test expects a
// call), the shell records the taskbar calls, the settings are held in memory.

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher::Testing {

class MockGameUpdateService : public IGameUpdateService {
public:
    MOCK_METHOD(void, SetServerUrl, (std::string), (override));
    MOCK_METHOD(std::string, ServerUrl, (), (const, override));
    MOCK_METHOD(void, SetGameDirectory, (std::filesystem::path), (override));
    MOCK_METHOD(std::filesystem::path, GameDirectory, (), (const, override));
    MOCK_METHOD(std::optional<std::string>, LastError, (), (const, override));
    MOCK_METHOD(std::optional<LauncherFailure>, LastFailure, (), (const, override));
    MOCK_METHOD(void, ClearLastFailure, (), (override));
    MOCK_METHOD(void, InitializeUpdateSources, (std::vector<std::string>), (override));
    MOCK_METHOD(std::optional<ChunkManifest>, GetCurrentManifest, (std::stop_token, IProgress<DualProgress>*),
                (override));
    MOCK_METHOD(std::optional<ChunkManifest>, GetManifest, (std::int32_t, std::stop_token), (override));
    MOCK_METHOD(bool, SyncToManifest,
                (const ChunkManifest&, const GameSyncOptions&, IProgress<DualProgress>*, std::stop_token),
                (override));
    MOCK_METHOD(std::optional<NextGameRelease>, GetNextRelease, (std::stop_token), (override));
    MOCK_METHOD(std::optional<GamePrefetchProgress>, PrefetchNextRelease,
                (const NextGameRelease&, const std::function<bool()>&, IProgress<GamePrefetchProgress>*,
                 std::stop_token),
                (override));
    MOCK_METHOD(void, ClearPrefetch, (std::string_view), (override));
};

class MockInstallationStates : public IGameInstallationStateService {
public:
    MOCK_METHOD(std::filesystem::path, ResolveGamePath, (const std::optional<std::string>&), (override));
    MOCK_METHOD(std::filesystem::path, GetManifestPath, (const std::optional<std::string>&), (override));
    MOCK_METHOD(GameInstallationState, LoadState, (const std::optional<std::string>&), (override));
    MOCK_METHOD(std::optional<GameInstallationState>, TrySaveManifest,
                (const std::optional<std::string>&, std::int32_t, std::int32_t, std::int64_t,
                 const std::optional<std::string>&),
                (override));
};

// Records which profiles were probed; each probe waits until it is stopped, as the real one does.
class RecordingServerStatus final : public IServerStatusService {
public:
    void Start(const ServerProfile& profile, std::function<void(bool)> onChange,
               std::stop_token token) override {
        {
            std::lock_guard lock(mutex_);
            probed_.push_back(profile.Id);
            last_ = std::move(onChange);
        }
        std::mutex wait;
        std::unique_lock lock(wait);
        std::condition_variable_any().wait(lock, token, [] { return false; });
        ++Ended;
    }
    std::vector<std::string> Probed() {
        std::lock_guard lock(mutex_);
        return probed_;
    }
    // Answers as the probe of the last profile would.
    void Answer(bool online) {
        std::function<void(bool)> callback;
        {
            std::lock_guard lock(mutex_);
            callback = last_;
        }
        callback(online);
    }

    // Probes that returned because they were stopped.
    std::atomic<int> Ended{0};

private:
    std::mutex mutex_;
    std::vector<std::string> probed_;
    std::function<void(bool)> last_;
};

// Records the taskbar calls of the view model: "set <percent>" and "clear".
class RecordingShell final : public ILauncherShellService {
public:
    Task<> ShowSettings(std::string, bool, Command*) override { co_return; }
    void SetTaskbarProgress(int percent) override { Calls.push_back("set " + std::to_string(percent)); }
    void ClearTaskbarProgress() override { Calls.push_back("clear"); }
    std::vector<std::string> Calls;
};

class MainViewModelHarness : public ::testing::Test {
protected:
    MainViewModelHarness() {
        using ::testing::_;
        using ::testing::Return;
        ON_CALL(*states, ResolveGamePath(_)).WillByDefault(Return(std::filesystem::path("/games/ridazar")));
        ON_CALL(*states, LoadState(_)).WillByDefault([this](const std::optional<std::string>&) {
            return installation;
        });
        configuration.SetGameUpdateServers({"https://updates.example.test/_game"});
    }

    MainViewModelServices Services() {
        MainViewModelServices services;
        services.GameUpdates = engine;
        services.Settings = settings;
        services.Registry = [this] { return registry; };
        services.Shell = shell;
        services.InstallationStates = states;
        services.ServerStatus = status;
        services.Configuration = &configuration;
        services.Activity = &activity;
        services.Screen = [this] { return screen; };
        return services;
    }

    MainViewModel& Model() {
        if (!model) {
            model = std::make_unique<MainViewModel>(ViewModelContext{ui, pool, timers, {}}, Services());
        }
        return *model;
    }

    // Runs what is posted to the UI thread up to now.
    void Drain() {
        bool reached = false;
        ui.Post([&] { reached = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return reached; }));
    }

    ManualClock clock;
    ThreadPool pool{2};
    TimerQueue timers{clock};
    Dispatcher ui;
    AppConfiguration configuration;
    LauncherActivity activity;
    std::optional<ScreenSize> screen;
    LauncherRegistry registry;
    GameInstallationState installation{"/games/ridazar", "/games/ridazar/game.manifest", true, 40, true};
    std::shared_ptr<::testing::NiceMock<MockGameUpdateService>> engine =
        std::make_shared<::testing::NiceMock<MockGameUpdateService>>();
    std::shared_ptr<::testing::NiceMock<MockInstallationStates>> states =
        std::make_shared<::testing::NiceMock<MockInstallationStates>>();
    std::shared_ptr<RecordingServerStatus> status = std::make_shared<RecordingServerStatus>();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<FakeSettingsService> settings = std::make_shared<FakeSettingsService>();
    // Last: goes first, before what it was built over.
    std::unique_ptr<MainViewModel> model;
};

}  // namespace QuendaLauncher::Testing
