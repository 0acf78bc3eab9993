#pragma once
// The settings dialog's view model over settings held in memory (whose load and write can be
// made to fail), a recording error-report switch, a game folder in a temporary directory with
// the client's settings file, the project's pool and a manual clock for the close delay.

#include <QCoreApplication>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Settings/StartupService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "QuendaLauncher/ViewModels/Settings/SettingsViewModel.h"
#include "fixtures/ProcessEvents.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {

class ScriptedSettings final : public ISettingsService {
public:
    SettingsModel Record;
    bool FailLoad = false;
    // The message of the IoError every write raises; none: writes succeed.
    std::optional<std::string> FailWrite;
    int Writes = 0;
    // Runs as a write begins, before the record changes.
    std::function<void()> OnWrite;

    void LoadSettings() override {
        if (FailLoad) {
            throw IoError("The launcher could not read or update saved settings.");
        }
    }
    void SetAsideUnreadableSettings() override {}
    void SaveSettings(SettingsModel settings) override {
        UpdateSettings([&](SettingsModel& record) { record = settings; });
    }
    std::shared_ptr<const SettingsModel> Settings() const override {
        return std::make_shared<SettingsModel>(Record);
    }
    void UpdateSettings(const std::function<void(SettingsModel&)>& change) override {
        if (OnWrite) {
            OnWrite();
        }
        SettingsModel next = Record;
        change(next);
        next.gameClientArchitecture = "x32";
        // As the real service: current before the write, so a failed write keeps it in use.
        Record = next;
        if (FailWrite) {
            throw IoError(*FailWrite);
        }
        ++Writes;
    }
};

class RecordingErrorReporting final : public IErrorReportingService {
public:
    bool On = true;
    ErrorReportDelivery Report(std::exception_ptr, std::string_view, const std::optional<LauncherFailure>&,
                               const ErrorReportContext&) override {
        return {};
    }
    bool Enabled() const override { return On; }
    void SetEnabled(bool enabled) override { On = enabled; }
};

// The game folder of the settings, and nothing else of the installation.
class FixedGameFolder final : public IGameInstallationStateService {
public:
    explicit FixedGameFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path ResolveGamePath(const std::optional<std::string>&) override { return folder_; }
    std::filesystem::path GetManifestPath(const std::optional<std::string>&) override {
        return folder_ / "game.manifest";
    }
    GameInstallationState LoadState(const std::optional<std::string>&) override { return {}; }
    GameInstallationState SaveManifest(const std::optional<std::string>&, std::int32_t, std::int32_t,
                                       std::int64_t, const std::optional<std::string>&) override {
        throw InvalidOperationError("not used here");
    }
    std::optional<GameInstallationState> TrySaveManifest(const std::optional<std::string>&, std::int32_t,
                                                         std::int32_t, std::int64_t,
                                                         const std::optional<std::string>&) override {
        return std::nullopt;
    }

private:
    std::filesystem::path folder_;
};

inline constexpr const char* TestWebsite = "https://tarnesk.com";

struct SettingsBed {
    ManualClock Clock;
    ThreadPool Pool{1};
    TimerQueue Timers{Clock};
    Dispatcher Ui;
    TempDirectory Temp;
    std::filesystem::path GameFolder = Temp / "ridazar";
    std::shared_ptr<ScriptedSettings> Settings = std::make_shared<ScriptedSettings>();
    std::shared_ptr<RecordingErrorReporting> ErrorReporting = std::make_shared<RecordingErrorReporting>();
    GameClientProcessState ClientState = GameClientProcessState::NotRunning;
    std::string SystemLanguage = "en";

    SettingsBed() { Settings->Record.installPath = GameFolder.string(); }

    std::filesystem::path ClientSettingsFile() const {
        return GameFolder / "userdata" / "tarnesk-settings.ini";
    }

    ViewModelContext Context() { return {Ui, Pool, Timers, {}}; }

    GameSettingsEnvironment GameEnvironment() {
        GameSettingsEnvironment environment;
        environment.DefaultGameFolder = [this] { return GameFolder; };
        environment.CheckGameClients = [this](const std::filesystem::path&) {
            GameClientProcessCheck check;
            check.State = ClientState;
            if (ClientState != GameClientProcessState::NotRunning) {
                check.Message = "The game is running.";
            }
            return check;
        };
        return environment;
    }

    // A new view model whose posted load has run.
    std::unique_ptr<SettingsViewModel> Make() {
        SettingsViewModelServices services;
        services.Settings = Settings;
        services.Startup = std::make_shared<StartupService>();
        services.ErrorReporting = ErrorReporting;
        services.InstallationStates = std::make_shared<FixedGameFolder>(GameFolder);
        services.WebsiteUrl = [] { return std::string(TestWebsite); };
        services.SystemLanguage = [this] { return SystemLanguage; };
        services.GameSettings = GameEnvironment();
        auto model = std::make_unique<SettingsViewModel>(Context(), std::move(services));
        Drain();
        Drain();
        return model;
    }

    // Runs what is posted to the UI thread up to now, and what the pool hands back.
    void Drain() {
        bool reached = false;
        Pool.Submit([this, &reached] { Ui.Post([&reached] { reached = true; }); }).wait();
        ProcessEventsUntil([&] { return reached; });
        QCoreApplication::processEvents();
    }

    // Runs a save to its end or to the close delay.
    void Save(SettingsViewModel& model) {
        model.SaveCommand()->execute();
        ProcessEventsUntil([&] { return !model.SaveCommand()->IsRunning() || model.SaveSucceeded(); });
        Drain();
        Drain();
    }
};

}  // namespace QuendaLauncher::Testing
