#pragma once
// Brings older settings forward before they are used: file migrations run before settings.json is
// looked at, model migrations on the freshly read record. Each migration decides by itself, every
// time, whether it has anything to do; nothing records which ones have run.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/SettingsModel.h"

namespace QuendaLauncher {

struct SettingsFileMigrationContext {
    std::filesystem::path SettingsPath;        // the current settings.json
    std::filesystem::path LegacySettingsPath;  // settings.json in the active profile's root folder
};

class ISettingsFileMigration {
public:
    virtual ~ISettingsFileMigration() = default;
    virtual std::string_view Id() const = 0;
    virtual int Order() const = 0;
    // True when it changed something.
    virtual bool TryMigrate(const SettingsFileMigrationContext& context) = 0;
};

class ISettingsModelMigration {
public:
    virtual ~ISettingsModelMigration() = default;
    virtual std::string_view Id() const = 0;
    virtual int Order() const = 0;
    // True when it changed the record.
    virtual bool TryMigrate(SettingsModel& settings) = 0;
};

class ISettingsMigrationService {
public:
    virtual ~ISettingsMigrationService() = default;
    // Runs every file migration in order; failures they let through reach the caller.
    virtual void ApplyFileMigrations(const SettingsFileMigrationContext& context) = 0;
    // Runs every model migration in order; true when any changed the record.
    virtual bool ApplyModelMigrations(SettingsModel& settings) = 0;
};

class SettingsMigrationService final : public ISettingsMigrationService {
public:
    // Each list is ordered by Order; equal orders keep the order given.
    SettingsMigrationService(std::vector<std::shared_ptr<ISettingsFileMigration>> fileMigrations,
                             std::vector<std::shared_ptr<ISettingsModelMigration>> modelMigrations);
    // The service with this launcher's migrations.
    static std::shared_ptr<SettingsMigrationService> CreateDefault();

    void ApplyFileMigrations(const SettingsFileMigrationContext& context) override;
    bool ApplyModelMigrations(SettingsModel& settings) override;

private:
    std::vector<std::shared_ptr<ISettingsFileMigration>> fileMigrations_;
    std::vector<std::shared_ptr<ISettingsModelMigration>> modelMigrations_;
};

// Copies settings.json from the profile's root folder (where older launchers kept it) when the
// data folder has none yet. Never fails: a failure is logged and the load goes on without it.
class LegacyProfileSettingsFileMigration final : public ISettingsFileMigration {
public:
    std::string_view Id() const override { return "legacy-profile-settings-file"; }
    int Order() const override { return 100; }
    bool TryMigrate(const SettingsFileMigrationContext& context) override;
};

// Splits the old single "dev" update channel into the launcher and game channels.
class LegacyUpdateChannelSettingsMigration final : public ISettingsModelMigration {
public:
    std::string_view Id() const override { return "legacy-update-channel"; }
    int Order() const override { return 100; }
    bool TryMigrate(SettingsModel& settings) override;
};

}  // namespace QuendaLauncher
