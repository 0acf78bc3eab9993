/*
 * Passes the game folder to PckRecovery and answers nullopt whether or not the renaming worked; a
 * standard exception ends as a warning in the log, not as a failed run.
 */
#include "QuendaLauncher/Services/Install/LegacyPckTransactionFileMigration.h"

#include "QuendaLauncher/Services/Pck/PckRecovery.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

std::optional<GameInstallationState> LegacyPckTransactionFileMigration::TryMigrate(
    const GameInstallationMigrationContext& context) {
    try {
        PckRecovery::MigrateLegacyTransactionFiles(context.GamePath);
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("PCK transaction file migration failed: ") + failure.what());
    }
    return std::nullopt;
}

}  // namespace QuendaLauncher
