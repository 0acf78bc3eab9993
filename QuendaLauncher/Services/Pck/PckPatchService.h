#pragma once
// The one component that changes live game archives, and that lists and checks them: it sits
// between the update engine (what an archive must contain) and the archive library (how to read
// and write one). Its parts each do one job behind this face: PckVerifier reads and checks
// archives, PckLocalSources finds inner files already on the disk, PckDeltaWriter (with
// PckPartialDelta and PckAppendPaths) writes changes under the journals of
// PckTransactionJournals, and PckRecovery settles what an interrupted change left.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Pck/PckAppendPaths.h"
#include "QuendaLauncher/Services/Pck/PckDeltaWriter.h"
#include "QuendaLauncher/Services/Pck/PckLocalSources.h"
#include "QuendaLauncher/Services/Pck/PckPartialDelta.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Services/Pck/PckRecovery.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "QuendaLauncher/Services/Pck/PckWriteLog.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

class IPckPatchService {
public:
    virtual ~IPckPatchService() = default;

    // Undoes an interrupted append into the archive's live files, removes its orphaned working
    // files, then settles what an interrupted staged replacement of it left: finishes it, keeps a
    // valid incomplete stage for reuse, or rolls it back.
    virtual void RecoverPendingTransaction(const std::filesystem::path& archivePath,
                                           std::stop_token token) = 0;
    // The exact bytes of an inner file when the disk already holds them: as a loose file in the
    // game folder, or in the archive, its stage or backup, or files of earlier staging schemes.
    // Nothing when none holds a file of the expected size (negative: any) and SHA-256.
    // Digests recorded for the live archive spare reading its entries that are known to differ.
    virtual std::optional<Quenda::Data::Pck::Bytes> TryLoadInnerFileFromLocalSources(
        const std::filesystem::path& gameFolder, const std::filesystem::path& archivePath,
        std::string_view innerPath, std::int64_t expectedSize, std::string_view expectedSha256,
        std::stop_token token, const RecordedDigests& recorded = {}) = 0;
    // Checks the container's inner files against the expected list and returns those needing
    // repair, including inner files the list does not name.
    virtual std::vector<FileHashInfo> VerifyPckFiles(
        const std::filesystem::path& archivePath, const std::string& containerName,
        const std::vector<FileHashInfo>& expected, LocalHashCache* hashCache,
        const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint, std::stop_token token) = 0;
    // The archive's index in entry-table order.
    virtual std::vector<PckIndexEntry> ReadPckIndex(const std::filesystem::path& archivePath,
                                                    std::stop_token token) = 0;
    // The same check without progress or checkpoints; inner files the list does not name are not
    // reported.
    virtual std::vector<FileHashInfo> VerifyPckFiles(const std::filesystem::path& archivePath,
                                                     const std::string& containerName,
                                                     const std::vector<FileHashInfo>& expected,
                                                     LocalHashCache* hashCache, std::stop_token token) = 0;
    // Replaces the archive by one built from the complete list of its inner files: written under
    // the staged names, validated, then swapped in under the repair journal.
    virtual void RepairFromFilesSafely(const std::filesystem::path& archivePath,
                                       const PckContainerEntry& container,
                                       const std::vector<RepairedFileInfo>& files,
                                       const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                       std::stop_token token) = 0;
    // Adds or replaces some inner files of a live archive and removes others, by the cheapest
    // write that is safe for it: an append into the live files under the in-place journal, an
    // append into a staged copy, or a rewrite into the stage, both under the repair journal.
    // An empty progress sink reports nothing.
    virtual void ApplyPartialDeltaSafely(const std::filesystem::path& archivePath,
                                         const std::vector<RepairedFileInfo>& upserts,
                                         const std::vector<std::string>& removals,
                                         const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                         std::stop_token token) = 0;
};

class PckPatchService : public IPckPatchService {
public:
    // contentKeys gives the content key of an encrypted archive by its logical file name; the
    // launcher's version stamps the write log ("unknown" when not given, as absent values are);
    // the clock times verification and paces checkpoints and progress.
    PckPatchService(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives, IClock& clock,
                    Quenda::Data::Pck::PckContentKeyProvider contentKeys = {},
                    std::string launcherVersion = "unknown");
    PckPatchService(const PckPatchService&) = delete;
    PckPatchService& operator=(const PckPatchService&) = delete;

    void RecoverPendingTransaction(const std::filesystem::path& archivePath, std::stop_token token) override;
    std::optional<Quenda::Data::Pck::Bytes> TryLoadInnerFileFromLocalSources(
        const std::filesystem::path& gameFolder, const std::filesystem::path& archivePath,
        std::string_view innerPath, std::int64_t expectedSize, std::string_view expectedSha256,
        std::stop_token token, const RecordedDigests& recorded = {}) override;
    std::vector<FileHashInfo> VerifyPckFiles(const std::filesystem::path& archivePath,
                                             const std::string& containerName,
                                             const std::vector<FileHashInfo>& expected,
                                             LocalHashCache* hashCache, const PckVerifyProgress& progress,
                                             const HashCacheCheckpoint& checkpoint,
                                             std::stop_token token) override;
    std::vector<PckIndexEntry> ReadPckIndex(const std::filesystem::path& archivePath,
                                            std::stop_token token) override;
    std::vector<FileHashInfo> VerifyPckFiles(const std::filesystem::path& archivePath,
                                             const std::string& containerName,
                                             const std::vector<FileHashInfo>& expected,
                                             LocalHashCache* hashCache, std::stop_token token) override;
    void RepairFromFilesSafely(const std::filesystem::path& archivePath, const PckContainerEntry& container,
                               const std::vector<RepairedFileInfo>& files,
                               const Quenda::Data::Pck::PckSaveProgressSink& progress,
                               std::stop_token token) override;
    void ApplyPartialDeltaSafely(const std::filesystem::path& archivePath,
                                 const std::vector<RepairedFileInfo>& upserts,
                                 const std::vector<std::string>& removals,
                                 const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                 std::stop_token token) override;

    // The parts, for callers that need more than the face (tests among them).
    PckVerifier& Verifier() { return verifier_; }
    PckLocalSources& Sources() { return sources_; }
    PckRecovery& Recovery() { return recovery_; }
    PckPartialDelta& Delta() { return delta_; }
    PckAppendPaths& Appends() { return appends_; }
    PckDeltaWriter& Writer() { return writer_; }

private:
    PckWriteLog writeLog_;
    PckVerifier verifier_;
    PckLocalSources sources_;
    PckRecovery recovery_;
    PckPartialDelta delta_;
    PckAppendPaths appends_;
    PckDeltaWriter writer_;
};

}  // namespace QuendaLauncher
