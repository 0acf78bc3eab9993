/*
 * Records a failure of kind Unknown on the engine and returns false. The arguments are voided
 * unread, so no progress is reported and no file is touched; a caller must take false as "not
 * synchronised" and stop there.
 */
#include "QuendaLauncher/Services/Update/FullSync.h"

#include "QuendaLauncher/Services/Telemetry/LauncherFailures.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"

namespace QuendaLauncher {

FullSync::FullSync(GameUpdateService& engine) : engine_(engine) {}

bool FullSync::Run(const ChunkManifest& manifest, IProgress<DualProgress>* progress, std::stop_token token,
                   bool removeObsoleteEntries, const std::vector<FileHashInfo>* knownMismatches,
                   bool countVerifiedAsProgress) {
    (void)manifest;
    (void)progress;
    (void)token;
    (void)removeObsoleteEntries;
    (void)knownMismatches;
    (void)countVerifiedAsProgress;
    engine_.RecordFailure(FailureKind::Unknown, "Full synchronisation is not available yet");
    return false;
}

}  // namespace QuendaLauncher
