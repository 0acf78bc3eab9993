#pragma once
// The first-run installation's view model over a scripted installation workflow, on a test
// clock: each preparation and installation runs the step the test gives (by default it succeeds
// at once), can report progress through the sink it was handed, and can wait for its stop. The
// folder checks, the drive's free space and the error reports are recording fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Install/GameInstallViewModel.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "fixtures/GameServiceMocks.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher::Testing {

// Waits until the token stops, then raises the cancellation the engine raises.
inline void WaitForStop(const std::stop_token& token) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait(lock, token, [] { return false; });
    throw CancelledError();
}

class ScriptedWorkflow final : public IGameInstallationWorkflowService {
public:
    using PrepareStep = std::function<ChunkManifest(IProgress<GameInstallationProgress>*, std::stop_token)>;
    using InstallStep =
        std::function<GameInstallationResult(IProgress<GameInstallationProgress>*, std::stop_token)>;

    ChunkManifest Prepare(IProgress<GameInstallationProgress>* progress, std::stop_token token) override {
        ++Prepares;
        PrepareStep step;
        {
            std::lock_guard lock(mutex_);
            step = OnPrepare;
        }
        return step ? step(progress, token) : Manifest;
    }
    GameInstallationResult Install(const std::string& installPath, const ChunkManifest&,
                                   IProgress<GameInstallationProgress>* progress, std::stop_token token,
                                   std::function<void()> transferListener) override {
        {
            std::lock_guard lock(mutex_);
            InstallPaths.push_back(installPath);
            Sink = progress;
        }
        ++Installs;
        if (transferListener) {
            transferListener();
        }
        InstallStep step;
        {
            std::lock_guard lock(mutex_);
            step = OnInstall;
        }
        return step ? step(progress, token) : Result;
    }
    // Reports through the sink of the running installation.
    void Report(GameInstallationPhase phase, DualProgress progress) {
        IProgress<GameInstallationProgress>* sink;
        {
            std::lock_guard lock(mutex_);
            sink = Sink;
        }
        sink->Report({std::move(progress), phase});
    }

    // The preparation waits for its stop; answers whether it has begun.
    std::function<bool()> PrepareUntilStopped() {
        auto asked = std::make_shared<std::atomic<bool>>(false);
        OnPrepare = [asked](auto*, std::stop_token token) -> ChunkManifest {
            *asked = true;
            WaitForStop(token);
            return {};
        };
        return [asked] { return asked->load(); };
    }
    // The installation runs until released; answers whether it has begun.
    std::function<bool()> InstallUntil(std::shared_future<void> released) {
        auto installing = std::make_shared<std::atomic<bool>>(false);
        OnInstall = [this, installing, released](auto*, std::stop_token) -> GameInstallationResult {
            *installing = true;
            released.wait();
            return Result;
        };
        return [installing] { return installing->load(); };
    }

    PrepareStep OnPrepare;
    InstallStep OnInstall;
    ChunkManifest Manifest = [] {
        ChunkManifest manifest;
        manifest.version = 152;
        manifest.totalFiles = 48211;
        manifest.totalSize = 13'260'000'000;
        return manifest;
    }();
    GameInstallationResult Result{152, "b152", 48211, 13'260'000'000, false};
    std::atomic<int> Prepares{0};
    std::atomic<int> Installs{0};
    std::vector<std::string> InstallPaths;
    IProgress<GameInstallationProgress>* Sink = nullptr;

private:
    std::mutex mutex_;
};

// Keeps the stage and context of every report; each is taken at once.
class InstallReports final : public IErrorReportingService {
public:
    ErrorReportDelivery Report(std::exception_ptr, std::string_view stage,
                               const std::optional<LauncherFailure>&,
                               const ErrorReportContext& context) override {
        Stages.emplace_back(stage);
        Contexts.push_back(context);
        std::promise<bool> taken;
        taken.set_value(true);
        return taken.get_future().share();
    }
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}
    std::vector<std::string> Stages;
    std::vector<ErrorReportContext> Contexts;
};

// The view model and everything it is built over; GameInstallBed for tests, the window gallery
// for its scenes.
struct GameInstallRig {
    GameInstallRig() {
        ON_CALL(*states, ResolveGamePath(::testing::_))
            .WillByDefault(::testing::Return(std::filesystem::path(Folder)));
    }

    virtual ~GameInstallRig() = default;

    virtual GameInstallViewModelServices Services() {
        GameInstallViewModelServices services;
        services.Workflow = workflow;
        services.InstallationStates = states;
        services.ErrorReporting = reports;
        services.CheckGameClients = [this](const std::filesystem::path&) { return clientCheck; };
        services.FolderWriteProblem = [this](const std::filesystem::path&) { return writeProblem; };
        services.AvailableSpace = [](const std::filesystem::path&) -> std::uintmax_t {
            return 53'687'091'200;
        };
        return services;
    }

    GameInstallViewModel& Model() {
        if (!model) {
            model =
                std::make_unique<GameInstallViewModel>(ViewModelContext{ui, pool, timers, {}}, Services());
        }
        return *model;
    }

    // Starts a flow of the view model; done is set when it has ended.
    void Begin(Task<> flow) {
        std::move(flow).Start([this](std::exception_ptr error) {
            failure = error;
            ++flowsEnded;
        });
    }
    // Runs a flow to its end.
    void RunFlow(Task<> flow) {
        const int before = flowsEnded;
        Begin(std::move(flow));
        ASSERT_TRUE(ProcessEventsUntil([&] { return flowsEnded > before; }, std::chrono::seconds(30)));
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    bool Until(const std::function<bool()>& condition) {
        return ProcessEventsUntil(condition, std::chrono::seconds(30));
    }
    // Runs what is posted to the UI thread up to now.
    void Drain() {
        bool reached = false;
        ui.Post([&] { reached = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return reached; }));
    }
    static constexpr const char* Folder = "/games/Tarnesk/ridazar";
    ManualClock clock;
    ThreadPool pool{2};
    TimerQueue timers{clock};
    Dispatcher ui;
    std::shared_ptr<ScriptedWorkflow> workflow = std::make_shared<ScriptedWorkflow>();
    std::shared_ptr<::testing::NiceMock<MockInstallationStates>> states =
        std::make_shared<::testing::NiceMock<MockInstallationStates>>();
    std::shared_ptr<InstallReports> reports = std::make_shared<InstallReports>();
    GameClientProcessCheck clientCheck;
    std::optional<std::string> writeProblem;
    std::exception_ptr failure;
    int flowsEnded = 0;
    // Last: goes first, before what it was built over.
    std::unique_ptr<GameInstallViewModel> model;
};

class GameInstallBed : public ::testing::Test, public GameInstallRig {};

}  // namespace QuendaLauncher::Testing
