#pragma once
// The journal of a staged container replacement: a complete new copy of a .pck (and its .pkx)
// is built under ".new" names, the live files are parked under ".old" names, the new copy is
// moved in, and the journal beside the container says how far that got, so that a crash at
// any point can be completed or undone on the next start. A plain record: the patch service's
// journals create, read and write its file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

enum class RepairTransactionState : std::uint8_t {
    Staging,      // just created; the staged copy may be incomplete
    StagedReady,  // the staged copy is complete
    BackedUp,     // the live files that existed are parked under their backup names
    Promoted,     // the staged files carry the live names
    Unknown,      // any other word
};

struct PckRepairTransactionJournal {
    Json::String transactionId = std::string();
    Json::String livePckPath = std::string();
    Json::String livePkxPath = std::string();
    Json::String stagedPckPath = std::string();
    Json::String stagedPkxPath = std::string();
    Json::String backupPckPath = std::string();
    Json::String backupPkxPath = std::string();
    bool hadLivePck = false;
    bool hadLivePkx = false;
    bool stagedHasPkx = false;
    Json::String state = std::string();  // a state word in lower case

    std::filesystem::path LivePckPath() const {
        return std::filesystem::path(std::string(Json::Text(livePckPath)));
    }

    // The state word, compared without regard to case.
    RepairTransactionState State() const;
    void SetState(RepairTransactionState value);

    friend bool operator==(const PckRepairTransactionJournal&, const PckRepairTransactionJournal&) = default;
};
TARNESK_JSON_RECORD(PckRepairTransactionJournal);

// The lower-case word of a state ("staging", "staged-ready", "backed-up", "promoted").
std::string_view RepairTransactionStateWord(RepairTransactionState state);

// Progress of a file-by-file repair of one container (kept in the contract; nothing stores it).
struct RepairFileEntry {
    Json::String path = std::string();
    Json::String expectedHash = std::string();
    bool downloaded = false;

    friend bool operator==(const RepairFileEntry&, const RepairFileEntry&) = default;
};
TARNESK_JSON_RECORD(RepairFileEntry);

struct RepairIndex {
    Json::String pckName = std::string();
    std::int64_t totalFiles = 0;
    std::int64_t completedFiles = 0;
    DateTime startedAt;
    std::optional<DateTime> updatedAt;
    Json::List<RepairFileEntry> files = std::vector<RepairFileEntry>();

    friend bool operator==(const RepairIndex&, const RepairIndex&) = default;
};
TARNESK_JSON_RECORD(RepairIndex);

}  // namespace QuendaLauncher
