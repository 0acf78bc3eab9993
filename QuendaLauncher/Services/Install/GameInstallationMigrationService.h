#pragma once
// Runs the installation migrations in their order; the first one that settles the installation
// ends the run.

#include <memory>
#include <vector>

#include "QuendaLauncher/Services/Install/IGameInstallationMigration.h"

namespace QuendaLauncher {

class GameInstallationMigrationService final : public IGameInstallationMigrationService {
public:
    // Sorted once by Order; equal orders keep the order given.
    explicit GameInstallationMigrationService(
        std::vector<std::shared_ptr<IGameInstallationMigration>> migrations);

    std::optional<GameInstallationState> TryMigrate(const GameInstallationMigrationContext& context) override;

private:
    std::vector<std::shared_ptr<IGameInstallationMigration>> migrations_;
};

}  // namespace QuendaLauncher
