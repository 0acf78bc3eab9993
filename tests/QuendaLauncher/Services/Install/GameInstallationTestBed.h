#pragma once
// A game folder in a temporary folder with a state service over real settings and the real
// migrations, a production profile, a manual clock, and presets that record what they are asked.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"
#include "QuendaLauncher/Services/Install/GameInstallationMigrationService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/LegacyPckTransactionFileMigration.h"
#include "QuendaLauncher/Services/Install/LegacyVersionToManifestMigration.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {

// A canonical game.manifest of release 125, build "b-9", 3 files, 300 bytes.
inline constexpr std::string_view kCanonicalManifest =
    R"({"serverId":"tarnesk","version":125,"buildId":"b-9","installedAt":"2026-12-01T08:00:00Z",)"
    R"("totalFiles":3,"totalSize":300,"gameExecutable":"ZorazedIviduz.exe"})";

// Records the folders it is asked about and answers a set result, or fails when told to.
class RecordingPresets final : public IGameClientDefaultPresetsService {
public:
    GameClientDefaultPresetsResult EnsureDefaults(const std::filesystem::path& clientFolder) override {
        Folders.push_back(clientFolder);
        if (Fail) {
            throw std::runtime_error("presets unavailable");
        }
        return Result;
    }

    std::vector<std::filesystem::path> Folders;
    GameClientDefaultPresetsResult Result;
    bool Fail = false;
};

struct GameInstallationTestBed {
    GameInstallationTestBed()
        : clock(std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 6} +
                std::chrono::hours(9)),
          settings(std::make_shared<SettingsService>(
              temp / "data", SettingsMigrationService::CreateDefault(), GameInstallLocation{},
              [this] { return profile; }, clock)),
          service(
              settings,
              std::make_shared<GameInstallationMigrationService>(
                  std::vector<std::shared_ptr<IGameInstallationMigration>>{
                      std::make_shared<LegacyPckTransactionFileMigration>(),
                      std::make_shared<LegacyVersionToManifestMigration>()}),
              presets, [this] { return profile; }, clock) {
        settings->LoadSettings();
        settings->UpdateSettings([this](SettingsModel& model) { model.installPath = game.string(); });
    }

    std::filesystem::path Manifest() const { return game / "game.manifest"; }

    TempDirectory temp;
    std::filesystem::path game = temp / "game";
    ServerProfile profile = ServerProfile::BuiltIn().front();
    ManualClock clock;
    std::shared_ptr<SettingsService> settings;
    std::shared_ptr<RecordingPresets> presets = std::make_shared<RecordingPresets>();
    GameInstallationStateService service;
};

}  // namespace QuendaLauncher::Testing
