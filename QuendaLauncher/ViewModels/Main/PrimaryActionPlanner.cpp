/*
 * Maps four state flags to one action, and an action to its button caption. Both functions are
 * pure: they keep no state, so the same input gives the same answer.
 */
#include "QuendaLauncher/ViewModels/Main/PrimaryActionPlanner.h"

namespace QuendaLauncher {

// The first true flag wins, so the order of the tests is the priority: notInstalled together with
// hasUpdates gives Install.
PrimaryAction PrimaryActionPlanner::Decide(bool notInstalled, bool needsLegacyMigration, bool hasUpdates,
                                           bool hasCorruptedFiles) {
    if (notInstalled) {
        return PrimaryAction::Install;
    }
    if (needsLegacyMigration) {
        return PrimaryAction::VerifyFiles;
    }
    if (hasCorruptedFiles) {
        return PrimaryAction::Repair;
    }
    if (hasUpdates) {
        return PrimaryAction::Update;
    }
    return PrimaryAction::Play;
}

std::string PrimaryActionPlanner::GetLabel(PrimaryAction action) {
    switch (action) {
        case PrimaryAction::Install:
            return "INSTALL GAME";
        case PrimaryAction::VerifyFiles:
            return "VERIFY FILES";
        case PrimaryAction::Update:
            return "UPDATE GAME";
        case PrimaryAction::Repair:
            return "REPAIR GAME";
        default:
            return "PLAY GAME";
    }
}

}  // namespace QuendaLauncher
