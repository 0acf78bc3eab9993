/*
 * Brings a client folder to the state a release manifest describes. FullSync::Run builds one
 * FullSyncRun, whose stages share a list of mismatches: it is taken from the caller or found by
 * verification, passed through the install snapshot, turned into a plan of downloads and container
 * repairs, and used again to aim the closing check. Regular files arrive on parallel workers that
 * share a RegularStageState; containers follow one at a time after those workers have ended. A
 * failed download, container install or closing check is recorded and gives false, while
 * cancellation leaves as an exception.
 */
#include "QuendaLauncher/Services/Update/Sync/FullSync.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Update/Common/FailureRecorder.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Containers/PckInstallTexts.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCacheRemoval.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/Containers/ReleaseFullArchives.h"
#include "QuendaLauncher/Services/Update/Entries/ObsoleteEntries.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"
#include "QuendaLauncher/Services/Update/Sync/InstallBaselineProgress.h"
#include "QuendaLauncher/Services/Update/Sync/InstallPackages.h"
#include "QuendaLauncher/Services/Update/Sync/SyncTemporarySweep.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

constexpr std::size_t RegularParallelism = 8;
// Limits only the log lines of the closing check; the recorded failure still gives the full count.
constexpr std::size_t MaxRemainingSamples = 10;

double SecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

// A container path that is present but blank counts as none, so such an entry is handled as a
// regular file or a whole container.
bool IsInnerFile(const FileHashInfo& mismatch) {
    return mismatch.ContainerPath && !IsBlank(*mismatch.ContainerPath);
}

// The "/" paths of the mismatches that are regular files: not inside a container and not a
// container of the release as a whole.
PathSet RegularMismatchPaths(const std::vector<FileHashInfo>& mismatches, const PckContainerMap& containers) {
    PathSet paths;
    for (const FileHashInfo& mismatch : mismatches) {
        if (IsInnerFile(mismatch)) {
            continue;
        }
        // The container map is looked up by "/" paths, so the path is converted before the lookup;
        // unconverted, a container listed with backslashes would pass for a regular file.
        std::string key = PckRepairPlans::ToForwardSlashes(mismatch.Path);
        if (!containers.contains(key)) {
            paths.insert(std::move(key));
        }
    }
    return paths;
}

std::string SiteAddress() {
    std::string site(ServiceSiteBaseUrl);
    if (!site.ends_with('/')) {
        site += '/';
    }
    return site;
}

std::string AccessDeniedAdvice() {
    return ". Run the latest installer from " + SiteAddress() + " and keep the folder it suggests.";
}

bool IsAccessDenied(const std::exception_ptr& error) {
    return LauncherFailures::ClassifyKind(error) == FailureKind::Access;
}

// Passes reports on one at a time with the overall percent raised to the highest passed on so
// far: workers report from several threads, and their records may be built out of order.
class RisingOverallProgress final : public IProgress<DualProgress> {
public:
    // The inner sink may be null. Sink() then gives null as well, and callers must test that
    // instead of calling Report, which uses the inner sink unchecked.
    explicit RisingOverallProgress(IProgress<DualProgress>* inner) : inner_(inner) {}
    IProgress<DualProgress>* Sink() { return inner_ == nullptr ? nullptr : this; }
    void Report(const DualProgress& value) override {
        // The lock is held while the inner sink runs, which keeps the reports in order. A slow
        // receiver therefore holds up the workers, and one that reported back into this object
        // would deadlock.
        std::lock_guard lock(mutex_);
        // Overall percents of 40, 38 and 45 are passed on as 40, 40 and 45; the other fields go
        // through as they came.
        highest_ = std::max(highest_, std::clamp(value.OverallPercent, 0, 100));
        DualProgress raised = value;
        raised.OverallPercent = highest_;
        inner_->Report(raised);
    }

private:
    IProgress<DualProgress>* inner_;
    std::mutex mutex_;
    std::int32_t highest_ = 0;
};

// The overall percent of every report of a run. The snapshot restore takes the band up to
// BaselinePercent, the regular files the rest of it up to RegularEndPercent, and the containers
// the band from there to 100, by install units; with the verified units counted, what the first
// check found intact counts as done once the containers start.
struct ProgressBands {
    static constexpr std::int32_t RegularEndPercent = 82;

    // Stays 0 when the snapshot restored nothing, and the regular files then have the band from 0
    // to 82 to themselves.
    std::int32_t BaselinePercent = 0;
    std::int32_t RegularUnits = 0;
    // The regular files and the containers' units.
    std::int32_t InstallUnits = 0;
    std::int32_t VerifiedUnits = 0;

    // After a restore that took baselinePercent: regularUnits files to fetch, then the containers'
    // plans; with countVerified, the release's other units are what the first check found intact.
    static ProgressBands Of(std::int32_t baselinePercent, std::int32_t regularUnits,
                            const std::vector<PckRepairPlan>& containers, const ChunkManifest& manifest,
                            bool countVerified) {
        ProgressBands bands;
        bands.BaselinePercent = baselinePercent;
        bands.RegularUnits = regularUnits;
        bands.InstallUnits = regularUnits;
        for (const PckRepairPlan& container : containers) {
            bands.InstallUnits += PckRepairPlans::GetPckInstallUnitCount(container);
        }
        // With 100 units in the manifest, 10 files to fetch and containers worth 20 units,
        // InstallUnits is 30 and VerifiedUnits 70. The lower bound of 0 covers plans that count
        // more units than the manifest does.
        bands.VerifiedUnits =
            countVerified
                ? std::max(0, PckRepairPlans::GetManifestInstallUnitCount(manifest) - bands.InstallUnits)
                : 0;
        return bands;
    }

    std::int32_t TotalUnits() const { return InstallUnits + VerifiedUnits; }
    // While the regular files download: started of them under way or done.
    std::int32_t RegularPercent(std::int32_t started) const {
        // The test avoids a division by zero when there is nothing to fetch. Files under way count
        // in full, so the band reaches its end when the last file starts, not when it finishes.
        return RegularUnits > 0
                   ? UpdateProgressTexts::MapProgressPercent(BaselinePercent, RegularEndPercent,
                                                             static_cast<double>(started) / RegularUnits)
                   : 1;
    }
    // Where the container band starts: after the regular band when anything came before it.
    std::int32_t ContainerBasePercent() const {
        // A run that only restored from the snapshot starts its containers at 82 too; a run with
        // containers alone uses the whole range from 0.
        return RegularUnits > 0 || BaselinePercent > 0 ? RegularEndPercent : 0;
    }
    // While the containers install: doneUnits of all units done, the verified ones included.
    std::int32_t ContainerPercent(double doneUnits) const {
        // In a run of 70 verified units, 10 files and 20 container units, the first container
        // starts with 80 of 100 units done, so a share of 0.8 is mapped into the band from 82 to
        // 100.
        const std::int32_t totalUnits = TotalUnits();
        return totalUnits > 0 ? UpdateProgressTexts::MapProgressPercent(ContainerBasePercent(), 100,
                                                                        doneUnits / totalUnits)
                              : 1;
    }
};

// The counters and tables one run shares between its regular-file stage and its download workers.
struct RegularStageState {
    explicit RegularStageState(IClock& clock) : Clock(clock) {}

    IClock& Clock;
    // This and the other plain fields are filled in before the workers start and only read
    // afterwards, so they need no lock. It is null when the caller wants no progress.
    IProgress<DualProgress>* Progress = nullptr;
    SessionStats* Stats = nullptr;
    ProgressBands Bands;
    std::chrono::steady_clock::time_point Started;
    // Guards ActiveDownloads. It is not recursive and ReportRegularProgress takes it, so it must
    // be released before that method is called.
    std::mutex ActiveMutex;
    // A file appears with its first progress report and is erased when it is in place or has
    // failed, so the size of the map is the number of files seen to be under way.
    std::map<std::string, std::int64_t, IgnoringCaseLess> ActiveDownloads;  // "/" path → received
    // Guards LastLog. Where both locks are needed this one is taken first and ActiveMutex inside
    // it; the reverse order elsewhere could deadlock.
    std::mutex LogMutex;
    std::chrono::steady_clock::time_point LastLog;
    std::int64_t TotalRegularBytes = 0;
    std::atomic<std::int64_t> FinishedBytes = 0;
    // Counts files that are in place, whereas FetchedFiles counts those whose content has arrived
    // and may therefore run ahead of it.
    std::atomic<std::int32_t> CompletedFiles = 0;
    std::atomic<std::int32_t> DirectFiles = 0;
    // Files whose content has arrived, and what to call once all regular units of them have.
    std::atomic<std::int32_t> FetchedFiles = 0;
    std::function<void()> AllFetched;

    double ElapsedSeconds() const { return SecondsSince(Clock, Started); }

    // The record of the regular-file stage after filesDone files and finished bytes.
    void ReportRegularProgress(std::int32_t filesDone, std::int64_t finished, std::string_view path,
                               std::int32_t stagePercent, double speed) {
        if (Progress == nullptr) {
            return;
        }
        std::size_t active = 0;
        std::int64_t activeBytes = 0;
        {
            // The totals are copied out under the lock and the sink is called after its release,
            // so the receiver's code never runs with the table locked.
            std::lock_guard lock(ActiveMutex);
            active = ActiveDownloads.size();
            for (const auto& [key, received] : ActiveDownloads) {
                activeBytes += received;
            }
        }
        const double elapsed = ElapsedSeconds();
        const std::int32_t units = Bands.RegularUnits;
        // With 5 files done, 8 active and 10 units this gives 10, not 13. The cap matters because
        // the two numbers are read at different moments.
        const std::int32_t started = std::min(filesDone + static_cast<std::int32_t>(active), units);
        DualProgress report;
        report.Phase = DualProgress::PhaseDownloading;
        report.OverallPercent = Bands.RegularPercent(started);
        report.FilePercent = stagePercent;
        report.Message = UpdateProgressTexts::FormatDownloadingFilesText(started, units, path);
        // Without a measured speed the text falls back to files per second over the stage.
        report.SpeedText = speed > 0 ? UpdateProgressTexts::FormatSpeed(speed)
                                     : UpdateProgressTexts::FormatRate(filesDone, elapsed, "files");
        report.BytesPerSecond = speed;
        // With 1000 bytes in total, 600 finished and 300 active, this gives 900 transferred and
        // 100 remaining. The cap keeps a transfer larger than its listed size from passing the
        // total. A total of 0 is reported as -1, meaning unknown.
        report.TransferredBytes = std::min(finished + activeBytes, TotalRegularBytes);
        report.TotalBytes = TotalRegularBytes > 0 ? TotalRegularBytes : -1;
        report.RemainingBytes = TotalRegularBytes > 0
                                    ? std::max<std::int64_t>(0, TotalRegularBytes - report.TransferredBytes)
                                    : -1;
        report.EtaText = UpdateProgressTexts::FormatTimeLeft(started, std::max(0, units - started), elapsed);
        Progress->Report(report);
    }
};

// Download progress of one regular file, on the worker's own thread.
class RegularFileProgress final : public IProgress<DownloadProgress> {
public:
    RegularFileProgress(RegularStageState& state, std::string key, std::string path)
        : state_(state), key_(std::move(key)), path_(std::move(path)) {}

    void Report(const DownloadProgress& value) override {
        const std::int64_t received = std::max<std::int64_t>(0, value.BytesDownloaded);
        // A download that starts over reports fewer bytes: only growth is new traffic.
        if (const std::int64_t grown = received - std::exchange(lastReceived_, received);
            grown > 0 && state_.Stats != nullptr) {
            // Reports of 100, 250, 80 and 200 bytes add 100, 150, nothing and 120, so 370 bytes
            // are counted although the file holds only 200 so far.
            state_.Stats->AddCdnBytes(grown);
        }
        {
            // The block ends before the report below, because ReportRegularProgress locks the same
            // mutex again.
            std::lock_guard lock(state_.ActiveMutex);
            state_.ActiveDownloads[key_] = received;
        }
        state_.ReportRegularProgress(state_.CompletedFiles.load(), state_.FinishedBytes.load(), path_,
                                     value.TotalBytes > 0 ? value.Percent() : 0, value.BytesPerSecond);
    }

private:
    RegularStageState& state_;
    std::string key_;
    std::string path_;
    std::int64_t lastReceived_ = 0;
};

DualProgress StageReport(std::int32_t phase, std::int32_t overall, std::int32_t stage, std::string message) {
    DualProgress report;
    report.Phase = phase;
    report.OverallPercent = overall;
    report.FilePercent = stage;
    report.Message = std::move(message);
    return report;
}

// Fetches one regular file into place and counts it; a failure names the file.
void DownloadRegularFile(ObjectDownloads& objects, RegularStageState& state, const FileEntry& file,
                         const std::stop_token& token) {
    ThrowIfStopRequested(token);
    const std::string path(Json::Text(file.path));
    const std::string key = PckRepairPlans::ToForwardSlashes(path);
    // Runs on success and on failure alike; an entry left behind would count as an active download
    // in every later report of the stage.
    const auto forget = [&] {
        std::lock_guard lock(state.ActiveMutex);
        state.ActiveDownloads.erase(key);
    };
    RegularFileProgress fileProgress(state, key, path);
    StatusCallback status;
    if (state.Progress != nullptr) {
        // A status message carries no byte count, so its text is dropped and it only refreshes the
        // record, with a stage percent and speed of 0.
        status = [&](const std::string&) {
            state.ReportRegularProgress(state.CompletedFiles.load(), state.FinishedBytes.load(), path, 0, 0);
        };
    }
    const std::int32_t units = state.Bands.RegularUnits;
    const auto fetched = [&state, units] {
        // Each increment yields a different number, so only one worker sees the last one and makes
        // the call. It runs on that worker's thread, possibly while other files are still being
        // put in place.
        if (++state.FetchedFiles == units && state.AllFetched) {
            state.AllFetched();
        }
    };
    try {
        objects.DownloadRegularFileToFinalPath(file, state.Progress != nullptr ? &fileProgress : nullptr,
                                               status, token, fetched);
    } catch (const std::exception&) {
        forget();
        const std::exception_ptr error = std::current_exception();
        // Cancellation passes unwrapped only when this stage's token was really stopped, by the
        // caller or by another worker's failure. A CancelledError without such a stop is treated
        // as an ordinary download failure.
        if (dynamic_cast<const CancelledError*>(ExceptionObject(error)) != nullptr &&
            token.stop_requested()) {
            throw;
        }
        if (IsAccessDenied(error)) {
            // Kept apart from the general case so that DownloadRegularFiles can still recognise a
            // refusal and record this message with its advice. The cause stays attached as the
            // nested exception, and the tag names the file.
            AccessDeniedError denied("Access denied while downloading " + path + AccessDeniedAdvice());
            denied.SetData(std::string(FailureTag::Item), path);
            std::throw_with_nested(denied);
        }
        IoError failed("Failed to download file " + path, error);
        failed.SetData(std::string(FailureTag::Item), path);
        throw failed;
    }
    // The file leaves the active table before it is counted as done; the other way round, a report
    // from another worker could count it twice.
    forget();
    // The values come from the increments themselves, so each worker reports its own count. Two
    // workers may still report in reverse order, which RisingOverallProgress evens out for the
    // overall percent.
    const std::int32_t done = ++state.CompletedFiles;
    ++state.DirectFiles;
    const std::int64_t finished = state.FinishedBytes += std::max<std::int64_t>(0, file.size);
    {
        std::lock_guard lock(state.LogMutex);
        const auto now = state.Clock.SteadyNow();
        // Test and update of LastLog happen under one lock, so two workers do not both log the
        // same interval. The last file is left out because the stage writes its own closing line.
        if (done < units && UpdateProgressTexts::ShouldLogProgress(done, now, state.LastLog)) {
            state.LastLog = now;
            const double elapsed = SecondsSince(state.Started, now);
            std::string line = fmt::format("Regular file sync progress: {}/{} files, {}/{}", done, units,
                                           ByteSizeFormatter::Format(finished),
                                           ByteSizeFormatter::Format(state.TotalRegularBytes));
            if (const auto rate = UpdateProgressTexts::FormatRate(done, elapsed, "files")) {
                line += ", " + *rate;
            }
            // This is the average since the stage began, not the present speed; the test avoids
            // dividing by zero when the clock has not moved.
            if (elapsed > 0) {
                if (const auto speed =
                        UpdateProgressTexts::FormatSpeed(static_cast<double>(finished) / elapsed)) {
                    line += ", " + *speed;
                }
            }
            std::size_t active = 0;
            {
                std::lock_guard activeLock(state.ActiveMutex);
                active = state.ActiveDownloads.size();
            }
            Logger::Info(line + fmt::format(", active={}, current={}", active, path));
        }
    }
    state.ReportRegularProgress(done, finished, path, 100, 0);
}

// What a run does after its first check and the snapshot restore.
struct SyncPlan {
    // The pointers refer into the manifest's file list, so the manifest must outlive the plan and
    // must not change meanwhile.
    std::vector<const FileEntry*> Downloads;  // regular files to fetch
    std::int64_t DownloadBytes = 0;
    std::vector<PckRepairPlan> Containers;
    // The scope paths of what the run changes, which the final check covers.
    PathSet TouchedScopes;
    ProgressBands Bands;
};

// One run of the synchronisation: its steps in the order they run, sharing what came before.
class FullSyncRun {
public:
    FullSyncRun(const FullSyncContext& context, const ChunkManifest& manifest, const GameSyncOptions& options,
                IProgress<DualProgress>* progress, std::stop_token token,
                const std::function<void()>& regularFilesFetched)
        : context_(context),
          manifest_(manifest),
          options_(options),
          progress_(progress),
          token_(std::move(token)),
          regularFilesFetched_(regularFilesFetched),
          client_(context.Install.ClientFolder()),
          rising_(progress),
          sink_(rising_.Sink()) {}

    // The order matters: each stage works on the mismatches the one before it left, and a stage
    // that returns false ends the run before the later ones touch anything.
    bool Run() {
        Prepare();
        // The stages after the check may need the install snapshot: it is looked up meanwhile,
        // and an answer nothing took is dropped when the run ends.
        std::optional<ReleaseMetadata::InstallSnapshotAhead> snapshotAhead;
        CheckFolder(snapshotAhead);
        // The restore is an argument and so finishes first. PlanStages then reads the list it
        // left, and plans no download for what the snapshot already supplied.
        const SyncPlan plan = PlanStages(RestoreFromSnapshot());
        if (!DownloadRegularFiles(plan)) {
            return false;
        }
        // Removals of installed containers' payload caches overlap the installs after them and
        // are waited for when the run ends.
        PckPayloadCacheRemoval::Batch payloadCacheRemovals(context_.PayloadCaches);
        if (!InstallContainers(plan, payloadCacheRemovals)) {
            return false;
        }
        // Reached only after the downloads and installs have succeeded, so a run that fails
        // earlier leaves entries the release no longer lists in place.
        CompleteFolder();
        return CheckTouchedEntries(plan);
    }

private:
    void Prepare() {
        Logger::Info(fmt::format("Preparing game synchronization to v{}", manifest_.Version()));
        if (progress_ != nullptr) {
            DualProgress preparing =
                StageReport(DualProgress::PhasePreparing, 0, 0, "Preparing game files...");
            preparing.IsIndeterminate = true;
            progress_->Report(preparing);
        }
        SyncTemporarySweep::Run(client_, token_);
    }

    // The entries that differ: the known ones, else the verification's; excluded files and
    // containers left out. The exclusions name folders of the client folder, not of an archive:
    // an inner file is repaired wherever it lies inside its container.
    void CheckFolder(std::optional<ReleaseMetadata::InstallSnapshotAhead>& snapshotAhead) {
        // A caller's list replaces the check, and no snapshot is looked up ahead. An empty list is
        // valid: nothing is fetched or installed and the closing check is skipped, but the folder
        // is still completed.
        if (options_.KnownMismatches != nullptr) {
            mismatches_ = *options_.KnownMismatches;
        } else {
            snapshotAhead.emplace(context_.Metadata, token_);
            ManifestVerifyOptions check;
            check.Phase = DualProgress::PhaseCheckingExistingFiles;
            // Reports go to the caller's sink and not through sink_: if a check reported up to 100
            // percent, the rising value would stay there and hide the progress of the stages after
            // it.
            mismatches_ = context_.Verification.Run(manifest_, progress_, token_, check);
        }
        std::erase_if(mismatches_, [&](const FileHashInfo& mismatch) {
            return !IsInnerFile(mismatch) && IsVerifyExcluded(mismatch.Path, std::optional(client_));
        });
        // Built before the restore and the planning, since both tell containers from regular files
        // by this map.
        containers_ = PckRepairPlans::ContainersByKey(manifest_);
        context_.SnapshotArchives.CleanupUnusedInstallArchiveTemps(mismatches_, containers_);
    }

    // Restores what the install snapshot's archives and packages hold; the regular files the
    // restore leaves to fetch take the rest of the band it shares with them. Gives the percent
    // of that band the restore took, 0 when it restored nothing.
    std::int32_t RestoreFromSnapshot() {
        // Sized by the regular files that differ before the restore, so it can divide the band up
        // to 82 between the restored bytes and those still to be downloaded.
        InstallBaselineProgress splitter(RegularBytesOf(RegularMismatchPaths(mismatches_, containers_)),
                                         ProgressBands::RegularEndPercent);
        mismatches_ = context_.SnapshotArchives.TryApplyInstallArchiveBaselines(
            manifest_, mismatches_, containers_, sink_, splitter, token_);
        // Packages are tried only for what the archives left over; each call replaces the list
        // with the entries that still need work.
        mismatches_ = context_.SnapshotPackages.TryApplyRegularInstallPackages(
            manifest_, mismatches_, containers_, sink_, splitter, token_);
        return splitter.CompletedBytes() > 0 ? splitter.StepPercent() : 0;
    }

    SyncPlan PlanStages(std::int32_t baselinePercent) const {
        SyncPlan plan;
        for (const FileHashInfo& mismatch : mismatches_) {
            plan.TouchedScopes.insert(VerificationTexts::GetVerificationScopePath(mismatch));
        }
        const PathSet remainingRegular = RegularMismatchPaths(mismatches_, containers_);
        plan.Containers = PckRepairPlans::BuildPckRepairPlans(manifest_, mismatches_, containers_);
        // Walking the manifest rather than the mismatches gives downloads in manifest order, each
        // with its full entry. A mismatch whose path the manifest's files do not list gets no
        // download.
        for (const FileEntry& file : Json::Items(manifest_.files)) {
            if (remainingRegular.contains(PckRepairPlans::ToForwardSlashes(Json::Text(file.path)))) {
                plan.Downloads.push_back(&file);
                plan.DownloadBytes += std::max<std::int64_t>(0, file.size);
            }
        }
        plan.Bands = ProgressBands::Of(baselinePercent, static_cast<std::int32_t>(plan.Downloads.size()),
                                       plan.Containers, manifest_, options_.CountVerifiedAsProgress);
        const ProgressBands& bands = plan.Bands;
        std::string planLine = fmt::format(
            "SyncToManifest: v{}, {} files, {} PCK containers, {} regular download units, {} install units",
            manifest_.Version(), plan.Downloads.size(), plan.Containers.size(), bands.RegularUnits,
            bands.InstallUnits);
        if (bands.VerifiedUnits > 0) {
            planLine +=
                fmt::format(", progressBase={}/{} verified units", bands.VerifiedUnits, bands.TotalUnits());
        }
        Logger::Info(planLine);
        return plan;
    }

    // Fetches the regular files eight at a time; the first failure stops the others. False after
    // a recorded failure.
    bool DownloadRegularFiles(const SyncPlan& plan) {
        RegularStageState state(context_.Install.Clock);
        state.Progress = sink_;
        state.Stats = context_.Stats;
        state.Bands = plan.Bands;
        state.AllFetched = regularFilesFetched_;
        state.TotalRegularBytes = plan.DownloadBytes;
        state.Started = state.Clock.SteadyNow();
        state.LastLog = state.Started;
        const std::vector<const FileEntry*>& files = plan.Downloads;
        if (!files.empty()) {
            Logger::Info(fmt::format("Regular file sync started: {} files, {}", files.size(),
                                     ByteSizeFormatter::Format(state.TotalRegularBytes)));
            // Returns only when all workers have ended, so the state on this stack frame outlives
            // every use of it.
            const std::exception_ptr failure = RunDownloadWorkers(state, files);
            // The caller's stop is looked at before the failure, so a download that broke off
            // because of it is not recorded as an error. A CancelledError already caught is passed
            // on; for any other outcome a new one is thrown.
            if (token_.stop_requested()) {
                if (failure && dynamic_cast<const CancelledError*>(ExceptionObject(failure)) != nullptr) {
                    std::rethrow_exception(failure);
                }
                throw CancelledError();
            }
            if (failure) {
                // A refusal is recorded under its own message, which holds the advice for the
                // user; other failures get a general heading with the cause attached.
                if (IsAccessDenied(failure)) {
                    context_.Failures.Record(ExceptionObject(failure)->what(), failure);
                } else {
                    context_.Failures.Record("Regular file sync failed", failure);
                }
                return false;
            }
        }
        // Fetched files are install units too, so the containers continue the count from here. It
        // is 0 when nothing had to be downloaded.
        unitsDone_ = state.CompletedFiles.load();
        if (plan.Bands.RegularUnits > 0) {
            ReportProgress(sink_,
                           StageReport(DualProgress::PhaseDownloading, ProgressBands::RegularEndPercent, 100,
                                       fmt::format("Download complete: {}/{} files", plan.Bands.RegularUnits,
                                                   plan.Bands.RegularUnits)));
        }
        if (state.DirectFiles.load() > 0) {
            Logger::Info(
                fmt::format("Regular files downloaded and installed directly: {}", state.DirectFiles.load()));
        }
        return true;
    }

    // The workers of the regular-file stage; the first failure, none when every file arrived.
    std::exception_ptr RunDownloadWorkers(RegularStageState& state,
                                          const std::vector<const FileEntry*>& files) {
        // Follows the caller's token but can also be stopped by a failing worker. Keeping the two
        // apart lets the caller of this method tell a failure from a cancelled run.
        LinkedStopSource stage(token_);
        std::atomic<std::size_t> next = 0;
        std::mutex failureMutex;
        std::exception_ptr failure;
        // Declared after everything the workers capture by reference, so if starting a thread
        // throws, the ones already running are joined before those objects go away.
        std::vector<std::jthread> workers;
        // Three files start three workers, twenty files start eight.
        const std::size_t count = std::min(RegularParallelism, files.size());
        for (std::size_t worker = 0; worker < count; ++worker) {
            workers.emplace_back([&] {
                // The shared counter gives every index to exactly one worker. At the end it runs
                // past the size, once for each worker that finds no more work, which the bound
                // check absorbs.
                for (std::size_t at = next++; at < files.size() && !stage.StopRequested(); at = next++) {
                    try {
                        DownloadRegularFile(context_.Install.Objects, state, *files[at], stage.Token());
                    } catch (...) {
                        // The failure is stored before the stop is requested. The stop makes other
                        // workers fail with cancellations, and these must not take the place of
                        // the real cause.
                        std::lock_guard lock(failureMutex);
                        if (!failure) {
                            failure = std::current_exception();
                        }
                        stage.RequestStop();
                        return;
                    }
                }
            });
        }
        // Destroying the threads joins them. Only after that may the failure be read without its
        // lock.
        workers.clear();
        return failure;
    }

    // Installs the containers one after another. False after a recorded failure.
    bool InstallContainers(const SyncPlan& plan, PckPayloadCacheRemoval::Batch& removals) {
        const ProgressBands& bands = plan.Bands;
        if (bands.VerifiedUnits > 0 && bands.TotalUnits() > 0) {
            ReportProgress(
                sink_, StageReport(DualProgress::PhaseInstalling, bands.ContainerPercent(bands.VerifiedUnits),
                                   0, "Existing files verified. Installing missing archives..."));
        }
        // The index is fetched ahead only when a full rebuild is planned. A partial install that
        // fails later loads it in InstallAfterFailure.
        if (std::any_of(plan.Containers.begin(), plan.Containers.end(),
                        [](const PckRepairPlan& container) { return container.RequiresFullRebuild; })) {
            LoadFullArchives();
        }
        // A copy, so that this run's remover replaces the callback without changing the shared
        // context. The remover belongs to the batch, which Run keeps alive beyond this call.
        PckContainerInstallContext install = context_.Install;
        install.RemovePayloadCache = removals.Remover();
        const auto planCount = static_cast<std::int32_t>(plan.Containers.size());
        for (std::int32_t index = 0; index < planCount; ++index) {
            ThrowIfStopRequested(token_);
            if (!InstallContainer(install, bands, plan.Containers[static_cast<std::size_t>(index)], index,
                                  planCount)) {
                return false;
            }
        }
        // Any planned or verified unit brings the overall percent to 100 here, even when no
        // container had to be installed.
        if (bands.TotalUnits() > 0) {
            ReportProgress(sink_, StageReport(DualProgress::PhaseInstalling, 100, 100,
                                              "Archive installation complete. Checking game files..."));
        }
        return true;
    }

    // The prebuilt archives of this run's release on the service, read once per run: what an
    // earlier run left there may be another release's.
    void LoadFullArchives() {
        // The flag, not the content, marks the load as done, so a release for which no index came
        // back is not asked for again.
        if (!fullArchivesLoaded_) {
            context_.FullArchives.Set(context_.Metadata.LoadFullArchiveIndex(manifest_, token_));
            fullArchivesLoaded_ = true;
        }
    }

    bool InstallContainer(const PckContainerInstallContext& install, const ProgressBands& bands,
                          const PckRepairPlan& plan, std::int32_t index, std::int32_t planCount) {
        const std::string path(plan.Container.Path());
        const std::int32_t units = PckRepairPlans::GetPckInstallUnitCount(plan);
        // For "help/script.pck" this gives "script.pck". Without a slash rfind gives npos, and
        // npos + 1 wraps to 0, which keeps the whole path.
        const std::string fileName = path.substr(path.rfind('/') + 1);
        const std::string displayName = VerificationTexts::GetPckDisplayName(fileName);
        std::optional<std::string> writeSpeed;
        ProgressCallback<PckContainerProgress> containerProgress([&](const PckContainerProgress& value) {
            // The last known write speed is repeated in reports that carry none, so the text does
            // not flicker away between samples.
            if (value.WriteSpeed && !value.WriteSpeed->empty()) {
                writeSpeed = value.WriteSpeed;
            }
            DualProgress report = PckInstallTexts::ToDualProgress(value, displayName);
            const double share = std::clamp(value.Percent / 100.0, 0.0, 1.0);
            // Half of a 20-unit container, after 10 files and with 70 verified units, is 10 + 70 +
            // 10 = 90 of 100 units. unitsDone_ grows only when the container is finished, so a
            // share is never counted twice.
            report.OverallPercent = bands.ContainerPercent(units * share + bands.VerifiedUnits + unitsDone_);
            report.Message =
                PckInstallTexts::FormatPckInstallStatus(displayName, value, index + 1, planCount);
            report.WriteSpeedText = writeSpeed;
            sink_->Report(report);
        });
        try {
            // The callback uses sink_ without a test, so it is handed over only when there is a
            // sink.
            PckContainerInstall(install).InstallPckContainer(plan, token_,
                                                             sink_ != nullptr ? &containerProgress : nullptr);
        } catch (const std::exception&) {
            // Once a stop is requested, any exception is taken as part of the cancellation and
            // passed on, neither recorded nor answered with a rebuild.
            if (token_.stop_requested()) {
                throw;
            }
            if (!InstallAfterFailure(install, plan, std::current_exception(),
                                     bands.ContainerPercent(bands.VerifiedUnits + unitsDone_))) {
                return false;
            }
        }
        // Adds the units of the planned install even if a full rebuild took its place, so that the
        // sum still ends at the total the bands were computed with.
        unitsDone_ += units;
        DualProgress ready = StageReport(
            DualProgress::PhaseInstalling, bands.ContainerPercent(bands.VerifiedUnits + unitsDone_), 100,
            fmt::format("Installing game files: Archive {}/{} ready: {}", index + 1, planCount, path));
        ready.CurrentFileCaption = "CURRENT STEP";
        ready.TransferredCaption = "DOWNLOADED · THIS ARCHIVE";
        ready.TimeLeftCaption = "TIME LEFT · THIS STEP";
        ReportProgress(sink_, ready);
        return true;
    }

    // After a failed container install: a partial one is redone as a full rebuild unless the
    // failure says the disk or the folder is the problem. False after a recorded failure.
    bool InstallAfterFailure(const PckContainerInstallContext& install, const PckRepairPlan& plan,
                             const std::exception_ptr& error, std::int32_t overallPercent) {
        const std::string path(plan.Container.Path());
        if (IsAccessDenied(error)) {
            context_.Failures.Record(
                "Failed to install PCK container " + path + ": Access denied" + AccessDeniedAdvice(), error,
                path);
            return false;
        }
        const std::string kind = LauncherFailures::ClassifyKind(error);
        // A rebuild is worth trying only after a partial install. It writes the whole archive, so
        // a disk problem or a locked file would stop it as well, and a failed full rebuild would
        // merely be repeated.
        if (plan.RequiresFullRebuild || kind == FailureKind::Disk || kind == FailureKind::Locked ||
            kind == FailureKind::Access) {
            context_.Failures.Record("Failed to install PCK container " + path, error, path);
            return false;
        }
        const std::vector<std::string> chain = LauncherFailures::DescribeChain(ExceptionObject(error));
        Logger::Warning(fmt::format("Partial PCK install of {} failed ({}); rebuilding the whole archive",
                                    path, chain.empty() ? std::string() : chain.front()));
        // The failed attempt may have changed the archive, so what was noted about it before must
        // not be relied on in the rebuild.
        install.Checked.ForgetStamp(PckContainerState::ContainerKey(path));
        PckRepairPlan full;
        full.Container = plan.Container;
        // The partial plan holds only the changes; a rebuild needs every file the manifest lists
        // for the container. Removals stay empty, since files that are not listed are simply not
        // part of the new plan.
        full.Upserts.assign(plan.Container.Files().begin(), plan.Container.Files().end());
        full.RequiresFullRebuild = true;
        // The plan may have held no full rebuild, in which case the index has not been read yet;
        // otherwise this call does nothing.
        LoadFullArchives();
        if (sink_ != nullptr) {
            // The rebuild below gets no progress sink, so the percent stands still at the units
            // done so far and the display is marked as indeterminate.
            DualProgress repairing = StageReport(DualProgress::PhaseInstalling, overallPercent, 0,
                                                 "Repairing game archive " + path + "...");
            repairing.IsIndeterminate = true;
            sink_->Report(repairing);
        }
        try {
            PckContainerInstall(install).InstallPckContainer(full, token_, nullptr);
        } catch (const std::exception&) {
            if (token_.stop_requested()) {
                throw;
            }
            // Records the rebuild's own error; the cause of the partial failure appears only in
            // the warning logged above.
            context_.Failures.Record(
                "Failed to install PCK container " + path + " (partial and full rebuild)",
                std::current_exception(), path);
            return false;
        }
        Logger::Info(fmt::format("PCK container {} rebuilt after a failed partial install", path));
        return true;
    }

    // Removes what the release no longer lists, when asked, and makes its empty folders.
    void CompleteFolder() {
        if (options_.RemoveObsoleteEntries) {
            ObsoleteEntries(context_.Metadata, context_.Install.Objects).Remove(manifest_, token_);
        }
        context_.Install.Objects.EnsureManifestDirectories(manifest_);
    }

    // Checks again what the run changed. False after a recorded failure when anything differs.
    bool CheckTouchedEntries(const SyncPlan& plan) {
        if (plan.TouchedScopes.empty()) {
            return true;
        }
        // The check is confined to the scopes the plan noted, so the rest of the installation is
        // not checked again.
        ManifestVerifyOptions finalCheck;
        finalCheck.Scope = std::set<std::string>(plan.TouchedScopes.begin(), plan.TouchedScopes.end());
        finalCheck.Phase = DualProgress::PhaseVerifying;
        for (const FileHashInfo& mismatch : mismatches_) {
            if (IsInnerFile(mismatch)) {
                // Inner files are handed over one by one, while a container that differed as a
                // whole is listed by its key. Regular files need neither, as their scope path is
                // enough.
                finalCheck.TouchedInnerFiles.push_back(mismatch);
            } else if (const std::string key = PckRepairPlans::ToForwardSlashes(mismatch.Path);
                       containers_.contains(key)) {
                finalCheck.ForcedContainers.insert(key);
            }
        }
        const std::vector<FileHashInfo> remaining =
            context_.Verification.Run(manifest_, progress_, token_, finalCheck);
        if (remaining.empty()) {
            return true;
        }
        // With 25 entries left, ten are logged, the failure text says 25, and the first one's path
        // is recorded as the item.
        for (std::size_t index = 0; index < remaining.size() && index < MaxRemainingSamples; ++index) {
            Logger::Error("  " + VerificationTexts::FormatIntegritySample(remaining[index]));
        }
        context_.Failures.Record(
            FailureKind::Damaged,
            fmt::format("SyncToManifest verification failed: {} entries still mismatched", remaining.size()),
            VerificationTexts::GetIntegrityDisplayPath(remaining.front()));
        return false;
    }

    // The bytes of the release's regular files at the paths.
    std::int64_t RegularBytesOf(const PathSet& paths) const {
        // Counts a negative size as 0, the same rule PlanStages uses for DownloadBytes, so the two
        // sums are comparable.
        std::int64_t bytes = 0;
        for (const FileEntry& file : Json::Items(manifest_.files)) {
            if (paths.contains(PckRepairPlans::ToForwardSlashes(Json::Text(file.path)))) {
                bytes += std::max<std::int64_t>(0, file.size);
            }
        }
        return bytes;
    }

    // The context, manifest, options and callback are held by reference, so a run must not outlive
    // the FullSync::Run call that made it.
    const FullSyncContext& context_;
    const ChunkManifest& manifest_;
    const GameSyncOptions& options_;
    IProgress<DualProgress>* progress_;
    std::stop_token token_;
    const std::function<void()>& regularFilesFetched_;
    const std::filesystem::path client_;
    // Must stay declared before sink_: members are initialised in declaration order, and sink_ is
    // obtained from this object.
    RisingOverallProgress rising_;
    IProgress<DualProgress>* sink_;

    std::vector<FileHashInfo> mismatches_;
    PckContainerMap containers_;
    // Files fetched plus units of finished containers. Verified units are not included; callers
    // add them when they ask for a percent.
    std::int32_t unitsDone_ = 0;
    bool fullArchivesLoaded_ = false;
};

}  // namespace

FullSync::FullSync(FullSyncContext context) : context_(std::move(context)) {}

bool FullSync::Run(const ChunkManifest& manifest, const GameSyncOptions& options,
                   IProgress<DualProgress>* progress, std::stop_token token) {
    ThrowIfStopRequested(token);
    // Each call makes a new run, so mismatches, counts and the loaded-index flag do not carry
    // over. RegularFilesFetched is passed by reference: it has to be set before the call and left
    // alone until it returns.
    return FullSyncRun(context_, manifest, options, progress, std::move(token), RegularFilesFetched).Run();
}

}  // namespace QuendaLauncher
