#pragma once
// What the main view's big button does while the launcher is idle: install the game, bring an
// older patcher's client under the launcher, repair it, update it, or play. A damaged
// installation is repaired before it is updated.

#include <cstdint>
#include <string>

namespace QuendaLauncher {

enum class PrimaryAction : std::int32_t {
    Install = 0,
    VerifyFiles = 1,
    Update = 2,
    Repair = 3,
    Play = 4,
};

class PrimaryActionPlanner {
public:
    static PrimaryAction Decide(bool notInstalled, bool needsLegacyMigration, bool hasUpdates,
                                bool hasCorruptedFiles);
    // The idle caption; a value outside the known ones reads as play.
    static std::string GetLabel(PrimaryAction action);
};

}  // namespace QuendaLauncher
