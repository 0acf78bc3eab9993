#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"

#include <array>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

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

// A journal is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxJournalBytes = 1 << 20;

constexpr std::array<RepairTransactionState, 4> kStates = {
    RepairTransactionState::Staging, RepairTransactionState::StagedReady, RepairTransactionState::BackedUp,
    RepairTransactionState::Promoted};

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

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
    return {};
}

fs::path PkxPathFor(const fs::path& pckPath) {
    const std::string text = pckPath.string();
    for (const std::string_view suffix : {".new", ".old"}) {
        if (EndsWithIgnoringCase(text, std::string(".pck") + std::string(suffix))) {
            return fs::path(text.substr(0, text.size() - 8) + ".pkx" + std::string(suffix));
        }
    }
    fs::path pkx = pckPath;
    pkx.replace_extension(".pkx");
    return pkx;
}

fs::path PckRepairTransactionJournal::JournalPathFor(const fs::path& livePck) {
    return WithSuffix(livePck, FileSuffix);
}

PckRepairTransactionJournal PckRepairTransactionJournal::Create(const fs::path& livePck) {
    const fs::path live = fs::absolute(livePck).lexically_normal();
    const fs::path livePkx = PkxPathFor(live);
    PckRepairTransactionJournal journal;
    journal.transactionId = Guid::New().ToCompactString();
    journal.livePckPath = live.string();
    journal.livePkxPath = livePkx.string();
    journal.stagedPckPath = WithSuffix(live, ".new").string();
    journal.stagedPkxPath = PkxPathFor(WithSuffix(live, ".new")).string();
    journal.backupPckPath = WithSuffix(live, ".old").string();
    journal.backupPkxPath = PkxPathFor(WithSuffix(live, ".old")).string();
    journal.hadLivePck = Exists(live);
    journal.hadLivePkx = Exists(livePkx);
    journal.SetState(RepairTransactionState::Staging);
    return journal;
}

void PckRepairTransactionJournal::Save() const {
    // Recovery depends on this file while the live names may be empty, so it is never left torn.
    WriteFileAtomically(JournalPath(), P2PJsonContext::Serialize(*this));
}

PckRepairTransactionJournal PckRepairTransactionJournal::Load(const fs::path& journalFile) {
    const std::string invalid = "Invalid transaction journal: " + journalFile.string();
    auto journal = P2PJsonContext::Deserialize<PckRepairTransactionJournal>(
        Platform::ReadFile(journalFile, kMaxJournalBytes));
    if (!journal) {
        throw InvalidOperationError(invalid);
    }
    return std::move(*journal);
}

RepairTransactionState PckRepairTransactionJournal::State() const {
    for (const RepairTransactionState candidate : kStates) {
        if (EqualsIgnoringAsciiCase(Json::Text(state), RepairTransactionStateWord(candidate))) {
            return candidate;
        }
    }
    return RepairTransactionState::Unknown;
}

void PckRepairTransactionJournal::SetState(RepairTransactionState value) {
    state = std::string(RepairTransactionStateWord(value));
}

}  // namespace QuendaLauncher
