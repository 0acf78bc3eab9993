#pragma once
// Renames the archive transaction files of a game folder from their older names, so the archive
// recovery finds them. Never settles the installation: the run always goes on.

#include "QuendaLauncher/Services/Install/IGameInstallationMigration.h"

namespace QuendaLauncher {

class LegacyPckTransactionFileMigration final : public IGameInstallationMigration {
public:
    std::string Id() const override { return "legacy-pck-transaction-file-names"; }
    std::int32_t Order() const override { return 50; }
    std::optional<GameInstallationState> TryMigrate(const GameInstallationMigrationContext& context) override;
};

}  // namespace QuendaLauncher
