#pragma once
// The main view model over fakes of the services it drives, on a test clock: the update engine,
// the installation state and the server status probe are mocks (quiet unless a test expects a
// call), the shell records the taskbar calls, the settings are held in memory, the message
// dialog, the browser and the folder checks record what they were asked and answer as the test
// says.

#include <gmock/gmock.h>

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/AddressOpener.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/GameServiceMocks.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher::Testing {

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

// Records the taskbar calls of the view model ("set <percent>" and "clear"), the settings tabs
// opened and how often the main window was brought forward; Window is the visible main window.
class RecordingShell final : public ILauncherShellService {
public:
    Task<> ShowSettings(std::string tab, bool gameInstalled, Command* uninstall) override {
        SettingsTabs.push_back(tab);
        SettingsGameInstalled = gameInstalled;
        SettingsUninstall = uninstall;
        co_return;
    }
    void SetTaskbarProgress(int percent) override { Calls.push_back("set " + std::to_string(percent)); }
    void ClearTaskbarProgress() override { Calls.push_back("clear"); }
    void RevealMainWindow() override {
        ++Reveals;
        if (HasWindow) {
            Window = ShownWindow;
        }
    }
    QObject* VisibleMainWindow() const override { return Window; }
    void HideMainWindow() override {
        WindowCalls.push_back("hide");
        Window = nullptr;
    }
    bool HasMainWindow() const override { return HasWindow; }
    void SetMainWindowShownHandler(std::function<void()> shown) override { Shown = std::move(shown); }
    void RequestShutdown() override { WindowCalls.push_back("shutdown"); }
    // A main window that can be shown again after it was hidden ("hide", "shutdown").
    void UseWindow(QObject* window) {
        HasWindow = true;
        ShownWindow = window;
        Window = window;
    }
    std::vector<std::string> WindowCalls;
    std::function<void()> Shown;
    bool HasWindow = false;
    QObject* ShownWindow = nullptr;
    std::vector<std::string> Calls;
    std::vector<std::string> SettingsTabs;
    bool SettingsGameInstalled = false;
    Command* SettingsUninstall = nullptr;
    int Reveals = 0;
    QObject* Window = nullptr;
};

// Holds each dialog open until the test answers it (Close), recording what was shown.
class RecordingDialogs final : public IMessageDialogs {
public:
    struct Shown {
        MessageDialogRequest Request;
        QObject* Owner = nullptr;
    };
    void Show(const MessageDialogRequest& request, QObject* owner,
              std::function<void(MessageDialogResult)> done) override {
        Dialogs.push_back({request, owner});
        if (AutoAnswer) {
            // Answered as soon as the flow waits for it, as a player who clicks at once.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [done = std::move(done), answer = *AutoAnswer] { done(answer); }, Qt::QueuedConnection);
            return;
        }
        open_.push_back(std::move(done));
    }
    // When set, every dialog is answered with it right after it is shown.
    std::optional<MessageDialogResult> AutoAnswer;
    // Closes the oldest open dialog with the answer.
    void Answer(MessageDialogResult answer) { Close(answer); }
    // Closes the oldest open dialog with the answer (OK: closed without a choice).
    void Close(MessageDialogResult answer = MessageDialogResult::Ok) {
        auto done = std::move(open_.front());
        open_.erase(open_.begin());
        done(answer);
    }
    std::size_t OpenCount() const { return open_.size(); }
    std::vector<Shown> Dialogs;

private:
    std::vector<std::function<void(MessageDialogResult)>> open_;
};

// Records the addresses opened; Refuse makes every one fail.
class RecordingAddresses final : public Platform::IAddressOpener {
public:
    void Open(const std::string& address) override {
        Opened.push_back(address);
        if (Refuse) {
            throw IoError("No browser is installed.");
        }
    }
    std::vector<std::string> Opened;
    bool Refuse = false;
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

    virtual ~MainViewModelHarness() = default;

    virtual MainViewModelServices Services() {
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
        services.Dialogs = dialogs;
        services.Addresses = addresses;
        services.CommunityChatInvitation = "https://chat.example.test/invite/tarnesk";
        services.LauncherFolder = "/opt/launcher";
        services.CheckGameClients = [this](const std::filesystem::path& folder) {
            std::lock_guard lock(checksMutex);
            checkedFolders.push_back(folder);
            return clientCheck;
        };
        services.FolderWriteProblem = [this](const std::filesystem::path& folder) {
            std::lock_guard lock(checksMutex);
            writeTestedFolders.push_back(folder);
            return writeProblem;
        };
        return services;
    }

    MainViewModel& Model() {
        if (!model) {
            model = std::make_unique<MainViewModel>(ViewModelContext{ui, pool, timers, {}}, Services());
        }
        return *model;
    }

    // Runs a flow of the view model on the UI thread to its end, processing events meanwhile.
    void Run(Task<> flow) {
        bool done = false;
        std::exception_ptr failure;
        std::move(flow).Start([&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }, std::chrono::seconds(60)));
        if (failure) {
            std::rethrow_exception(failure);
        }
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
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::shared_ptr<RecordingAddresses> addresses = std::make_shared<RecordingAddresses>();
    // What the folder checks answer, and the folders they were asked about (on the pool).
    GameClientProcessCheck clientCheck;
    std::optional<std::string> writeProblem;
    std::mutex checksMutex;
    std::vector<std::filesystem::path> checkedFolders;
    std::vector<std::filesystem::path> writeTestedFolders;
    // Last: goes first, before what it was built over.
    std::unique_ptr<MainViewModel> model;
};

}  // namespace QuendaLauncher::Testing
