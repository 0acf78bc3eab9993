/*
 * Runs the settings migrations in order and implements the two that the launcher uses. The service
 * sorts its lists once, on construction, and then walks them, logging the id of each migration
 * that reports a change. One migration works on files and must run before the settings are read;
 * the other rewrites channel values in the record after reading. Both test the present state, and
 * their own result makes that test fail next time.
 */
#include "QuendaLauncher/Services/Settings/SettingsMigrations.h"

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

SettingsMigrationService::SettingsMigrationService(
    std::vector<std::shared_ptr<ISettingsFileMigration>> fileMigrations,
    std::vector<std::shared_ptr<ISettingsModelMigration>> modelMigrations)
    : fileMigrations_(std::move(fileMigrations)), modelMigrations_(std::move(modelMigrations)) {
    const auto byOrder = [](const auto& a, const auto& b) { return a->Order() < b->Order(); };
    std::stable_sort(fileMigrations_.begin(), fileMigrations_.end(), byOrder);
    std::stable_sort(modelMigrations_.begin(), modelMigrations_.end(), byOrder);
}

// Both migrations have order 100, but they sit in separate lists and do not compete.
std::shared_ptr<SettingsMigrationService> SettingsMigrationService::CreateDefault() {
    return std::make_shared<SettingsMigrationService>(
        std::vector<std::shared_ptr<ISettingsFileMigration>>{
            std::make_shared<LegacyProfileSettingsFileMigration>()},
        std::vector<std::shared_ptr<ISettingsModelMigration>>{
            std::make_shared<LegacyUpdateChannelSettingsMigration>()});
}

void SettingsMigrationService::ApplyFileMigrations(const SettingsFileMigrationContext& context) {
    // A migration that throws ends the loop, so those after it do not run.
    for (const auto& migration : fileMigrations_) {
        if (migration->TryMigrate(context)) {
            Logger::Info("Settings file migration applied: " + std::string(migration->Id()));
        }
    }
}

bool SettingsMigrationService::ApplyModelMigrations(SettingsModel& settings) {
    bool changed = false;
    // A change does not end the loop: later migrations see the record as earlier ones left it, and
    // changed stays true once set.
    for (const auto& migration : modelMigrations_) {
        if (migration->TryMigrate(settings)) {
            Logger::Info("Settings model migration applied: " + std::string(migration->Id()));
            changed = true;
        }
    }
    return changed;
}

bool LegacyProfileSettingsFileMigration::TryMigrate(const SettingsFileMigrationContext& context) {
    try {
        // A present settings.json wins, so the old file cannot replace newer settings. After a
        // successful copy this same test declines every later run while that file exists.
        if (fs::exists(context.SettingsPath) || !fs::exists(context.LegacySettingsPath)) {
            return false;
        }
        // Through a temporary file: a copy cut short must not leave a settings.json that then
        // fails the load and stops this migration from ever running again.
        CopyFileAtomically(context.LegacySettingsPath, context.SettingsPath, Platform::FileAccess::Private);
        Logger::Info("Migrated settings from " + context.LegacySettingsPath.string());
        return true;
    } catch (const std::exception& failure) {
        Logger::Warning("Settings migration failed: " + MessageOrPlaceholder(failure));
        return false;
    }
}

bool LegacyUpdateChannelSettingsMigration::TryMigrate(SettingsModel& settings) {
    // An unset value matches nothing, so a record that lacks one of the three channels is left
    // alone.
    const auto is = [](const Json::String& value, std::string_view wanted) {
        return value && EqualsIgnoringAsciiCase(*value, wanted);
    };
    // Only the exact combination stable, stable, dev is converted. With a launcher channel of
    // "dev" already, for instance, the record stays as it is.
    if (!is(settings.launcherUpdateChannel, "stable") || !is(settings.gameUpdateChannel, "stable") ||
        !is(settings.updateChannel, "dev")) {
        return false;
    }
    // Launcher, game and old channel go from stable, stable, dev to dev, dev, stable. Resetting
    // the old channel keeps a player who later picks stable for both from being moved back to dev.
    settings.launcherUpdateChannel = "dev";
    settings.gameUpdateChannel = "dev";
    settings.updateChannel = "stable";
    return true;
}

}  // namespace QuendaLauncher
