#pragma once
// One step that brings a game folder kept in an older form up to date, run at the start of every
// installation-state query, and the service that runs them in order.

#include <cstdint>
#include <optional>
#include <string>

#include "QuendaLauncher/Services/Install/GameInstallationState.h"

namespace QuendaLauncher {

class IGameInstallationMigration {
public:
    virtual ~IGameInstallationMigration() = default;
    // The migration's name in the log.
    virtual std::string Id() const = 0;
    // Lower runs first.
    virtual std::int32_t Order() const = 0;
    // A state when this migration has settled the installation; none to let the run go on.
    // Never fails.
    virtual std::optional<GameInstallationState> TryMigrate(
        const GameInstallationMigrationContext& context) = 0;
};

class IGameInstallationMigrationService {
public:
    virtual ~IGameInstallationMigrationService() = default;
    // The state of the first migration that settles the installation, or none.
    virtual std::optional<GameInstallationState> TryMigrate(
        const GameInstallationMigrationContext& context) = 0;
};

}  // namespace QuendaLauncher
