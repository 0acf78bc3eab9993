/*
 * Puts the installation migrations into a fixed order once, then asks them one after another until
 * one gives a state.
 */
#include "QuendaLauncher/Services/Install/GameInstallationMigrationService.h"

#include <algorithm>

#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

GameInstallationMigrationService::GameInstallationMigrationService(
    std::vector<std::shared_ptr<IGameInstallationMigration>> migrations)
    : migrations_(std::move(migrations)) {
    // Stable, so for orders 10, 5, 10 the 5 is asked first and the two 10s keep the sequence in
    // which they were given.
    std::stable_sort(migrations_.begin(), migrations_.end(),
                     [](const auto& a, const auto& b) { return a->Order() < b->Order(); });
}

std::optional<GameInstallationState> GameInstallationMigrationService::TryMigrate(
    const GameInstallationMigrationContext& context) {
    for (const auto& migration : migrations_) {
        if (auto state = migration->TryMigrate(context)) {
            Logger::Info("Game installation migration applied: " + migration->Id());
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace QuendaLauncher
