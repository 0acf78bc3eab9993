// The staged full rebuild of an archive, and the routines every staged write shares: creation of
// the empty staged archive and the check that a written archive may replace a live one.

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "Quenda.Data.Pck/PckSaveRecovery.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using PckSupport::Exists;
using PckSupport::OpenedArchive;
using PckSupport::PathOf;
using PckSupport::WithLauncherCancellation;

using Journals = PckTransactionJournals;

namespace {

constexpr int kValidationSampleCount = 3;

// Undoes the staged work after a failure. When the promotion had begun, the clean-up puts the
// previous pair back whole before any backup goes; if even that fails, the journal stays and the
// next recovery finishes the job. The first failure is the one that reaches the caller.
void CleanUpAfterFailure(const PckRepairTransactionJournal& journal) {
    try {
        Journals::CleanupRepairTransaction(journal);
    } catch (const std::exception& cleanup) {
        Logger::Warning("PCK transaction clean-up after a failure failed, the journal stays for recovery: " +
                        std::string(cleanup.what()));
    }
}

// Overwrites key bytes with zeros when it goes, whatever way the creation ended.
struct KeyWiper {
    std::optional<Pck::Bytes>& Key;
    ~KeyWiper() {
        if (Key && !Key->empty()) {
            OPENSSL_cleanse(Key->data(), Key->size());
        }
    }
};

}  // namespace

void PckPatchService::RepairFromFilesSafely(const fs::path& archivePath, const PckContainerEntry& container,
                                            const std::vector<RepairedFileInfo>& files,
                                            const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    DisposeLocalSources();  // no cached source may hold the archive or its working files open
    RecoverPendingTransaction(archivePath, token);
    SettleInPlaceJournalBeforeReplacing(archivePath, token);
    PckRepairTransactionJournal journal = Journals::CreateRepairJournal(archivePath);
    Journals::SaveRepairJournal(journal);

    const fs::path stagedPck = PathOf(journal.stagedPckPath);
    StagedReplacement steps;
    steps.Mode = "full-rebuild";
    steps.WriteStage = [&] {
        LogPckWriteStart(archivePath, steps.Mode, container.IsAesEncrypted(),
                         static_cast<int>(container.Files().size()), static_cast<int>(files.size()), 0);
        CreateEmptyArchive(stagedPck, &container, token);
        ApplyPartialDelta(stagedPck, files, {}, progress, token);
    };
    ReplaceThroughStage(journal, steps, token);
}

void PckPatchService::ReplaceThroughStage(PckRepairTransactionJournal& journal,
                                          const StagedReplacement& steps, std::stop_token token) {
    const fs::path stagedPck = PathOf(journal.stagedPckPath);
    try {
        WithLauncherCancellation(token, [&] {
            steps.WriteStage();
            journal.stagedHasPkx = Exists(PathOf(journal.stagedPkxPath));
            journal.SetState(RepairTransactionState::StagedReady);
            Journals::SaveRepairJournal(journal);
            if (steps.StageWritten) {
                steps.StageWritten();
            }
            ValidateWrittenArchive(stagedPck, token);
            LogPckWriteComplete(stagedPck, steps.Mode, token);
        });
    } catch (const CancelledError&) {
        // Everything stays: recovery finishes a complete stage, keeps a valid partial one for
        // reuse, or cleans it.
        if (steps.Interrupted) {
            steps.Interrupted();
        }
        Logger::Info("PCK transaction paused before completion: " + PathOf(journal.livePckPath).string());
        throw;
    } catch (const std::exception&) {
        CleanUpAfterFailure(journal);
        throw;
    }
    try {
        Journals::PromoteStagedArchive(journal);
    } catch (const std::exception&) {
        CleanUpAfterFailure(journal);
        throw;
    }
}

void PckPatchService::SettleInPlaceJournalBeforeReplacing(const fs::path& archivePath,
                                                          std::stop_token token) {
    // An in-place journal describes the live files as they were before an append. Left beside a
    // replaced archive, a later recovery would "revert" the new archive with it into corruption.
    // The recovery that each writer runs just before has tried to undo it; one still standing
    // could not be undone.
    ThrowIfStopRequested(token);
    const PckWorkingPaths paths = PckWorkingPaths::For(archivePath);
    const fs::path& journal = paths.InPlaceJournal;
    if (Exists(journal)) {
        throw IoError("An interrupted in-place change of " + paths.LivePck.string() +
                          " could not be undone; the archive is not replaced while its journal stands: " +
                          journal.string(),
                      nullptr, 0, journal);
    }
    // An append of the library's own that stopped part-way left its undo record beside the live
    // archive, applied at the archive's next opening. It must be applied now, to the archive it
    // was made for: once a new archive stands at the live name, it would cut that one to the old
    // length and write the old head over it.
    Pck::PckSaveRecovery::Settle(paths.LivePck);
    Journals::RemoveStoppedJournalWrites(paths.LivePck);
}

void PckPatchService::CreateEmptyArchive(const fs::path& archivePath, const PckContainerEntry* container,
                                         std::stop_token token) {
    ThrowIfStopRequested(token);
    // Held in the form the library takes, so that the key is handed over without a copy.
    std::optional<Pck::PckArchiveCreateOptions> options(std::in_place);
    options->Version = PckContainerEntry::DefaultArchiveVersion;
    options->Description = std::string(PckContainerEntry::DefaultDescription);
    KeyWiper wiper{options->ContentKey};
    if (container != nullptr) {
        options->Version = container->CreationVersion();
        options->Description = std::string(container->CreationDescription());
        options->AlgorithmId = container->AlgorithmId();
        options->Encrypt = container->IsAesEncrypted();
        if (options->Encrypt && contentKeys_) {
            options->ContentKey = contentKeys_(fs::path(GetLogicalArchiveName(archivePath)));
        }
        LogPckWriteStart(archivePath, "create-empty", container->IsAesEncrypted(),
                         static_cast<int>(container->Files().size()), 0, 0);
    }
    WithLauncherCancellation(token, [&] {
        Journals::RemoveStoppedJournalWrites(archivePath);
        OpenedArchive created{archives_->CreateArchive(archivePath, options, token)};
    });
}

void PckPatchService::ValidateWrittenArchive(const fs::path& archivePath, std::stop_token token) {
    WithLauncherCancellation(token, [&] {
        OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
        const std::string failed =
            "PCK .new archive validation failed before replacement: " + archivePath.string();
        try {
            const std::vector<Pck::PckArchiveFileInfo> entries = archives_->GetFileList(opened.Archive);
            if (entries.empty()) {
                throw InvalidDataError(failed + " contains 0 files");
            }
            if (!opened.Archive.IsAesEncrypted) {
                Logger::Info(
                    fmt::format("PCK .new validation skipped: path={}, isAesEncrypted=False, files={}",
                                archivePath.string(), entries.size()));
                return;
            }
            // Decrypting and inflating a few entries shows the key and the tables agree; the whole
            // content is checked by the verification that follows the update.
            Pck::PckReadBuffers buffers;
            int sampled = 0;
            for (const auto& entry : entries) {
                if (sampled == kValidationSampleCount) {
                    break;
                }
                ThrowIfStopRequested(token);
                archives_->ReadFile(opened.Archive, entry.Path, buffers, token);
                ++sampled;
            }
            Logger::Info(
                fmt::format("PCK .new validation ok: path={}, isAesEncrypted=True, sampledFiles={}, files={}",
                            archivePath.string(), sampled, entries.size()));
        } catch (const std::exception& failure) {
            if (!IsArchiveDamage(failure)) {
                throw;
            }
            throw InvalidDataError(failed, std::current_exception());
        }
    });
}

}  // namespace QuendaLauncher
