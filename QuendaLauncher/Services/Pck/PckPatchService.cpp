/*
 * Builds the parts that work on archives and hands each call of the interface to one of them:
 * recovery, the search for local copies, checks and index reading, or writing. The only decisions
 * taken here are which part answers and which fixed arguments it gets, so results and failures
 * reach the caller just as the part gives them. The parts are handed the same archive service and
 * clock, and both the delta part and the writer get the one write log.
 */
#include "QuendaLauncher/Services/Pck/PckPatchService.h"

#include <utility>

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

// Members are initialised in the order the class declares them, whatever the order of this list.
// Recovery is built from the verifier, the append paths from the delta part, and the writer from
// nearly all the others, so a part must stay declared after those it is given.
PckPatchService::PckPatchService(std::shared_ptr<Pck::PckArchiveService> archives, IClock& clock,
                                 Pck::PckContentKeyProvider contentKeys, std::string launcherVersion)
    : writeLog_(std::move(launcherVersion)),
      verifier_(archives, clock),
      sources_(archives),
      recovery_(verifier_),
      delta_(archives, std::move(contentKeys), writeLog_, clock),
      appends_(archives, delta_, clock),
      writer_(archives, PckDeltaWriter::Parts{verifier_, recovery_, sources_, delta_, appends_, writeLog_}) {}

void PckPatchService::RecoverPendingTransaction(const fs::path& archivePath, std::stop_token token) {
    // The working paths are derived from archivePath alone, so pass the path of the live archive
    // itself and not that of its stage or backup.
    recovery_.RecoverPendingTransaction(PckWorkingPaths::For(archivePath), std::move(token));
}

std::optional<Pck::Bytes> PckPatchService::TryLoadInnerFileFromLocalSources(
    const fs::path& gameFolder, const fs::path& archivePath, std::string_view innerPath,
    std::int64_t expectedSize, std::string_view expectedSha256, std::stop_token token,
    const RecordedDigests& recorded) {
    return sources_.TryLoadInnerFileFromLocalSources(gameFolder, archivePath, innerPath, expectedSize,
                                                     expectedSha256, std::move(token), recorded);
}

std::vector<FileHashInfo> PckPatchService::VerifyPckFiles(
    const fs::path& archivePath, const std::string& containerName, const std::vector<FileHashInfo>& expected,
    LocalHashCache* hashCache, const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
    std::stop_token token) {
    // The argument true asks for inner files outside the expected list to be reported as well; it
    // is what separates this overload from the shorter one.
    return verifier_.VerifyPckFiles(archivePath, containerName, expected, hashCache, progress, checkpoint,
                                    true, std::move(token));
}

std::vector<PckIndexEntry> PckPatchService::ReadPckIndex(const fs::path& archivePath, std::stop_token token) {
    return verifier_.ReadPckIndex(archivePath, std::move(token));
}

std::vector<FileHashInfo> PckPatchService::VerifyPckFiles(const fs::path& archivePath,
                                                          const std::string& containerName,
                                                          const std::vector<FileHashInfo>& expected,
                                                          LocalHashCache* hashCache, std::stop_token token) {
    // The two empty functions stand for no progress and no checkpoints, and false leaves unlisted
    // inner files out of the result.
    return verifier_.VerifyPckFiles(archivePath, containerName, expected, hashCache, {}, {}, false,
                                    std::move(token));
}

void PckPatchService::RepairFromFilesSafely(const fs::path& archivePath, const PckContainerEntry& container,
                                            const std::vector<RepairedFileInfo>& files,
                                            const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    writer_.RepairFromFilesSafely(archivePath, container, files, progress, std::move(token));
}

void PckPatchService::ApplyPartialDeltaSafely(const fs::path& archivePath,
                                              const std::vector<RepairedFileInfo>& upserts,
                                              const std::vector<std::string>& removals,
                                              const Pck::PckSaveProgressSink& progress,
                                              std::stop_token token) {
    writer_.ApplyPartialDeltaSafely(archivePath, upserts, removals, progress, std::move(token));
}

}  // namespace QuendaLauncher
