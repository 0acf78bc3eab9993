/*
 * Ties the repair records to their JSON form and translates the journal's progress between an
 * enumeration and the word kept in the record. SetState and State both go through
 * RepairTransactionStateWord, so one table of words serves writing and reading. The journal holds
 * only the text; the enumeration value is worked out again at each call of State.
 */
#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"

#include <array>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(PckRepairTransactionJournal, JsonField(PckRepairTransactionJournal, transactionId),
                      JsonField(PckRepairTransactionJournal, livePckPath),
                      JsonField(PckRepairTransactionJournal, livePkxPath),
                      JsonField(PckRepairTransactionJournal, stagedPckPath),
                      JsonField(PckRepairTransactionJournal, stagedPkxPath),
                      JsonField(PckRepairTransactionJournal, backupPckPath),
                      JsonField(PckRepairTransactionJournal, backupPkxPath),
                      JsonField(PckRepairTransactionJournal, hadLivePck),
                      JsonField(PckRepairTransactionJournal, hadLivePkx),
                      JsonField(PckRepairTransactionJournal, stagedHasPkx),
                      JsonField(PckRepairTransactionJournal, state))

TARNESK_JSON_CONTRACT(RepairFileEntry, JsonField(RepairFileEntry, path),
                      JsonField(RepairFileEntry, expectedHash), JsonField(RepairFileEntry, downloaded))

TARNESK_JSON_CONTRACT(RepairIndex, JsonField(RepairIndex, pckName), JsonField(RepairIndex, totalFiles),
                      JsonField(RepairIndex, completedFiles), JsonField(RepairIndex, startedAt),
                      JsonField(RepairIndex, updatedAt), JsonField(RepairIndex, files))

namespace {

// The states State() can find by their word. Unknown stands apart as the result when none matches,
// so a new state needs an entry here as well as a word in the switch, or it would read back as
// Unknown.
constexpr std::array<RepairTransactionState, 4> kStates = {
    RepairTransactionState::Staging, RepairTransactionState::StagedReady, RepairTransactionState::BackedUp,
    RepairTransactionState::Promoted};

}  // namespace

std::string_view RepairTransactionStateWord(RepairTransactionState state) {
    switch (state) {
        case RepairTransactionState::Staging:
            return "staging";
        case RepairTransactionState::StagedReady:
            return "staged-ready";
        case RepairTransactionState::BackedUp:
            return "backed-up";
        case RepairTransactionState::Promoted:
            return "promoted";
        case RepairTransactionState::Unknown:
            break;
    }
    // Unknown has no word and yields an empty view, as does a value outside the enumeration.
    return {};
}

// Tries the known words in turn: "Staged-Ready" gives StagedReady. A newly made journal has an
// empty state, which matches no word and so reads as Unknown, not Staging, until SetState is
// called.
RepairTransactionState PckRepairTransactionJournal::State() const {
    for (const RepairTransactionState candidate : kStates) {
        if (EqualsIgnoringAsciiCase(Json::Text(state), RepairTransactionStateWord(candidate))) {
            return candidate;
        }
    }
    return RepairTransactionState::Unknown;
}

// Replaces the stored text whole. Passing Unknown leaves it empty, so copying State() back into a
// journal would lose a word that was not recognised.
void PckRepairTransactionJournal::SetState(RepairTransactionState value) {
    state = std::string(RepairTransactionStateWord(value));
}

}  // namespace QuendaLauncher
