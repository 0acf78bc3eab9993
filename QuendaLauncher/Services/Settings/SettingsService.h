#pragma once
// The owner of settings.json: loads, migrates and normalises it once at start-up, hands out the
// current settings, and writes every change through a complete temporary file. A file that
// cannot be read is moved aside under a new name, never deleted.
//
// Changes and saves are serialised under one lock, and each one publishes a new immutable copy of
// the settings: readers never see a half-made change, no change is lost to a concurrent one, and
// the file always ends with the settings that were published last.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/Services/Settings/SettingsMigrations.h"

namespace QuendaLauncher {

class ISettingsService {
public:
    virtual ~ISettingsService() = default;
    // Loads, migrates and normalises settings.json; fails with IoError "The launcher could not
    // read or update saved settings. …", leaving the file untouched.
    virtual void LoadSettings() = 0;
    // Moves the present file aside and makes new default settings current (nothing is written).
    virtual void SetAsideUnreadableSettings() = 0;
    // Makes the given settings current and writes them.
    virtual void SaveSettings(SettingsModel settings) = 0;
    // The current settings: a copy that no one changes afterwards.
    virtual std::shared_ptr<const SettingsModel> Settings() const = 0;
    // Applies a change to the current settings and writes the result, as one step against every
    // other change and save. The change must not call the service's writing methods itself.
    virtual void UpdateSettings(const std::function<void(SettingsModel&)>& change) = 0;
};

// What the settings need of the game installation: the normalised form of a game folder and the
// game folder that the system records for this installation.
struct GameInstallLocation {
    // Normalised full path, or empty for an unusable one; unset: the path is kept as it is.
    std::function<std::string(const std::string&)> NormalizePath;
    // The recorded game folder; unset: none.
    std::function<std::optional<std::string>()> Get;
    // Records the game folder; unset: nothing is recorded.
    std::function<void(const std::string&)> Set;
};

class SettingsService final : public ISettingsService {
public:
    static constexpr std::string_view FileName = "settings.json";

    // dataRoot is the per-installation data folder, created here. activeProfile gives the profile
    // whose rules apply: the process's active profile, as the service configuration holds it.
    SettingsService(std::filesystem::path dataRoot, std::shared_ptr<ISettingsMigrationService> migrations,
                    GameInstallLocation installLocation, std::function<ServerProfile()> activeProfile,
                    const IClock& clock);

    void LoadSettings() override;
    void SetAsideUnreadableSettings() override;
    void SaveSettings(SettingsModel settings) override;
    std::shared_ptr<const SettingsModel> Settings() const override;
    void UpdateSettings(const std::function<void(SettingsModel&)>& change) override;

    const std::filesystem::path& SettingsPath() const { return settingsPath_; }

private:
    SettingsFileMigrationContext CreateMigrationContext() const;
    SettingsModel NewDefaults() const;
    void Publish(SettingsModel settings);
    // Normalises the settings, publishes them and writes them; raises write failures.
    void PublishAndPersist(SettingsModel settings);
    void Normalize(SettingsModel& settings) const;
    void RecordInstallPath(const SettingsModel& settings) const;
    void Persist(const SettingsModel& settings) const;

    std::filesystem::path settingsPath_;
    std::shared_ptr<ISettingsMigrationService> migrations_;
    GameInstallLocation installLocation_;
    std::function<ServerProfile()> activeProfile_;
    const IClock& clock_;

    std::mutex changeMutex_;  // one load, set-aside, change or save at a time, file write included
    mutable std::mutex currentMutex_;
    std::shared_ptr<const SettingsModel> current_;
};

}  // namespace QuendaLauncher
