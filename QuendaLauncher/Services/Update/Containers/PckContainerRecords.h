#pragma once
// The records of one container install: the repair plan that says what to write into an archive,
// and the progress report of fetching and writing it. Both are values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/PckContainerEntry.h"

namespace QuendaLauncher {

// What one container install writes: the files to add or replace, the inner paths to drop, or
// the whole archive anew.
struct PckRepairPlan {
    PckContainerEntry Container;
    std::vector<PckInnerFileEntry> Upserts;  // for a full rebuild every file of the container
    std::vector<std::string> Removals;       // empty for a full rebuild
    bool RequiresFullRebuild = false;

    friend bool operator==(const PckRepairPlan&, const PckRepairPlan&) = default;
};

// Phase names of PckContainerProgress: the fetch side first, then the write side.
namespace PckPhase {
inline constexpr std::string_view DownloadingArchive = "DownloadingArchive";
inline constexpr std::string_view DownloadingBundle = "DownloadingBundle";
inline constexpr std::string_view CheckingBundle = "CheckingBundle";
inline constexpr std::string_view ExtractingBundle = "ExtractingBundle";
inline constexpr std::string_view DownloadingPayload = "DownloadingPayload";
inline constexpr std::string_view WaitingForConnection = "WaitingForConnection";
inline constexpr std::string_view PayloadReady = "PayloadReady";
inline constexpr std::string_view Staging = "Staging";
inline constexpr std::string_view Preparing = "Preparing";
inline constexpr std::string_view Writing = "Writing";
inline constexpr std::string_view Validating = "Validating";
inline constexpr std::string_view Reopening = "Reopening";
inline constexpr std::string_view Done = "Done";
}  // namespace PckPhase

// Progress of one container install, from the first payload fetch to the reopened archive.
struct PckContainerProgress {
    std::string Phase;
    std::int32_t Done = 0;     // items finished in this phase
    std::int32_t Total = 0;    // items of this phase; 0 when not counted
    std::string Detail;        // current inner file, or an amount text while downloading
    std::int32_t Percent = 0;  // of the whole container install, 0..100
    std::optional<std::string> Speed;
    double SpeedBytesPerSecond = 0;  // 0 when not measured
    std::optional<std::string> EtaText;
    std::int64_t BytesRemaining = -1;    // -1: unknown
    std::int64_t BytesTransferred = -1;  // -1: unknown
    std::optional<std::string> WriteSpeed;
    std::int64_t TotalBytes = -1;              // -1: unknown
    std::optional<std::int32_t> StagePercent;  // of the current phase, 0..100
    std::optional<std::string> AmountText;     // shown instead of the computed amount

    friend bool operator==(const PckContainerProgress&, const PckContainerProgress&) = default;
};

}  // namespace QuendaLauncher
