#include "QuendaLauncher/Services/Pck/PckAppendPaths.h"

#include <fmt/format.h>

#include <optional>

#include "Quenda.Data.Pck/PckArchiveAppendSaveEngine.h"
#include "Quenda.Data.Pck/PckFormat.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Services/Pck/ThrottledPckSaveProgress.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace PckSupport;
using Journals = PckTransactionJournals;

namespace {

std::string Counts(std::size_t upserts, std::size_t removals) {
    return fmt::format("{} upserts, {} removals", upserts, removals);
}

// The append save over an opened archive, with the delta's keys and content and the progress
// sink throttled under the given archive name.
Pck::PckAppendResult AppendDelta(Pck::PckArchiveService& archives, Pck::PckMutableArchive& archive,
                                 const PartialDeltaUpserts& keyed, const Pck::PckSaveProgressSink& progress,
                                 const fs::path& progressName, const IClock& clock,
                                 const std::stop_token& token) {
    std::optional<ThrottledPckSaveProgress> throttled;
    if (progress) {
        throttled.emplace(progress, progressName, clock);
    }
    return archives.TryAppendStreamSaveArchiveEntries(
        archive, keyed.Keys(), keyed.EntryProvider(), std::nullopt,
        throttled ? throttled->Sink() : Pck::PckSaveProgressSink{}, token);
}

}  // namespace

PckAppendPaths::PckAppendPaths(std::shared_ptr<Pck::PckArchiveService> archives, PckPartialDelta& delta,
                               const IClock& clock)
    : archives_(std::move(archives)), delta_(delta), clock_(clock) {}

bool PckAppendPaths::TryApplyPartialDeltaInPlace(const PckWorkingPaths& paths,
                                                 const std::vector<RepairedFileInfo>& upserts,
                                                 const std::vector<std::string>& removals,
                                                 const Pck::PckSaveProgressSink& progress,
                                                 std::stop_token token,
                                                 std::optional<Pck::PckMutableArchive> read) {
    ThrowIfStopRequested(token);
    const fs::path& archivePath = paths.Archive;  // as the caller named it, in the log lines
    const auto lengthBeforeOpening = Platform::FileSize(archivePath);
    if (!lengthBeforeOpening || *lengthBeforeOpening < Pck::HeadSize) {
        return false;
    }
    const fs::path& live = paths.LivePck;
    const fs::path& pkx = paths.LivePkx;
    const fs::path& journalPath = paths.InPlaceJournal;
    const fs::path& backupPath = paths.InPlaceBackup;

    return WithLauncherCancellation(token, [&] {
        bool began = false;      // this call's journal (and backup) may be on disk
        bool completed = false;  // the append is whole; nothing is reverted any more
        bool keepJournal = false;
        Pck::PckAppendResult appended;
        std::exception_ptr failure;
        {
            OpenedArchive opened{read ? delta_.ForChange(std::move(*read), archivePath)
                                      : delta_.OpenForChange(archivePath, token)};
            // Measured once the archive is open: opening settles what a stopped save of the
            // library left, so these are the files the append extends.
            const auto pckLength = LengthOf(live);
            const bool split = Exists(pkx);
            const std::int64_t pkxLength = split ? LengthOf(pkx) : 0;
            const std::vector<std::uint8_t> header = Journals::ReadSafeHeader(live);
            std::uint32_t metadataOffset = 0;
            std::optional<fs::path> metadataBackup;  // set once the copy is whole
            try {
                const std::uint32_t entryTable = opened.Archive.Info.EntryTableOffset;
                if (split && entryTable < Pck::OverflowLimit) {
                    // The index lies in the .pck and the append overwrites it in place: the
                    // region from the entry table to the end is copied aside first.
                    if (entryTable < Pck::HeadSize || entryTable >= pckLength) {
                        return false;
                    }
                    const std::int64_t block = pckLength - entryTable;
                    if (block > MaxInPlaceMetadataBlock) {
                        Logger::Warning(fmt::format(
                            "PCK in-place append declined (metadata block too large): {}, block={} bytes",
                            archivePath.string(), block));
                        return false;
                    }
                    metadataOffset = entryTable;
                    began = true;
                    Journals::BackupMetadataRegion(live, metadataOffset, pckLength, backupPath);
                    metadataBackup = backupPath;
                } else {
                    began = true;
                    // A backup left by an earlier run is no part of this journal; recovery would
                    // otherwise write it back over the archive.
                    Platform::RemoveFile(backupPath);
                }
                Journals::WriteInPlaceJournal(journalPath, live, pckLength, header, split,
                                              split ? pkx : fs::path(), pkxLength, metadataOffset,
                                              metadataBackup);

                const PartialDeltaUpserts keyed(upserts);
                delta_.DeleteRemovals(opened.Archive, removals, token);
                appended =
                    AppendDelta(*archives_, opened.Archive, keyed, progress, archivePath, clock_, token);
                if (appended) {
                    completed = true;
                    Logger::Info(fmt::format("PCK in-place append complete: {} (split={})",
                                             archivePath.string(), split ? "True" : "False"));
                } else {
                    // A declined append wrote nothing.
                    Logger::Info(fmt::format(
                        "PCK in-place append unavailable, falling back to staged path: {} (reason: {})",
                        archivePath.string(), appended.DeclineReason));
                }
            } catch (...) {
                failure = std::current_exception();
                if (began && !completed) {
                    try {
                        Journals::RevertInPlaceAppend(live, header, pckLength, split, pkx, pkxLength,
                                                      metadataOffset, metadataBackup);
                    } catch (const std::exception& revert) {
                        // The journal and the backup (for a split archive, the only copy of the
                        // old index) are what recovery needs to finish the revert later.
                        keepJournal = true;
                        Logger::Error(fmt::format(
                            "PCK in-place append could not be reverted, keeping journal+backup for recovery: "
                            "{} ({})",
                            archivePath.string(), revert.what()));
                    }
                }
            }
        }  // the archive is closed before its journal goes

        if (began && !keepJournal) {
            // The journal goes first: a backup without its journal is never acted on, while a
            // journal without its backup would restore the head but not the old index.
            try {
                Platform::RemoveFile(journalPath);
            } catch (const std::exception& cleanup) {
                if (!failure) {
                    // A journal left behind would revert the finished append at the next start:
                    // the change is not done until it is gone.
                    throw;
                }
                Logger::Warning(
                    fmt::format("PCK in-place journal could not be removed after a revert: {} ({})",
                                journalPath.string(), cleanup.what()));
            }
            try {
                Platform::RemoveFile(backupPath);
            } catch (const std::exception& cleanup) {
                Logger::Warning(fmt::format("PCK in-place backup could not be removed: {} ({})",
                                            backupPath.string(), cleanup.what()));
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        return appended.Appended;
    });
}

bool PckAppendPaths::TryApplyPartialDeltaByStagedAppend(PckRepairTransactionJournal& journal,
                                                        const std::vector<RepairedFileInfo>& upserts,
                                                        const std::vector<std::string>& removals,
                                                        const Pck::PckSaveProgressSink& progress,
                                                        std::stop_token token) {
    ThrowIfStopRequested(token);
    Journals::CopyLiveArchiveToStage(journal, progress, token);
    const fs::path live = PathOf(journal.livePckPath);
    Logger::Info(fmt::format("PCK save path: .new append attempt for {} ({})", live.string(),
                             Counts(upserts.size(), removals.size())));
    return WithLauncherCancellation(token, [&] {
        OpenedArchive opened{delta_.OpenForChange(PathOf(journal.stagedPckPath), token)};
        const PartialDeltaUpserts keyed(upserts);
        delta_.DeleteRemovals(opened.Archive, removals, token);
        // The throughput lines name the live archive, which is what the player's update is about.
        const auto appended = AppendDelta(*archives_, opened.Archive, keyed, progress, live, clock_, token);
        if (appended) {
            Logger::Info("PCK .new append complete: " + live.string());
            return true;
        }
        Logger::Info(
            fmt::format("PCK .new append unavailable, falling back to .new stream rewrite: {} (reason: {})",
                        live.string(), appended.DeclineReason));
        return false;
    });
}

}  // namespace QuendaLauncher
