#pragma once
// The one component that changes live game archives, and that lists and checks them: it sits
// between the update engine (what an archive must contain) and the archive library (how to read
// and write one). Changes go through the journals of PckTransactionJournals; every write is
// bracketed by a start and a complete log line that say what was written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Pck/PckLocalSources.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

// One row of an archive's index: inner path with "/" separators and no leading "/", content size.
struct PckIndexEntry {
    std::string InnerPath;
    std::int64_t Size = 0;

    friend bool operator==(const PckIndexEntry&, const PckIndexEntry&) = default;
    std::string ToString() const;
};

// One inner file to write into a container: its content is loaded only when the writer needs it.
struct RepairedFileInfo {
    using Loader = std::function<Quenda::Data::Pck::Bytes(std::stop_token)>;

    std::string InnerPath;
    // Shared, so that copies of the record compare equal as long as they hold the same loader.
    std::shared_ptr<const Loader> LoadData;
    std::int64_t Size = 0;

    friend bool operator==(const RepairedFileInfo&, const RepairedFileInfo&) = default;
    std::string ToString() const;
};

// A container none of whose entries could be read (for example none decrypts): repairing single
// files cannot help, the container must be replaced as a whole.
class PckContainerUnreadableError : public IoError {
public:
    PckContainerUnreadableError(std::string archivePath, int failedReads, int attemptedReads,
                                std::string sample);
    std::string_view TypeName() const override { return "PckContainerUnreadableError"; }

    const std::string& ArchivePath() const { return archivePath_; }
    int FailedReads() const { return failedReads_; }
    int AttemptedReads() const { return attemptedReads_; }
    const std::string& Sample() const { return sample_; }

private:
    std::string archivePath_;
    int failedReads_;
    int attemptedReads_;
    std::string sample_;
};

// Called with (files done, expected file count, inner path) as a check advances.
using PckVerifyProgress = std::function<void(int done, int total, const std::string& innerPath)>;
// Saves the hash cache part-way through a long check.
using HashCacheCheckpoint = std::function<void(LocalHashCache& cache)>;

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
    virtual std::optional<Quenda::Data::Pck::Bytes> TryLoadInnerFileFromLocalSources(
        const std::filesystem::path& gameFolder, const std::filesystem::path& archivePath,
        std::string_view innerPath, std::int64_t expectedSize, std::string_view expectedSha256,
        std::stop_token token) = 0;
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

// The upserts of one write, keyed the way the archive library is asked for them: the keys go to
// the library as the inner paths to write, and each file's content is loaded only when the library
// writes that file. Every write path of a delta (rewrite and appends) builds one of these.
class PartialDeltaUpserts {
public:
    explicit PartialDeltaUpserts(const std::vector<RepairedFileInfo>& upserts);

    // Each key once, in the order of the upsert list.
    const std::vector<std::string>& Keys() const { return keys_; }
    // The upsert the library means by an inner path: the one with its key (a later upsert with
    // the same key replaces an earlier one), else the first whose key and the path's key are one
    // a "\"-separated tail of the other; none when there is neither.
    const RepairedFileInfo* Find(std::string_view innerPath) const;
    // The content of the inner path, or none when no upsert names it or it has no loader.
    std::optional<Quenda::Data::Pck::Bytes> Load(std::string_view innerPath, std::stop_token token) const;
    // A provider over this object, which must outlive the save that uses it.
    Quenda::Data::Pck::PckContentProvider DataProvider() const;

private:
    std::vector<std::string> keys_;
    std::unordered_map<std::string, RepairedFileInfo> byKey_;
};

// The three digests of a written archive.
struct WrittenArchiveHashes {
    std::string PckHash;
    std::string PkxHash;
    std::string ArchiveHash;

    friend bool operator==(const WrittenArchiveHashes&, const WrittenArchiveHashes&) = default;
};

class PckPatchService : public IPckPatchService {
public:
    // contentKeys gives the content key of an encrypted archive by its logical file name.
    explicit PckPatchService(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives,
                             Quenda::Data::Pck::PckContentKeyProvider contentKeys = {});

    void RecoverPendingTransaction(const std::filesystem::path& archivePath, std::stop_token token) override;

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

    std::optional<Quenda::Data::Pck::Bytes> TryLoadInnerFileFromLocalSources(
        const std::filesystem::path& gameFolder, const std::filesystem::path& archivePath,
        std::string_view innerPath, std::int64_t expectedSize, std::string_view expectedSha256,
        std::stop_token token) override;

    std::vector<FileHashInfo> VerifyPckFilesCore(const std::filesystem::path& archivePath,
                                                 const std::string& containerName,
                                                 const std::vector<FileHashInfo>& expected,
                                                 LocalHashCache* hashCache, const PckVerifyProgress& progress,
                                                 const HashCacheCheckpoint& checkpoint, bool reportExtras,
                                                 std::stop_token token);

    // ----- staged writes -----

    // Leaves an archive with no entries at the path, made as the container record says (version,
    // description, algorithm, encryption) or with the defaults when there is none.
    void CreateEmptyArchive(const std::filesystem::path& archivePath, const PckContainerEntry* container,
                            std::stop_token token);
    // Runs after RecoverPendingTransaction: fails with IoError, before anything is written, when
    // the archive's in-place journal still stands (its append could not be undone). Then settles
    // what a stopped save of the library left beside the live archive, which must not outlive it.
    void SettleInPlaceJournalBeforeReplacing(const std::filesystem::path& archivePath, std::stop_token token);
    // The last check before a written archive replaces a live one: it opens, lists at least one
    // entry and, when encrypted, its first entries decrypt. Damage fails with InvalidDataError.
    void ValidateWrittenArchive(const std::filesystem::path& archivePath, std::stop_token token);

    // ----- recovery -----

    // Undoes an append into the live files that was interrupted, from the in-place journal.
    // A journal that cannot be acted on is discarded; a revert that fails leaves the journal for
    // the next attempt (logged, not thrown).
    void RecoverInPlaceTransaction(const std::filesystem::path& archivePath, std::stop_token token);
    // Deletes this archive's working files (staged, backup, save temporaries) beside it that are
    // not in the keep set. A backup whose live file is missing is the only copy and stays.
    static void CleanupOrphanedTransactionFilesForArchive(const std::filesystem::path& archivePath,
                                                          const PathSetIgnoringCase& keep);
    // Brings the repair journals under the game folder (all depths) to the current file names.
    static void MigrateLegacyTransactionFiles(const std::filesystem::path& gameFolder);
    // A staged, backup or temporary file name of some transaction (letter case ignored).
    static bool IsTransactionWorkingFile(std::string_view fileName);
    // Whether the file name is one of the given archive's own working names.
    static bool BelongsToArchive(std::string_view fileName, const std::filesystem::path& archivePath);

    // ----- names and stamps -----

    // "\" becomes "/", leading "/" removed.
    static std::string NormalizeInnerPath(std::string_view path);
    // Whether a failure means damaged archive content: its innermost cause is a cryptographic
    // error, exactly an invalid-data error, or an input/output error.
    static bool IsArchiveDamage(const std::exception& failure);
    // "pck:" + container name with "/" separators, lower-cased, "|", normalised inner path,
    // lower-cased.
    static std::string HashCacheKey(std::string_view containerName, std::string_view innerPath);
    // Ties cached digests to the exact .pck and .pkx files (lengths and last-write times).
    static std::uint64_t ArchiveStamp(const std::filesystem::path& archivePath);
    // Ties a cached digest to the archive stamp and the entry's sizes.
    static std::uint64_t EntryStamp(std::uint64_t archiveStamp,
                                    const Quenda::Data::Pck::PckArchiveFileInfo& entry);

    // The file name under which an archive's content key is asked for: a staged or backup file
    // (".pck.new", ".pck.old") stands for the archive it replaces.
    static std::string GetLogicalArchiveName(const std::filesystem::path& path);

    // ----- write log -----

    // "PCK write start: launcherVersion=…, mode=…, path=…, isAesEncrypted=…, totalFiles=…,
    // upserts=…, removals=…" at level Info; absent values are written "unknown".
    static void LogPckWriteStart(const std::filesystem::path& archivePath, std::string_view mode,
                                 std::optional<bool> isAesEncrypted, std::optional<int> totalFiles,
                                 int upserts, int removals);
    // "PCK write complete: …" with what the written archive holds and its digests.
    static void LogPckWriteComplete(const std::filesystem::path& archivePath, std::string_view mode,
                                    std::stop_token token);
    // pckHash, pkxHash and archiveHash (SHA-256 of the .pck followed by the .pkx); pass a path
    // only for a file that exists.
    static WrittenArchiveHashes ComputeWrittenArchiveHashes(
        const std::optional<std::filesystem::path>& pckPath,
        const std::optional<std::filesystem::path>& pkxPath, std::stop_token token);

    // ----- partial delta core -----
    // The un-journalled rewrite of an archive with inner files added or replaced (upserts) and
    // inner paths removed. It writes no journal and no write-log lines: the journalled callers own
    // those and the clean-up after a failure.

    // "/" becomes "\", lower-cased, leading "\" removed: upserts, existing entries and
    // removals meet under this key, whatever separators and letter case they were written with.
    static std::string UpsertKey(std::string_view innerPath);
    // Rewrites the archive in place with the delta applied.
    void ApplyPartialDelta(const std::filesystem::path& archivePath,
                           const std::vector<RepairedFileInfo>& upserts,
                           const std::vector<std::string>& removals,
                           const Quenda::Data::Pck::PckSaveProgressSink& progress, std::stop_token token);
    // The stream rewrite: reads the archive and writes it with the delta applied, into
    // outputPath when one is given (the archive read is then left as it was), else in place.
    // Removals the archive does not hold are skipped; an upsert without content fails the save.
    void ApplyPartialDeltaCore(const std::filesystem::path& archivePath,
                               const std::vector<RepairedFileInfo>& upserts,
                               const std::vector<std::string>& removals,
                               const std::optional<std::filesystem::path>& outputPath,
                               const Quenda::Data::Pck::PckSaveProgressSink& progress, std::stop_token token);

    // ----- journalled partial delta -----
    // The write paths of ApplyPartialDeltaSafely, cheapest first. The two appends answer false
    // when they do not apply to the archive at hand, so that the next path is taken.

    // Dead space that makes an archive worth rewriting (at least this much, and half of its data
    // area or more); smaller archives are never rewritten for it.
    static constexpr std::int64_t CompactionSizeFloor = 64LL << 20;
    static constexpr double CompactionRatio = 0.5;
    // Kept free below the offset limits, so that an append that may start does not run into them.
    static constexpr std::int64_t AppendMargin = 32LL << 20;
    // Largest metadata region of a split archive that the in-place path copies aside.
    static constexpr std::int64_t MaxInPlaceMetadataBlock = 256LL << 20;

    // True when the archive carries so much dead space that it is rewritten instead of appended
    // to. A failure to look is logged and answers false; only cancellation is passed on.
    bool ShouldCompactBeforePartialDelta(const std::filesystem::path& archivePath, std::stop_token token);
    // True when appending the upserts keeps the reserve below the archive's offset limits.
    static bool HasRoomForAppend(const std::filesystem::path& archivePath,
                                 const std::vector<RepairedFileInfo>& upserts);
    // Appends the delta to the live files under the in-place journal. False, with the files as
    // they were, when the archive cannot take it. A failure reverts the append and is passed on;
    // when the revert itself fails, the journal and its backup stay for recovery.
    bool TryApplyPartialDeltaInPlace(const std::filesystem::path& archivePath,
                                     const std::vector<RepairedFileInfo>& upserts,
                                     const std::vector<std::string>& removals,
                                     const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                     std::stop_token token);
    // Copies the live pair to the journal's stage and appends the delta there. False when the
    // append does not apply; the stage then holds the plain copy, for a rewrite to replace.
    bool TryApplyPartialDeltaByStagedAppend(PckRepairTransactionJournal& journal,
                                            const std::vector<RepairedFileInfo>& upserts,
                                            const std::vector<std::string>& removals,
                                            const Quenda::Data::Pck::PckSaveProgressSink& progress,
                                            std::stop_token token);

    // ----- local sources of inner files -----
    // No failure of a local source fails the caller: it gives nothing (logged), and the caller
    // downloads instead. Only cancellation passes through.

    // A loose file's content when it has the expected size and SHA-256. A loose file is any file
    // in the game folder, so it is never taken without a hash to check it by.
    std::optional<Quenda::Data::Pck::Bytes> TryLoadExpectedLooseFile(const std::filesystem::path& filePath,
                                                                     std::int64_t expectedSize,
                                                                     std::string_view expectedSha256,
                                                                     std::stop_token token);
    // An inner file of one archive when it matches; an archive that fails is remembered with its
    // stamp and not opened again until it changes.
    std::optional<Quenda::Data::Pck::Bytes> TryLoadExpectedInnerFileFromArchive(
        const std::filesystem::path& archivePath, std::string_view innerPath, std::int64_t expectedSize,
        std::string_view expectedSha256, std::stop_token token);
    // The archive opened and indexed, once per stamp; null when the file does not exist or failed
    // before with the same stamp. Fails when the archive cannot be opened or listed.
    std::shared_ptr<LocalArchiveSource> GetLocalArchiveSource(const std::filesystem::path& archivePath,
                                                              std::stop_token token);
    // Forgets every cached source; each closes when its last reader lets it go.
    void DisposeLocalSources();
    // "<length>:<last-write ticks>" (100 ns units since 0001-01-01 UTC); none when missing.
    static std::optional<std::string> GetFileStamp(const std::filesystem::path& path);
    // Where an archive's inner files may lie, in the order they are tried: the stage (".new"),
    // the archive, the backup (".old"), then "<stem>.*.stage<ext>" and "<stem>.*.bak<ext>" files
    // beside it.
    static std::vector<std::filesystem::path> GetLocalArchiveCandidates(
        const std::filesystem::path& archivePath);
    // The size (unless negative) and the SHA-256 (unless blank) match, ignoring letter case.
    static bool MatchesExpected(std::span<const std::uint8_t> bytes, std::int64_t expectedSize,
                                std::string_view expectedSha256);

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
    // Opens an archive to change it. An encrypted archive whose key the archive service does not
    // know by its path gets the key of the archive it stands for, asked by logical name.
    Quenda::Data::Pck::PckMutableArchive OpenForChange(const std::filesystem::path& path,
                                                       std::stop_token token);
    // Deletes every entry of each removal that the archive holds; the others are skipped.
    void DeleteRemovals(Quenda::Data::Pck::PckMutableArchive& archive,
                        const std::vector<std::string>& removals, std::stop_token token);
    // Records the archive's present stamp as one that failed as a source.
    void RememberUnusable(const std::filesystem::path& archivePath);
    std::vector<FileHashInfo> Verify(const std::filesystem::path& archivePath,
                                     const std::string& containerName,
                                     const std::vector<FileHashInfo>& expected, LocalHashCache* hashCache,
                                     const PckVerifyProgress& progress, const HashCacheCheckpoint& checkpoint,
                                     bool reportExtras, const std::stop_token& token);

    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives_;
    Quenda::Data::Pck::PckContentKeyProvider contentKeys_;

    // Local sources by archive path, upper-cased so that any letter case meets; the sources are
    // shared with their readers.
    std::mutex sourcesMutex_;
    std::unordered_map<std::string, std::shared_ptr<LocalArchiveSource>> localSources_;
    // Archives that failed as sources, with their stamp at the time.
    std::unordered_map<std::string, std::string> unusableSources_;
    // Serialises opening sources, so that concurrent requests open an archive once.
    StoppableGate sourceGate_;
};

// Wraps a save's progress sink: forwards a change of phase and the final report at once, percent
// changes at most every 100 ms and file-name changes at most every 250 ms, and logs a throughput
// line every 30 s.
class ThrottledPckSaveProgress {
public:
    using Milliseconds = std::function<std::int64_t()>;

    // elapsed gives milliseconds since creation; by default a steady clock started now.
    ThrottledPckSaveProgress(Quenda::Data::Pck::PckSaveProgressSink inner,
                             const std::filesystem::path& archivePath, Milliseconds elapsed = {});

    void Report(const Quenda::Data::Pck::PckSaveProgress& value);
    // A sink that reports through this adapter, which must outlive it.
    Quenda::Data::Pck::PckSaveProgressSink Sink();

private:
    Quenda::Data::Pck::PckSaveProgressSink inner_;
    std::string archiveName_;
    Milliseconds elapsed_;
    std::mutex mutex_;
    std::string lastPhase_;
    std::optional<std::string> lastFile_;
    int lastPercent_ = -1;
    std::int64_t lastForward_ = 0;
    std::int64_t lastLog_ = 0;
};

}  // namespace QuendaLauncher
