#pragma once
// The main view model's launch over the real bootstrap, the real client start and the
// game-client stand-in in a test game folder that holds a release bound to the active profile;
// the update engine and the installation state are the harness's mocks, the clock is the test's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/ClientWindows.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameClientStart.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/ViewModels/Main/MainViewModelHarness.h"

namespace QuendaLauncher::Testing {

// Records every report: its stage, its message and its context.
class LaunchErrorReports final : public IErrorReportingService {
public:
    struct Sent {
        std::string Stage;
        std::string Message;
        ErrorReportContext Context;
    };
    ErrorReportDelivery Report(std::exception_ptr exception, std::string_view stage,
                               const std::optional<LauncherFailure>&,
                               const ErrorReportContext& context) override {
        std::string message;
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
        }
        std::lock_guard lock(mutex_);
        reports_.push_back({std::string(stage), message, context});
        std::promise<bool> sent;
        sent.set_value(true);
        return sent.get_future().share();
    }
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}
    std::vector<Sent> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> reports_;
};

// Keeps the passwords of the test vault as they are: the launch reads them back, and a key of the
// user's in the process's known folders would move the launch pipes away from where the client
// looks for them.
class PlainProtector final : public ISecretProtector {
public:
    std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain) override {
        return {plain.begin(), plain.end()};
    }
    std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> protectedBytes) override {
        return {protectedBytes.begin(), protectedBytes.end()};
    }
};

// Gives the view model's services the launch's real parts: the vault, the bootstrap and the
// client's start through the platform (under the runner command, when it is not blank), with the
// reports recorded.
inline void UseRealLaunch(MainViewModelServices& services, std::shared_ptr<SavedAccountVault> vault,
                          std::shared_ptr<GameLaunchBootstrapService> bootstrap,
                          const std::string& runnerCommand, std::shared_ptr<IErrorReportingService> reports) {
    services.SavedAccountVault = [vault = std::move(vault)] { return vault; };
    services.LaunchBootstrap = std::move(bootstrap);
    services.ClientStarter =
        std::make_shared<GameClientStarter>(std::make_shared<Platform::ProcessStarter>(), runnerCommand, "");
    services.ErrorReporting = std::move(reports);
    services.InstallationId = [] { return std::string("install-1"); };
}

class GameLaunchBed : public MainViewModelHarness {
protected:
    static constexpr const char* Password = "s3cret pass";

    GameLaunchBed() {
        using ::testing::_;
        using ::testing::Return;
        PlaceClientStandIn(client);
        ON_CALL(*states, ResolveGamePath(_)).WillByDefault(Return(game));
        const std::string hash = GameLaunchBootstrapService::MeasureExecutableHash(client);
        release.version = 40;
        release.buildId = std::string("b40");
        FileEntry executable;
        executable.path = std::string(GameClientContract::ExecutableName);
        executable.size = static_cast<std::int64_t>(std::filesystem::file_size(client));
        executable.hash = hash;
        release.files = std::vector<FileEntry>{executable};
        ON_CALL(*engine, GetCurrentManifest(_, _)).WillByDefault(Return(release));
        const GameManifest installed =
            GameManifest::Create(40, 1, executable.size, GameClientContract::ExecutableName, "b40",
                                 configuration.ActiveProfileId(), clock);
        std::ofstream(game / "game.manifest", std::ios::binary) << P2PJsonContext::Serialize(installed);
        installation.Version = 40;
        shell->UseWindow(&window);
    }

    // The view model and its watches go before the game folder and the services they use.
    ~GameLaunchBed() override { model.reset(); }

    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        UseRealLaunch(services, vault, bootstrap, runnerCommand, reports);
        return services;
    }

    // The stand-in's part in this launch, and where it records its start.
    void ClientActions(const std::string& actions) {
        standInActions.reset();
        standInActions.emplace("TARNESK_STANDIN_ACTIONS", actions.c_str());
    }

    // Runs the UI thread until the condition holds, moving the test clock on by step meanwhile
    // when a step is given (the launch's waits run on it).
    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds step = {}) {
        for (int round = 0; round < 3000 && !condition(); ++round) {
            ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(10));
            if (step.count() > 0) {
                clock.Advance(step);
            }
        }
        return condition();
    }

    void Launch(std::optional<SavedAccountEntry> account, bool keepOpen = false) {
        // The start-up check that brings the view to Idle is not part of these tests.
        if (Model().State() == LauncherState::Checking) {
            Model().SetState(LauncherState::Idle);
        }
        launched = false;
        Model().LaunchGameCoreAsync(std::move(account), keepOpen).Start([this](std::exception_ptr) {
            launched = true;
        });
    }

    // The watch has reported the client's end.
    bool WatchEnded() {
        return launched && Model().ObservedGameCount() == 0 && Model().RunningClients().empty();
    }

    TempDirectory temp;
    std::filesystem::path game = temp / "game";
    std::filesystem::path client = game / GameClientContract::ExecutableName;
    std::filesystem::path record = temp / "starts.record";
    ScopedEnvironment recording{"TARNESK_STANDIN_RECORD", record.c_str()};
    std::optional<ScopedEnvironment> standInActions;
    ChunkManifest release;
    QObject window;
    std::string runnerCommand;
    std::shared_ptr<SavedAccountVault> vault =
        std::make_shared<SavedAccountVault>(temp / "data", std::make_shared<PlainProtector>(), clock);
    std::shared_ptr<GameLaunchBootstrapService> bootstrap =
        std::make_shared<GameLaunchBootstrapService>(clock, timers, GameLaunchBootstrapService::Options{});
    std::shared_ptr<LaunchErrorReports> reports = std::make_shared<LaunchErrorReports>();
    LogRecorder log;
    bool launched = false;
};

}  // namespace QuendaLauncher::Testing
