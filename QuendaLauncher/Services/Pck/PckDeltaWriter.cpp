// The journalled writes share one sequence: recovery of what an earlier run left, the settling
// of the in-place journal, then either an append under the in-place journal or a staged
// replacement under the repair journal.

#include "QuendaLauncher/Services/Pck/PckDeltaWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "Quenda.Data.Pck/PckFormat.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace PckSupport;
using Journals = PckTransactionJournals;

namespace {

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

// Largest offset of a whole package; what the .pkx may hold is this less the main file's limit.
constexpr std::int64_t kPackageLimit = 0xFFFFFFFFLL;
constexpr std::int64_t kPkxLimit = kPackageLimit - Pck::OverflowLimit;

// Seconds since the start of an operation, as its step lines write them.
class StepClock {
public:
    std::string Seconds() const {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return fmt::format("{:.0f}", elapsed);
    }

private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

PckDeltaWriter::PckDeltaWriter(std::shared_ptr<Pck::PckArchiveService> archives, Parts parts)
    : archives_(std::move(archives)), parts_(parts) {}

void PckDeltaWriter::RepairFromFilesSafely(const fs::path& archivePath, const PckContainerEntry& container,
                                           const std::vector<RepairedFileInfo>& files,
                                           const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    const PckWorkingPaths paths = PckWorkingPaths::For(archivePath);
    parts_.Sources.DisposeLocalSources();  // no cached source may hold the archive or its working files open
    parts_.Recovery.RecoverPendingTransaction(paths, token);
    parts_.Recovery.SettleInPlaceJournalBeforeReplacing(paths, token);
    PckRepairTransactionJournal journal = Journals::CreateRepairJournal(paths);
    Journals::SaveRepairJournal(journal);

    const fs::path stagedPck = PathOf(journal.stagedPckPath);
    StagedReplacement steps;
    steps.Mode = "full-rebuild";
    steps.WriteStage = [&] {
        parts_.WriteLog.LogPckWriteStart(archivePath, steps.Mode, container.IsAesEncrypted(),
                                         static_cast<int>(container.Files().size()),
                                         static_cast<int>(files.size()), 0);
        parts_.Delta.CreateEmptyArchive(stagedPck, &container, token);
        parts_.Delta.ApplyPartialDelta(stagedPck, files, {}, progress, token);
    };
    ReplaceThroughStage(journal, steps, token);
}

void PckDeltaWriter::ReplaceThroughStage(PckRepairTransactionJournal& journal, const StagedReplacement& steps,
                                         std::stop_token token) {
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
            parts_.Verifier.ValidateWrittenArchive(stagedPck, token);
            parts_.WriteLog.LogPckWriteComplete(stagedPck, steps.Mode, token);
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

void PckDeltaWriter::ApplyPartialDeltaSafely(const fs::path& archivePath,
                                             const std::vector<RepairedFileInfo>& upserts,
                                             const std::vector<std::string>& removals,
                                             const Pck::PckSaveProgressSink& progress,
                                             std::stop_token token) {
    const StepClock clock;
    const std::string name = archivePath.filename().string();
    const int upsertCount = static_cast<int>(upserts.size());
    const int removalCount = static_cast<int>(removals.size());

    const PckWorkingPaths paths = PckWorkingPaths::For(archivePath);
    parts_.Sources.DisposeLocalSources();  // no cached source may hold the archive or its working files open
    parts_.Recovery.RecoverPendingTransaction(paths, token);
    parts_.Recovery.SettleInPlaceJournalBeforeReplacing(paths, token);

    std::optional<Pck::PckMutableArchive> read;  // the live archive as the check found it
    bool rewrite = ShouldCompactBeforePartialDelta(archivePath, token, &read);
    if (!rewrite && !HasRoomForAppend(archivePath, upserts)) {
        Logger::Info("PCK step: " + name + " has no room to append, rewriting it once");
        rewrite = true;
    }
    if (rewrite) {
        read.reset();
    }
    if (!rewrite) {
        parts_.WriteLog.LogPckWriteStart(archivePath, "in-place-append", std::nullopt, std::nullopt,
                                         upsertCount, removalCount);
        if (parts_.Appends.TryApplyPartialDeltaInPlace(paths, upserts, removals, progress, token,
                                                       std::move(read))) {
            Logger::Info(fmt::format("PCK write complete: mode=in-place-append, path={}, size={}",
                                     archivePath.string(), LengthOf(archivePath)));
            Logger::Info("PCK step: " + name + " installed, mode=in-place-append, in " + clock.Seconds() +
                         "s");
            return;
        }
    }

    PckRepairTransactionJournal journal = Journals::CreateRepairJournal(paths);
    Journals::SaveRepairJournal(journal);
    StagedReplacement steps;
    steps.Mode = rewrite ? "compaction-rewrite" : "partial-delta";
    steps.WriteStage = [&] {
        parts_.WriteLog.LogPckWriteStart(archivePath, steps.Mode, std::nullopt, std::nullopt, upsertCount,
                                         removalCount);
        if (rewrite ||
            !parts_.Appends.TryApplyPartialDeltaByStagedAppend(journal, upserts, removals, progress, token)) {
            // The live archive is read and the whole stage written anew, over a declined copy.
            parts_.Delta.ApplyPartialDeltaCore(archivePath, upserts, removals, PathOf(journal.stagedPckPath),
                                               progress, token);
        }
    };
    steps.StageWritten = [&] {
        Logger::Info(
            fmt::format("PCK step: {} written, mode={}, {}s so far", name, steps.Mode, clock.Seconds()));
        Pck::ReportSaveProgress(progress, "Validating", name, upsertCount, std::max(1, upsertCount), 99);
    };
    steps.Interrupted = [&] {
        Logger::Info("PCK step: " + name + " interrupted after " + clock.Seconds() + "s");
    };
    ReplaceThroughStage(journal, steps, token);
    Logger::Info(fmt::format("PCK step: {} installed, mode={}, in {}s", name, steps.Mode, clock.Seconds()));
}

bool PckDeltaWriter::ShouldCompactBeforePartialDelta(const fs::path& archivePath, std::stop_token token,
                                                     std::optional<Pck::PckMutableArchive>* read) {
    ThrowIfStopRequested(token);
    const auto pckLength = Platform::FileSize(archivePath);
    if (!pckLength) {
        return false;
    }
    const std::int64_t pkxLength = LengthOf(Pck::PckPathUtils::GetPkxPath(archivePath));
    if (static_cast<std::int64_t>(*pckLength) + pkxLength < CompactionSizeFloor) {
        return false;  // small archives are never rewritten for their dead space
    }

    std::int64_t liveStored = 0;
    std::int64_t entryTableOffset = 0;
    try {
        WithLauncherCancellation(token, [&] {
            OpenedArchive opened{PckSupport::OpenArchive(*archives_, archivePath, token)};
            for (const Pck::PckArchiveFileInfo& row : archives_->GetFileList(opened.Archive)) {
                liveStored += row.IsCompressed ? row.StoredSize : row.Size;
            }
            entryTableOffset = opened.Archive.Info.EntryTableOffset;
            if (read != nullptr) {
                *read = std::move(opened.Archive);
            }
        });
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& failure) {
        // Only an optimisation is lost: the delta goes on and appends.
        Logger::Warning("PCK compaction check skipped (" + std::string(failure.what()) + ")");
        return false;
    }

    const std::int64_t capacity = std::max<std::int64_t>(0, entryTableOffset - Pck::HeadSize) + pkxLength;
    if (capacity <= 0) {
        return false;
    }
    const std::int64_t deadBytes = capacity - liveStored;
    if (deadBytes < CompactionSizeFloor) {
        return false;
    }
    const double deadRatio = static_cast<double>(deadBytes) / static_cast<double>(capacity);
    if (deadRatio < CompactionRatio) {
        return false;
    }
    Logger::Info(
        fmt::format("PCK compaction triggered: {}, deadBytes={}, deadRatio={:.2f}, liveStored={}, "
                    "capacity={} \u2192 full "
                    "rewrite",
                    archivePath.string(), deadBytes, deadRatio, liveStored, capacity));
    return true;
}

bool PckDeltaWriter::HasRoomForAppend(const fs::path& archivePath,
                                      const std::vector<RepairedFileInfo>& upserts) {
    const auto pckLength = Platform::FileSize(archivePath);
    if (!pckLength) {
        return true;
    }
    // A single file may grow to the main file's limit; a split archive grows its .pkx until the
    // whole package reaches the 32-bit offset limit.
    const auto pkxLength = Platform::FileSize(Pck::PckPathUtils::GetPkxPath(archivePath));
    const std::int64_t room =
        pkxLength ? kPkxLimit - static_cast<std::int64_t>(*pkxLength)
                  : static_cast<std::int64_t>(Pck::OverflowLimit) - static_cast<std::int64_t>(*pckLength);
    // Removals are not credited: their bytes stay in the file until a rewrite.
    std::int64_t need = AppendMargin;
    for (const RepairedFileInfo& upsert : upserts) {
        const std::int64_t size = std::max<std::int64_t>(0, upsert.Size);
        need = size > std::numeric_limits<std::int64_t>::max() - need
                   ? std::numeric_limits<std::int64_t>::max()
                   : need + size;
    }
    return room >= need;
}

}  // namespace QuendaLauncher
