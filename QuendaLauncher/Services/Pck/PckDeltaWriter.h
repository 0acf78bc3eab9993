#pragma once
// The journalled writes of a live archive: the staged full rebuild from a complete file list,
// and the partial delta by the cheapest write that is safe for the archive at hand (an append
// into the live files, an append into a staged copy, or a rewrite into the stage). Every write
// is bracketed by a start and a complete line of the write log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"
#include "QuendaLauncher/Services/Pck/PckAppendPaths.h"
#include "QuendaLauncher/Services/Pck/PckLocalSources.h"
#include "QuendaLauncher/Services/Pck/PckPartialDelta.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Services/Pck/PckRecovery.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "QuendaLauncher/Services/Pck/PckWriteLog.h"

namespace QuendaLauncher {

class PckDeltaWriter {
public:
    // What a writer works with; each must outlive it.
    struct Parts {
        PckVerifier& Verifier;
        PckRecovery& Recovery;
        PckLocalSources& Sources;
        PckPartialDelta& Delta;
        PckAppendPaths& Appends;
        const PckWriteLog& WriteLog;
    };

    // Dead space that makes an archive worth rewriting (at least this much, and half of its data
    // area or more); smaller archives are never rewritten for it.
    static constexpr std::int64_t CompactionSizeFloor = 64LL << 20;
    static constexpr double CompactionRatio = 0.5;
    // Kept free below the offset limits, so that an append that may start does not run into them.
    static constexpr std::int64_t AppendMargin = 32LL << 20;

    PckDeltaWriter(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives, Parts parts);

    // Replaces the archive by one built from the complete list of its inner files: written under
    // the staged names, validated, then swapped in under the repair journal.
    void RepairFromFilesSafely(const std::filesystem::path& archivePath, const PckContainerEntry& container,
                               const std::vector<RepairedFileInfo>& files,
                               const Quenda::Data::Pck::PckSaveProgressSink& progress, std::stop_token token);
    // Adds or replaces some inner files of a live archive and removes others, by the cheapest
    // write that is safe for it. An empty progress sink reports nothing.
    void ApplyPartialDeltaSafely(const std::filesystem::path& archivePath,
                                 const std::vector<RepairedFileInfo>& upserts,
                                 const std::vector<std::string>& removals,
                                 const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                 std::stop_token token);

    // True when the archive carries so much dead space that it is rewritten instead of appended
    // to. A failure to look is logged and answers false; only cancellation is passed on. When
    // the check read the archive, `read` receives it, for the write that follows.
    bool ShouldCompactBeforePartialDelta(const std::filesystem::path& archivePath, std::stop_token token,
                                         std::optional<Quenda::Data::Pck::PckMutableArchive>* read = nullptr);
    // True when appending the upserts keeps the reserve below the archive's offset limits.
    static bool HasRoomForAppend(const std::filesystem::path& archivePath,
                                 const std::vector<RepairedFileInfo>& upserts);

private:
    // What a staged replacement does around the steps every one of them shares.
    struct StagedReplacement {
        std::string_view Mode;
        std::function<void()> WriteStage;    // fills the staged pair
        std::function<void()> StageWritten;  // once the journal says the stage is ready; optional
        std::function<void()> Interrupted;   // on cancellation, before the paused line; optional
    };
    // Under a saved "staging" journal: writes the stage, marks it ready, validates it, logs what
    // was written and promotes it. A cancellation leaves the journal and the stage for recovery;
    // any other failure cleans the transaction up (the previous pair put back whole).
    void ReplaceThroughStage(PckRepairTransactionJournal& journal, const StagedReplacement& steps,
                             std::stop_token token);

    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives_;
    Parts parts_;
};

}  // namespace QuendaLauncher
