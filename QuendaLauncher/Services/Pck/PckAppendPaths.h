#pragma once
// The two append paths of a partial delta: into the live files under the in-place journal, and
// into a staged copy of the live pair under the repair journal. Both hand the delta to the
// library's append save, which writes only the new data and a new index after what is there.
// Each answers false when the append does not apply to the archive at hand.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"
#include "QuendaLauncher/Services/Pck/PckPartialDelta.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"

namespace QuendaLauncher {

class PckAppendPaths {
public:
    // Largest metadata region of a split archive that the in-place path copies aside.
    static constexpr std::int64_t MaxInPlaceMetadataBlock = 256LL << 20;

    // The clock paces the save's progress.
    PckAppendPaths(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives, PckPartialDelta& delta,
                   const IClock& clock);

    // Appends the delta to the live files under the in-place journal. False, with the files as
    // they were, when the archive cannot take it. A failure reverts the append and is passed on;
    // when the revert itself fails, the journal and its backup stay for recovery. An archive
    // the caller has just read from the live path is taken as it is instead of read again.
    bool TryApplyPartialDeltaInPlace(const PckWorkingPaths& paths,
                                     const std::vector<RepairedFileInfo>& upserts,
                                     const std::vector<std::string>& removals,
                                     const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                     std::stop_token token,
                                     std::optional<Quenda::Data::Pck::PckMutableArchive> read = {});
    // Copies the live pair to the journal's stage and appends the delta there. False when the
    // append does not apply; the stage then holds the plain copy, for a rewrite to replace.
    bool TryApplyPartialDeltaByStagedAppend(PckRepairTransactionJournal& journal,
                                            const std::vector<RepairedFileInfo>& upserts,
                                            const std::vector<std::string>& removals,
                                            const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                            std::stop_token token);

private:
    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives_;
    PckPartialDelta& delta_;
    const IClock& clock_;
};

}  // namespace QuendaLauncher
