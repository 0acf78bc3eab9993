/*
 * Restores whole PCK containers from the complete files of an install snapshot, so that a damaged
 * container need not be rebuilt piece by piece. TryApplyInstallArchiveBaselines picks the
 * containers that are wrong as a whole, and TryInstallArchiveBaseline then brings each file of
 * such a container into place, either by accepting the copy on disk or by downloading it. A
 * download goes to a temporary beside the final file and is moved over it only after its size and
 * hash match, and a side file written before the first byte lets a later run or another mirror
 * continue it. Restored containers are checked again, and their new findings replace the old ones.
 * CleanupUnusedInstallArchiveTemps works from a mismatch list too and removes what no listed
 * container still needs.
 */
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Update/Common/FailureRecorder.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/Entries/EngineFileWrites.h"
#include "QuendaLauncher/Services/Update/IHashService.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

constexpr std::string_view TempSuffix = ".install.tmp";
// Appended to the temporary's name, not to the archive's: "a.pck" gives "a.pck.install.tmp" and
// then "a.pck.install.tmp.meta". CleanupUnusedInstallArchiveTemps relies on that nesting to get
// back from a side file to its archive.
constexpr std::string_view MetaSuffix = ".meta";
// A resumable download and the side files that may outlive it.
constexpr std::array<std::string_view, 3> TempFileSuffixes = {".install.tmp", ".install.tmp.meta",
                                                              ".install.tmp.validator"};
// The side file is four short lines; anything larger is not ours.
constexpr std::uintmax_t MaxMetaBytes = 64 * 1024;

// Appends to the whole file name and keeps the extension, so the temporaries of "game.pck" and
// "game.pkx" in one folder stay distinct.
fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += std::string(suffix);
    return result;
}

// Container paths pass through here before they are used as keys or compared, because the lookups
// ignore case but do not treat a backslash and a slash as equal.
std::string Slashed(std::string_view text) {
    return PckRepairPlans::ToForwardSlashes(text);
}

std::string EntryPath(const InstallArchiveEntry& entry) {
    return std::string(Json::Text(entry.path));
}

// Swallows the failure so that a file that cannot be removed neither hides the error being handled
// by the caller nor stops the removal of the files that follow.
void RemoveQuietly(const fs::path& path) {
    try {
        Platform::RemoveFile(path);
    } catch (const std::exception&) {
    }
}

// A reader of DownloadProgress that reports the archive's share of the whole step.
class ArchiveProgressAdapter final : public IProgress<DownloadProgress> {
public:
    // Starting both counters at the resume offset makes a continued download show its full
    // position while the bytes already on disk are not counted as traffic. The adapter keeps
    // references to the sink and the splitter, so both must outlive it.
    ArchiveProgressAdapter(IProgress<DualProgress>& sink, const InstallBaselineProgress& splitter,
                           SessionStats* stats, std::string path, std::int64_t resumeOffset)
        : sink_(sink),
          splitter_(splitter),
          stats_(stats),
          path_(std::move(path)),
          last_(std::max<std::int64_t>(0, resumeOffset)),
          total_(last_) {}

    // Turns the absolute position of one file into a difference. After a resume at 300, a report
    // of 500 adds 200 to the traffic and puts the total at 500.
    void Report(const DownloadProgress& value) override {
        const std::int64_t received = std::max<std::int64_t>(0, value.BytesDownloaded);
        // A position that moves backwards means the transfer began again. With 500 reached, a
        // report of 100 resets both counters, so the total becomes 100 and another 100 bytes of
        // traffic are counted, since they really were fetched twice.
        if (received < last_) {
            total_ = 0;
            last_ = 0;
        }
        const std::int64_t delta = received - last_;
        last_ = received;
        if (delta > 0) {
            total_ += delta;
            if (stats_ != nullptr) {
                stats_->AddCdnBytes(delta);
            }
        }
        DualProgress report;
        report.Phase = DualProgress::PhaseDownloading;
        // A total below 1 means the length is not known, so the file percentage stays at 0 and the
        // bar is marked indeterminate.
        report.IsIndeterminate = value.TotalBytes < 1;
        report.OverallPercent = splitter_.GetPercent(total_);
        report.FilePercent = value.TotalBytes >= 1 ? value.Percent() : 0;
        report.Message = "Installing base archive: " + path_;
        report.SpeedText = UpdateProgressTexts::FormatSpeed(value.BytesPerSecond);
        report.BytesPerSecond = value.BytesPerSecond;
        report.DownloadingFromServer = true;
        report.TransferredBytes = splitter_.GetTransferred(total_);
        report.TotalBytes = splitter_.StepBytes() + splitter_.RegularBytes();
        report.RemainingBytes = splitter_.GetRemaining(total_);
        sink_.Report(report);
    }

private:
    IProgress<DualProgress>& sink_;
    const InstallBaselineProgress& splitter_;
    SessionStats* stats_;
    std::string path_;
    // Must stay declared before total_, because members are initialised in declaration order and
    // total_ takes its first value from this one.
    std::int64_t last_;
    std::int64_t total_;
};

// An error that is not an HTTP error gives no value, which compares unequal to any status, so
// callers can test for one code directly.
std::optional<int> HttpStatusOf(const std::exception& error) {
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        return http->Status();
    }
    return std::nullopt;
}

}  // namespace

// The context holds plain references to the engine's services, which must outlive this object.
// Downloads, Hashes, ClientFolder and RemovePayloadCache are used without a null check and have to
// be set; only Stats may be null.
InstallArchives::InstallArchives(InstallArchivesContext context) : context_(std::move(context)) {}

bool InstallArchives::IsContainerBaseline(const InstallArchiveEntry& entry) {
    return !IsBlank(Json::Text(entry.containerPath)) && !IsBlank(Json::Text(entry.path)) &&
           !IsBlank(Json::Text(entry.sourcePath));
}

// Entries that lack one of the three paths are left out, so the later steps can rely on each
// grouped entry having a target and a source.
InstallBaselineGroups InstallArchives::GroupBaselines(const InstallSnapshot& snapshot) {
    InstallBaselineGroups groups;
    for (const InstallArchiveEntry& entry : Json::Items(snapshot.archives)) {
        if (IsContainerBaseline(entry)) {
            groups[Slashed(Json::Text(entry.containerPath))].push_back(entry);
        }
    }
    return groups;
}

// Must count the same groups that TryInstallArchiveBaseline accepts, or the progress step would
// wait for bytes that never come. A group with a ".pck" of 100 and a ".pkx" of 400 adds 500, while
// a group with only a ".pkx" adds nothing. Candidates without a group are skipped, and a negative
// size counts as 0.
std::int64_t InstallArchives::GetInstallArchiveBaselineBytes(
    const std::set<std::string, IgnoringCaseLess>& candidates, const InstallBaselineGroups& groups) {
    std::int64_t bytes = 0;
    for (const std::string& container : candidates) {
        const auto group = groups.find(container);
        if (group == groups.end() ||
            std::none_of(group->second.begin(), group->second.end(), [](const InstallArchiveEntry& e) {
                return EndsWithIgnoringAsciiCase(EntryPath(e), ".pck");
            })) {
            continue;
        }
        for (const InstallArchiveEntry& entry : group->second) {
            bytes += std::max<std::int64_t>(0, entry.size);
        }
    }
    return bytes;
}

// Compared as a whole with the side file on disk, so a change to this format makes the temporaries
// of earlier runs look stale and they are downloaded again. No mirror is named in it, which is
// what allows one mirror to continue the bytes of another.
std::string InstallArchives::GetInstallArchiveMetaText(const InstallArchiveEntry& entry) {
    return fmt::format("{}\n{}\n{}\n{}", Json::Text(entry.path), Json::Text(entry.sourcePath), entry.size,
                       Json::Text(entry.hash));
}

bool InstallArchives::IsInstallArchiveTempMetaCurrent(const fs::path& metaPath,
                                                      const InstallArchiveEntry& entry) {
    try {
        // A missing side file is an ordinary case and gives false without a log line; only a
        // failed read reaches the handler below.
        if (!Platform::FileSize(metaPath)) {
            return false;
        }
        return Platform::ReadFile(metaPath, MaxMetaBytes) == GetInstallArchiveMetaText(entry);
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Install archive temp metadata is unreadable: ") + failure.what());
        return false;
    }
}

void InstallArchives::DeleteInstallArchiveTemp(const fs::path& tempPath, const fs::path& metaPath) {
    RemoveQuietly(tempPath);
    RemoveQuietly(metaPath);
    RemoveQuietly(DownloadService::GetValidatorPath(tempPath));
}

// Called after a failed transfer. For an archive of 1000 bytes, a temporary of 400 or of exactly
// 1000 is kept when its side file matches, and one of 1200 is deleted. A full-length one may stay
// because its hash is checked before it is promoted. If the state cannot be read, control falls
// through to the deletion.
void InstallArchives::DeleteInstallArchiveTempIfInvalid(const InstallArchiveEntry& entry,
                                                        const fs::path& tempPath, const fs::path& metaPath) {
    try {
        const auto length = Platform::FileSize(tempPath);
        if (IsInstallArchiveTempMetaCurrent(metaPath, entry) && length &&
            static_cast<std::int64_t>(*length) <= entry.size) {
            return;
        }
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Install archive temp state is unreadable: ") + failure.what());
    }
    DeleteInstallArchiveTemp(tempPath, metaPath);
}

void InstallArchives::ValidateInstallArchiveFile(const fs::path& file, const InstallArchiveEntry& entry,
                                                 std::stop_token token) const {
    const auto length = Platform::FileSize(file);
    // A missing file gets the length -1, so for an archive of 0 or more bytes it is reported as a
    // size mismatch rather than needing a case of its own.
    const std::int64_t actual = length ? static_cast<std::int64_t>(*length) : -1;
    if (actual != entry.size) {
        throw DamagedDataError(fmt::format("Install archive size mismatch for {}: expected {}, got {}",
                                           EntryPath(entry), entry.size, actual));
    }
    const std::string hash = context_.Hashes->ComputeFileHash(file, token);
    if (!EqualsIgnoringAsciiCase(hash, Json::Text(entry.hash))) {
        throw DamagedDataError(fmt::format("Install archive hash mismatch for {}: expected {}, got {}",
                                           EntryPath(entry), Json::Text(entry.hash), hash));
    }
}

// Returns how many bytes can be kept, and leaves a matching side file behind in each case. For an
// archive of 1000 bytes, a matching temporary of 400 gives 400 and one of 1000 gives 1000, which
// tells the caller to try promotion instead of a transfer. One of 1200, or one with another
// archive's side file, is deleted and gives 0.
std::int64_t InstallArchives::PrepareInstallArchiveTemp(const InstallArchiveEntry& entry,
                                                        const fs::path& tempPath, const fs::path& metaPath,
                                                        std::stop_token token) const {
    const auto length = Platform::FileSize(tempPath);
    if (!length) {
        // Written before any byte arrives, so a transfer that breaks off leaves a temporary that
        // can be recognised. It also replaces a side file left over from another archive.
        EngineFileWrites::WriteInstallArchiveTempMeta(metaPath, entry, token);
        return 0;
    }
    const auto bytes = static_cast<std::int64_t>(*length);
    if (!IsInstallArchiveTempMetaCurrent(metaPath, entry)) {
        Logger::Info("Discarding stale install archive download: " + EntryPath(entry));
    } else if (bytes > entry.size) {
        Logger::Warning(fmt::format("Discarding oversized install archive download for {}: {} > {}",
                                    EntryPath(entry), bytes, entry.size));
    } else {
        if (bytes > 0 && bytes < entry.size) {
            Logger::Info("Resuming install archive download for " + EntryPath(entry) + " from " +
                         ByteSizeFormatter::Format(bytes));
        }
        return bytes;
    }
    DeleteInstallArchiveTemp(tempPath, metaPath);
    EngineFileWrites::WriteInstallArchiveTempMeta(metaPath, entry, token);
    return 0;
}

// False has two meanings for the files: an incomplete temporary is left as it is, while a
// full-length one that fails validation is deleted with its side files. Only damaged data is
// turned into false; a read error or a stop during hashing goes on to the caller.
bool InstallArchives::TryPromoteCompleteInstallArchiveTemp(const InstallArchiveEntry& entry,
                                                           const fs::path& tempPath, const fs::path& metaPath,
                                                           const fs::path& finalPath,
                                                           std::stop_token token) const {
    const auto length = Platform::FileSize(tempPath);
    if (!length || static_cast<std::int64_t>(*length) != entry.size) {
        return false;
    }
    try {
        ValidateInstallArchiveFile(tempPath, entry, token);
    } catch (const DamagedDataError& failure) {
        Logger::Warning(fmt::format("Discarding corrupt completed install archive download for {}: {}",
                                    EntryPath(entry), failure.what()));
        DeleteInstallArchiveTemp(tempPath, metaPath);
        return false;
    }
    // A read-only file in place could make the replacement fail.
    if (Platform::FileSize(finalPath)) {
        Platform::MakeWritable(finalPath);
    }
    Platform::ReplaceFile(tempPath, finalPath);
    // A download stopped right after its last block still has its validator.
    DeleteInstallArchiveTemp(tempPath, metaPath);
    Logger::Info("Installed already downloaded install archive: " + EntryPath(entry));
    return true;
}

// Hashes the whole file when its length fits, so it costs a full read but saves the download. A
// file that does not match is left in place, and the later download replaces it only once valid
// bytes are ready.
bool InstallArchives::TryUseExistingInstallArchive(const InstallArchiveEntry& entry,
                                                   const fs::path& finalPath, std::stop_token token) const {
    if (!Platform::FileSize(finalPath)) {
        return false;
    }
    try {
        ValidateInstallArchiveFile(finalPath, entry, token);
    } catch (const DamagedDataError& failure) {
        Logger::Warning("Existing install archive is not current for " + EntryPath(entry) + ": " +
                        failure.what());
        return false;
    }
    const fs::path temp = WithSuffix(finalPath, TempSuffix);
    DeleteInstallArchiveTemp(temp, WithSuffix(temp, MetaSuffix));
    Logger::Info("Install archive already present: " + EntryPath(entry));
    return true;
}

// Goes through the mirrors in the order the sources give and returns at the first archive that is
// in place. The temporary is shared between attempts: if the first mirror breaks off after 400 of
// 1000 bytes, the second is asked for the rest from 400. Damaged data is dropped instead, so the
// next mirror starts from 0. A requested stop leaves at once and is not recorded as a mirror
// failure.
void InstallArchives::DownloadInstallArchiveToFinalPath(const InstallArchiveEntry& entry,
                                                        const fs::path& finalPath,
                                                        IProgress<DualProgress>* progress,
                                                        InstallBaselineProgress& splitter,
                                                        std::stop_token token) {
    context_.Failures.SetLastError(std::nullopt);
    const std::string src = CleanObjectPath(Json::Text(entry.sourcePath));
    // Only spreads archives over the mirrors, so any hash of the path that ignores case will do.
    const auto seed = static_cast<std::uint32_t>(std::hash<std::string>{}(ToLowerAscii(EntryPath(entry))));
    UpdateSources& sources = context_.Sources;
    const std::vector<std::string> candidates = sources.GetInstallArchiveCandidates(src, seed);
    if (candidates.empty()) {
        throw InvalidOperationError("No game update sources are configured.");
    }
    Platform::CreateDirectories(finalPath.parent_path());
    context_.Failures.SetLastError(std::nullopt);

    const fs::path temp = WithSuffix(finalPath, TempSuffix);
    const fs::path meta = WithSuffix(temp, MetaSuffix);
    std::exception_ptr lastError;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ThrowIfStopRequested(token);
        const std::string& source = candidates[i];
        std::string base = source;
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        // Joins with exactly one slash, so "mirror//" and "/a/b.pck" give "mirror/a/b.pck". When
        // the path is empty or only slashes, the search returns npos, and the min turns that into
        // the length so that substr yields an empty string instead of throwing.
        const std::string url = base + "/" + src.substr(std::min(src.find_first_not_of('/'), src.size()));
        // Success is recorded only after the archive has been validated and moved, because the
        // call before it throws otherwise. Only the bytes asked for from this mirror are credited:
        // with 1000 bytes and an offset of 400, that is 600.
        const auto transfer = [&](std::int64_t offset) {
            const auto started = context_.Clock.SteadyNow();
            DownloadInstallArchiveFromSource(entry, url, temp, meta, finalPath, progress, splitter, offset,
                                             offset > 0, token);
            sources.RecordTransferSuccess(source, entry.size - offset, context_.Clock.SteadyNow() - started);
            if (i > 0) {
                Logger::Info("Install archive download recovered via mirror " + source + ": " +
                             EntryPath(entry));
            }
        };
        // Must be called from inside a catch handler, since std::current_exception gives a null
        // pointer elsewhere. Unlike the handler for damaged data, it keeps a temporary that can
        // still be resumed.
        const auto otherFailure = [&](const std::exception& error) {
            lastError = std::current_exception();
            DeleteInstallArchiveTempIfInvalid(entry, temp, meta);
            sources.RecordFailure(source, error);
            Logger::Warning(fmt::format("Install archive mirror failed for {}: {} ({})", EntryPath(entry),
                                        source, error.what()));
        };
        try {
            // Asked again for each mirror, because the previous attempt may have lengthened the
            // temporary or deleted it.
            std::int64_t offset = PrepareInstallArchiveTemp(entry, temp, meta, token);
            // All the bytes may already be here, for example when an earlier run stopped between
            // the last block and the move. Promotion then needs no request to the mirror.
            if (offset == entry.size) {
                if (TryPromoteCompleteInstallArchiveTemp(entry, temp, meta, finalPath, token)) {
                    return;
                }
                offset = 0;
                // The corrupt temporary went with its side file; a fresh one ties the new bytes.
                EngineFileWrites::WriteInstallArchiveTempMeta(meta, entry, token);
            }
            transfer(offset);
            return;
        } catch (const DamagedDataError& error) {
            // This handler has to come before the general one, because handlers are tried in order
            // and the general one would keep a temporary of the right length.
            if (token.stop_requested()) {
                throw;
            }
            lastError = std::current_exception();
            DeleteInstallArchiveTemp(temp, meta);
            sources.RecordFailure(source, error);
            Logger::Warning(fmt::format("Install archive validation failed for {}: {} ({})", EntryPath(entry),
                                        source, error.what()));
        } catch (const std::exception& error) {
            if (token.stop_requested()) {
                throw;
            }
            // HTTP status 416 says that the requested range cannot be served, which can happen
            // when the temporary does not fit what the mirror holds.
            if (HttpStatusOf(error) != 416) {
                otherFailure(error);
                continue;
            }
            // The mirror only refused the range: it is asked again from the start, with no
            // failure counted against it.
            lastError = std::current_exception();
            DeleteInstallArchiveTemp(temp, meta);
            Logger::Warning(
                fmt::format("Install archive resume rejected for {}: {} ({}); retrying from start",
                            EntryPath(entry), source, error.what()));
            try {
                // The deletion above took the side file too, and without a new one the fresh bytes
                // could not be resumed if this attempt broke off.
                EngineFileWrites::WriteInstallArchiveTempMeta(meta, entry, token);
                transfer(0);
                return;
            } catch (const std::exception& retryError) {
                if (token.stop_requested()) {
                    throw;
                }
                // The retry happens once: a second 416 or damaged data ends here as an ordinary
                // failure, and the loop goes on to the next mirror. A damaged temporary of full
                // length can survive this call; the next promotion attempt hashes it and deletes
                // it.
                otherFailure(retryError);
            }
        }
    }
    // The caller gets the error of the last attempt with its own type, and the earlier ones are
    // found only in the log.
    if (lastError) {
        std::rethrow_exception(lastError);
    }
    throw IoError("Failed to download install archive: " + EntryPath(entry));
}

// Leaves either a valid archive at finalPath or an exception, with the previous final file
// untouched until validation has passed. It does not clean up after a failure, because the caller
// decides by the kind of error whether the temporary is worth keeping.
void InstallArchives::DownloadInstallArchiveFromSource(
    const InstallArchiveEntry& entry, const std::string& url, const fs::path& tempPath,
    const fs::path& metaPath, const fs::path& finalPath, IProgress<DualProgress>* progress,
    InstallBaselineProgress& splitter, std::int64_t resumeOffset, bool resume, std::stop_token token) {
    std::optional<ArchiveProgressAdapter> adapter;
    if (progress != nullptr) {
        adapter.emplace(*progress, splitter, context_.Stats, EntryPath(entry), resumeOffset);
    }
    IProgress<DownloadProgress>* sink = adapter ? &*adapter : nullptr;
    IDownloadService& downloads = *context_.Downloads;
    // Segments are used only for a large archive fetched from the start. At the threshold of
    // 134217728 bytes (128 MiB), a 200 MiB archive from 0 is tried in 8 parts, while a 100 MiB
    // one, or a 200 MiB one resumed at 50 MiB, is fetched in one stream. If the parallel attempt
    // returns false, the single stream takes over.
    const bool segmented =
        !resume && entry.size >= SegmentedThreshold &&
        downloads.TryDownloadFileInParallel(url, tempPath, entry.size, SegmentCount, sink, token);
    if (!segmented) {
        downloads.DownloadFile(url, tempPath, sink, token, resume);
    }
    ValidateInstallArchiveFile(tempPath, entry, token);
    if (Platform::FileSize(finalPath)) {
        Platform::MakeWritable(finalPath);
    }
    Platform::ReplaceFile(tempPath, finalPath);
    // Removed only after the move: if the move throws, the complete temporary still has its side
    // file and the next attempt can promote it without downloading again.
    RemoveQuietly(metaPath);
}

// Takes the group by value because it is sorted here. An exception from one archive leaves those
// already placed where they are, and the caller does not count the container as restored.
bool InstallArchives::TryInstallArchiveBaseline(const PckContainerEntry& container,
                                                std::vector<InstallArchiveEntry> group,
                                                const InstallSnapshot& snapshot,
                                                IProgress<DualProgress>* progress,
                                                InstallBaselineProgress& splitter, std::stop_token token) {
    const auto isPck = [](const InstallArchiveEntry& e) {
        return EndsWithIgnoringAsciiCase(EntryPath(e), ".pck");
    };
    const auto isPkx = [](const InstallArchiveEntry& e) {
        return EndsWithIgnoringAsciiCase(EntryPath(e), ".pkx");
    };
    if (std::none_of(group.begin(), group.end(), isPck)) {
        return false;
    }
    // Puts ".pkx" files after all others and orders each part by path without regard to case, so
    // "b.pkx", "a.pkx", "c.pck" become "c.pck", "a.pkx", "b.pkx".
    std::stable_sort(group.begin(), group.end(),
                     [&](const InstallArchiveEntry& a, const InstallArchiveEntry& b) {
                         if (isPkx(a) != isPkx(b)) {
                             return !isPkx(a);
                         }
                         return IgnoringCaseLess{}(EntryPath(a), EntryPath(b));
                     });
    Logger::Info(fmt::format("Installing PCK baseline from install snapshot {}: {} ({} archive file(s))",
                             Json::Text(snapshot.installId), container.Path(), group.size()));
    const fs::path root = context_.ClientFolder();
    for (const InstallArchiveEntry& entry : group) {
        ThrowIfStopRequested(token);
        const fs::path target = ClientPathOf(root, EntryPath(entry));
        if (!TryUseExistingInstallArchive(entry, target, token)) {
            DownloadInstallArchiveToFinalPath(entry, target, progress, splitter, token);
        }
        // Called for reused archives as well as downloaded ones, since the size of the step was
        // computed from both.
        splitter.CompleteArchive(entry);
    }
    // When the snapshot has no ".pkx" for this container, one lying beside it belongs to the
    // replaced content and must not stay paired with the new ".pck". For "data/game.pck" the file
    // removed is "data/game.pkx". This runs after all archives are in place, so a failed download
    // does not cost the old file.
    if (std::none_of(group.begin(), group.end(), isPkx)) {
        std::string pkx(container.Path());
        if (EndsWithIgnoringAsciiCase(pkx, ".pck")) {
            pkx.replace(pkx.size() - 4, 4, ".pkx");
            const fs::path sibling = ClientPathOf(root, pkx);
            if (Platform::FileSize(sibling)) {
                Platform::MakeWritable(sibling);
                Platform::RemoveFile(sibling);
            }
        }
    }
    return true;
}

// Mismatches outside the scopes keep their order and the findings follow. With mismatches A and B,
// scope A and finding C, the result is B, C; without findings, A is simply gone.
std::vector<FileHashInfo> InstallArchives::ReplaceScopes(
    const std::vector<FileHashInfo>& mismatches, const std::set<std::string, IgnoringCaseLess>& scopes,
    std::vector<FileHashInfo> findings) {
    std::vector<FileHashInfo> result;
    for (const FileHashInfo& mismatch : mismatches) {
        if (!scopes.contains(VerificationTexts::GetVerificationScopePath(mismatch))) {
            result.push_back(mismatch);
        }
    }
    result.insert(result.end(), std::make_move_iterator(findings.begin()),
                  std::make_move_iterator(findings.end()));
    return result;
}

std::vector<FileHashInfo> InstallArchives::TryApplyInstallArchiveBaselines(
    const ChunkManifest& manifest, const std::vector<FileHashInfo>& mismatches,
    const PckContainerMap& containers, IProgress<DualProgress>* progress, InstallBaselineProgress& splitter,
    std::stop_token token) {
    std::set<std::string, IgnoringCaseLess> candidates;
    for (const FileHashInfo& mismatch : mismatches) {
        const std::string path = Slashed(mismatch.Path);
        // A mismatch that names a container concerns something inside it and does not call for a
        // whole restore. Only one without a container path, whose own path is a known container,
        // qualifies.
        if (!mismatch.ContainerPath && containers.contains(path)) {
            candidates.insert(path);
        }
    }
    // Returning here avoids asking for the snapshot when no container is wrong as a whole.
    if (candidates.empty()) {
        return mismatches;
    }
    const std::optional<InstallSnapshot> snapshot = context_.Metadata.GetInstallSnapshot(token);
    if (!snapshot || Json::Items(snapshot->archives).empty()) {
        return mismatches;
    }
    const InstallBaselineGroups groups = GroupBaselines(*snapshot);
    // Has to come before the first restore, because the progress reports of the downloads read the
    // size of the step from the splitter.
    splitter.BeginStep(GetInstallArchiveBaselineBytes(candidates, groups));
    std::set<std::string, IgnoringCaseLess> restored;
    for (const std::string& path : candidates) {
        ThrowIfStopRequested(token);
        const auto container = containers.find(path);
        const auto group = groups.find(path);
        if (container == containers.end() || group == groups.end()) {
            continue;
        }
        // A failure is confined to its container: the others are still tried, and its mismatches
        // stay in the returned list. Only a requested stop ends the loop.
        try {
            if (TryInstallArchiveBaseline(container->second, group->second, *snapshot, progress, splitter,
                                          token)) {
                restored.insert(Slashed(container->second.Path()));
            }
        } catch (const std::exception& failure) {
            if (token.stop_requested()) {
                throw;
            }
            Logger::Warning("Install snapshot could not restore " + path + ": " + failure.what());
        }
    }
    if (restored.empty()) {
        return mismatches;
    }
    Logger::Info(
        fmt::format("Install snapshot restored {} PCK container(s); rechecking against current manifest.",
                    restored.size()));
    ManifestVerifyOptions options;
    // Limits the new check to the restored containers. They match the snapshot now, but the
    // manifest may ask for something else, so their old mismatches are replaced by what this check
    // finds.
    options.Scope = std::set<std::string>(restored.begin(), restored.end());
    options.Phase = DualProgress::PhaseCheckingExistingFiles;
    InstallRecheckProgress recheck(progress, splitter);
    return ReplaceScopes(mismatches, restored,
                         context_.Verification.Run(manifest, recheck.Sink(), token, options));
}

void InstallArchives::CleanupUnusedInstallArchiveTemps(const std::vector<FileHashInfo>& mismatches,
                                                       const PckContainerMap& containers) const {
    std::set<std::string, IgnoringCaseLess> keep;
    for (const FileHashInfo& mismatch : mismatches) {
        const std::string path = Slashed(mismatch.Path);
        if (mismatch.ContainerPath || !containers.contains(path)) {
            continue;
        }
        keep.insert(path);
        const auto dot = path.find_last_of('.');
        const auto slash = path.find_last_of('/');
        // A dot counts only in the last path segment. "data/v1.0/game.pck" also keeps
        // "data/v1.0/game.pkx", and "data/v1.0/game", whose last dot lies before the slash, keeps
        // "data/v1.0/game.pkx" rather than "data/v1.pkx".
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        keep.insert((hasExtension ? path.substr(0, dot) : path) + ".pkx");
    }
    const fs::path root = context_.ClientFolder();
    std::error_code error;
    // Without a client folder the method ends here, so the payload caches below are not touched
    // either.
    if (!fs::is_directory(root, error)) {
        return;
    }
    // Collected first and deleted after the walk, so the tree does not change under the iterator.
    // Being a set, it also merges a temporary and its side files into one entry, so the logged
    // count is per archive.
    std::set<fs::path> unused;
    for (auto it =
             fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // A stop between the move of a finished temporary and the removal of its side files
        // leaves those alone.
        const std::string name = it->path().filename().string();
        const auto suffix =
            std::find_if(TempFileSuffixes.begin(), TempFileSuffixes.end(),
                         [&](std::string_view s) { return EndsWithIgnoringAsciiCase(name, s); });
        if (!it->is_regular_file(error) || suffix == TempFileSuffixes.end()) {
            continue;
        }
        const std::string full = it->path().generic_string();
        // Cuts a side file's name back to its temporary, which works because each listed suffix
        // begins with TempSuffix. "a.pck.install.tmp.meta" has 22 characters: 22 - 17 + 12 = 17
        // leaves "a.pck.install.tmp", and taking off 12 more leaves "a.pck".
        const std::string temp = full.substr(0, full.size() - suffix->size() + TempSuffix.size());
        const fs::path archive = temp.substr(0, temp.size() - TempSuffix.size());
        if (!keep.contains(archive.lexically_relative(root).generic_string())) {
            unused.insert(temp);
        }
    }
    for (const fs::path& temp : unused) {
        DeleteInstallArchiveTemp(temp, WithSuffix(temp, MetaSuffix));
    }
    if (!unused.empty()) {
        Logger::Info(fmt::format("Removed {} unused install archive temporary file(s)", unused.size()));
    }

    // An install stopped after its archive was committed leaves the payloads it fetched; the
    // container then needs nothing, so no later install would ever remove them.
    std::set<std::string, IgnoringCaseLess> wrong;
    for (const FileHashInfo& mismatch : mismatches) {
        // Broader than the keep set above: a mismatch inside a container marks that container too.
        // Its payload cache therefore stays, although its archive temporaries are removed.
        wrong.insert(Slashed(mismatch.ContainerPath ? *mismatch.ContainerPath : mismatch.Path));
    }
    for (const auto& [path, container] : containers) {
        if (!wrong.contains(Slashed(path))) {
            context_.RemovePayloadCache(path);
        }
    }
}

}  // namespace QuendaLauncher
