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
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Containers/PckInstallTexts.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Services/Update/Sync/InstallBaselineProgress.h"
#include "QuendaLauncher/Services/Update/Sync/SyncTemporarySweep.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

using PathSet = std::set<std::string, IgnoringCaseLess>;

constexpr std::int32_t RegularStageEndPercent = 82;
constexpr std::size_t RegularParallelism = 8;
constexpr std::size_t MaxRemainingSamples = 10;

double SecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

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
    explicit RisingOverallProgress(IProgress<DualProgress>* inner) : inner_(inner) {}
    IProgress<DualProgress>* Sink() { return inner_ == nullptr ? nullptr : this; }
    void Report(const DualProgress& value) override {
        std::lock_guard lock(mutex_);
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

// The counters and tables one run shares between its stages and its download workers.
struct FullSyncRunState {
    IProgress<DualProgress>* Progress = nullptr;
    IClock* Clock = nullptr;
    std::chrono::steady_clock::time_point Started;
    std::mutex ActiveMutex;
    std::map<std::string, std::int64_t, IgnoringCaseLess> ActiveDownloads;  // "/" path → received
    std::mutex LogMutex;
    std::chrono::steady_clock::time_point LastLog;
    std::int64_t TotalRegularBytes = 0;
    std::atomic<std::int64_t> FinishedBytes = 0;
    std::atomic<std::int32_t> CompletedFiles = 0;
    std::atomic<std::int32_t> DirectFiles = 0;
    // Files whose content has arrived, and what to call once all RegularUnits of them have.
    std::atomic<std::int32_t> FetchedFiles = 0;
    std::function<void()> AllFetched;
    std::int32_t RegularUnits = 0;
    std::int32_t BaselinePercent = 0;

    double ElapsedSeconds() const { return SecondsSince(Started, Clock->SteadyNow()); }

    // The record of the regular-file stage after filesDone files and finished bytes.
    void ReportRegularProgress(std::int32_t filesDone, std::int64_t finished, std::string_view path,
                               std::int32_t stagePercent, double speed) {
        if (Progress == nullptr) {
            return;
        }
        std::size_t active = 0;
        std::int64_t activeBytes = 0;
        {
            std::lock_guard lock(ActiveMutex);
            active = ActiveDownloads.size();
            for (const auto& [key, received] : ActiveDownloads) {
                activeBytes += received;
            }
        }
        const double elapsed = ElapsedSeconds();
        const std::int32_t started = std::min(filesDone + static_cast<std::int32_t>(active), RegularUnits);
        DualProgress report;
        report.Phase = DualProgress::PhaseDownloading;
        report.OverallPercent = RegularUnits > 0 ? UpdateProgressTexts::MapProgressPercent(
                                                       BaselinePercent, RegularStageEndPercent,
                                                       static_cast<double>(started) / RegularUnits)
                                                 : 1;
        report.FilePercent = stagePercent;
        report.Message = UpdateProgressTexts::FormatDownloadingFilesText(started, RegularUnits, path);
        report.SpeedText = speed > 0 ? UpdateProgressTexts::FormatSpeed(speed)
                                     : UpdateProgressTexts::FormatRate(filesDone, elapsed, "files");
        report.BytesPerSecond = speed;
        report.TransferredBytes = std::min(finished + activeBytes, TotalRegularBytes);
        report.TotalBytes = TotalRegularBytes > 0 ? TotalRegularBytes : -1;
        report.RemainingBytes = TotalRegularBytes > 0
                                    ? std::max<std::int64_t>(0, TotalRegularBytes - report.TransferredBytes)
                                    : -1;
        report.EtaText =
            UpdateProgressTexts::FormatTimeLeft(started, std::max(0, RegularUnits - started), elapsed);
        Progress->Report(report);
    }
};

// Download progress of one regular file, on the worker's own thread.
class RegularFileProgress final : public IProgress<DownloadProgress> {
public:
    RegularFileProgress(FullSyncRunState& state, SessionStats* stats, std::string key, std::string path)
        : state_(state), stats_(stats), key_(std::move(key)), path_(std::move(path)) {}

    void Report(const DownloadProgress& value) override {
        const std::int64_t received = std::max<std::int64_t>(0, value.BytesDownloaded);
        // A download that starts over reports fewer bytes: only growth is new traffic.
        if (const std::int64_t grown = received - std::exchange(lastReceived_, received);
            grown > 0 && stats_ != nullptr) {
            stats_->AddCdnBytes(grown);
        }
        {
            std::lock_guard lock(state_.ActiveMutex);
            state_.ActiveDownloads[key_] = received;
        }
        state_.ReportRegularProgress(state_.CompletedFiles.load(), state_.FinishedBytes.load(), path_,
                                     value.TotalBytes > 0 ? value.Percent() : 0, value.BytesPerSecond);
    }

private:
    FullSyncRunState& state_;
    SessionStats* stats_;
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
void DownloadRegularFile(GameUpdateService& engine, FullSyncRunState& state, const FileEntry& file,
                         const std::stop_token& token) {
    ThrowIfStopRequested(token);
    const std::string path(Json::Text(file.path));
    const std::string key = PckRepairPlans::ToForwardSlashes(path);
    const auto forget = [&] {
        std::lock_guard lock(state.ActiveMutex);
        state.ActiveDownloads.erase(key);
    };
    RegularFileProgress fileProgress(state, engine.Stats(), key, path);
    StatusCallback status;
    if (state.Progress != nullptr) {
        status = [&](const std::string&) {
            state.ReportRegularProgress(state.CompletedFiles.load(), state.FinishedBytes.load(), path, 0, 0);
        };
    }
    const auto fetched = [&state] {
        if (++state.FetchedFiles == state.RegularUnits && state.AllFetched) {
            state.AllFetched();
        }
    };
    try {
        engine.Objects().DownloadRegularFileToFinalPath(
            file, state.Progress != nullptr ? &fileProgress : nullptr, status, token, fetched);
    } catch (const std::exception&) {
        forget();
        const std::exception_ptr error = std::current_exception();
        if (dynamic_cast<const CancelledError*>(ExceptionObject(error)) != nullptr &&
            token.stop_requested()) {
            throw;
        }
        if (IsAccessDenied(error)) {
            AccessDeniedError denied("Access denied while downloading " + path + AccessDeniedAdvice());
            denied.SetData(std::string(FailureTag::Item), path);
            std::throw_with_nested(denied);
        }
        IoError failed("Failed to download file " + path, error);
        failed.SetData(std::string(FailureTag::Item), path);
        throw failed;
    }
    forget();
    const std::int32_t done = ++state.CompletedFiles;
    ++state.DirectFiles;
    const std::int64_t finished = state.FinishedBytes += std::max<std::int64_t>(0, file.size);
    {
        std::lock_guard lock(state.LogMutex);
        const auto now = state.Clock->SteadyNow();
        if (done < state.RegularUnits && UpdateProgressTexts::ShouldLogProgress(done, now, state.LastLog)) {
            state.LastLog = now;
            const double elapsed = SecondsSince(state.Started, now);
            std::string line = fmt::format("Regular file sync progress: {}/{} files, {}/{}", done,
                                           state.RegularUnits, ByteSizeFormatter::Format(finished),
                                           ByteSizeFormatter::Format(state.TotalRegularBytes));
            if (const auto rate = UpdateProgressTexts::FormatRate(done, elapsed, "files")) {
                line += ", " + *rate;
            }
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

// Fetches the regular files eight at a time; the first failure stops the others. False after
// a recorded failure.
bool RunRegularStage(GameUpdateService& engine, FullSyncRunState& state,
                     const std::vector<const FileEntry*>& files, const std::stop_token& token) {
    state.Started = state.Clock->SteadyNow();
    state.LastLog = state.Started;
    if (files.empty()) {
        return true;
    }
    Logger::Info(fmt::format("Regular file sync started: {} files, {}", files.size(),
                             ByteSizeFormatter::Format(state.TotalRegularBytes)));
    LinkedStopSource stage(token);
    std::atomic<std::size_t> next = 0;
    std::mutex failureMutex;
    std::exception_ptr failure;
    {
        std::vector<std::jthread> workers;
        const std::size_t count = std::min(RegularParallelism, files.size());
        for (std::size_t worker = 0; worker < count; ++worker) {
            workers.emplace_back([&] {
                for (std::size_t at = next++; at < files.size() && !stage.StopRequested(); at = next++) {
                    try {
                        DownloadRegularFile(engine, state, *files[at], stage.Token());
                    } catch (...) {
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
    }
    if (token.stop_requested()) {
        if (failure && dynamic_cast<const CancelledError*>(ExceptionObject(failure)) != nullptr) {
            std::rethrow_exception(failure);
        }
        throw CancelledError();
    }
    if (!failure) {
        return true;
    }
    if (IsAccessDenied(failure)) {
        engine.RecordFailure(ExceptionObject(failure)->what(), failure);
    } else {
        engine.RecordFailure("Regular file sync failed", failure);
    }
    return false;
}

// After a failed container install: a partial one is redone as a full rebuild unless the
// failure says the disk or the folder is the problem. False after a recorded failure.
bool InstallAfterFailure(GameUpdateService& engine, const PckRepairPlan& plan,
                         const std::exception_ptr& error, std::int32_t overallPercent,
                         IProgress<DualProgress>* sink, const std::stop_token& token) {
    const std::string path(plan.Container.Path());
    if (IsAccessDenied(error)) {
        engine.RecordFailure(
            "Failed to install PCK container " + path + ": Access denied" + AccessDeniedAdvice(), error,
            path);
        return false;
    }
    const std::string kind = LauncherFailures::ClassifyKind(error);
    if (plan.RequiresFullRebuild || kind == FailureKind::Disk || kind == FailureKind::Locked ||
        kind == FailureKind::Access) {
        engine.RecordFailure("Failed to install PCK container " + path, error, path);
        return false;
    }
    const std::vector<std::string> chain = LauncherFailures::DescribeChain(ExceptionObject(error));
    Logger::Warning(fmt::format("Partial PCK install of {} failed ({}); rebuilding the whole archive", path,
                                chain.empty() ? std::string() : chain.front()));
    engine.CheckedContainers().ForgetStamp(PckContainerState::ContainerKey(path));
    PckRepairPlan full;
    full.Container = plan.Container;
    full.Upserts.assign(plan.Container.Files().begin(), plan.Container.Files().end());
    full.RequiresFullRebuild = true;
    if (sink != nullptr) {
        DualProgress repairing = StageReport(DualProgress::PhaseInstalling, overallPercent, 0,
                                             "Repairing game archive " + path + "...");
        repairing.IsIndeterminate = true;
        sink->Report(repairing);
    }
    try {
        PckContainerInstall(engine).InstallPckContainer(full, token, nullptr);
    } catch (const std::exception&) {
        if (token.stop_requested()) {
            throw;
        }
        engine.RecordFailure("Failed to install PCK container " + path + " (partial and full rebuild)",
                             std::current_exception(), path);
        return false;
    }
    Logger::Info(fmt::format("PCK container {} rebuilt after a failed partial install", path));
    return true;
}

}  // namespace

FullSync::FullSync(GameUpdateService& engine) : engine_(engine) {}

bool FullSync::Run(const ChunkManifest& manifest, IProgress<DualProgress>* progress, std::stop_token token,
                   bool removeObsoleteEntries, const std::vector<FileHashInfo>* knownMismatches,
                   bool countVerifiedAsProgress) {
    ThrowIfStopRequested(token);
    const std::filesystem::path client = engine_.GameDirectory();
    Logger::Info(fmt::format("Preparing game synchronization to v{}", manifest.Version()));
    if (progress != nullptr) {
        DualProgress preparing = StageReport(DualProgress::PhasePreparing, 0, 0, "Preparing game files...");
        preparing.IsIndeterminate = true;
        progress->Report(preparing);
    }

    SyncTemporarySweep::Run(client, token);

    std::vector<FileHashInfo> mismatches;
    std::optional<ReleaseMetadata::InstallSnapshotAhead> snapshotAhead;
    if (knownMismatches != nullptr) {
        mismatches = *knownMismatches;
    } else {
        // The stages after the check may need the install snapshot: it is looked up meanwhile.
        snapshotAhead.emplace(engine_.Metadata(), token);
        ManifestVerifyOptions check;
        check.Phase = DualProgress::PhaseCheckingExistingFiles;
        mismatches = engine_.VerifyAgainstManifest(manifest, progress, token, check);
    }
    std::erase_if(mismatches, [&](const FileHashInfo& mismatch) {
        return IsVerifyExcluded(mismatch.Path, std::optional(client));
    });

    const PckContainerMap containers = PckRepairPlans::ContainersByKey(manifest);
    engine_.SnapshotArchives().CleanupUnusedInstallArchiveTemps(mismatches, containers);

    const auto bytesOf = [&](const PathSet& paths) {
        std::int64_t bytes = 0;
        for (const FileEntry& file : Json::Items(manifest.files)) {
            if (paths.contains(PckRepairPlans::ToForwardSlashes(Json::Text(file.path)))) {
                bytes += std::max<std::int64_t>(0, file.size);
            }
        }
        return bytes;
    };
    InstallBaselineProgress splitter(bytesOf(RegularMismatchPaths(mismatches, containers)),
                                     RegularStageEndPercent);
    RisingOverallProgress rising(progress);
    IProgress<DualProgress>* sink = rising.Sink();
    mismatches = engine_.SnapshotArchives().TryApplyInstallArchiveBaselines(manifest, mismatches, containers,
                                                                            sink, splitter, token);
    mismatches = engine_.SnapshotPackages().TryApplyRegularInstallPackages(manifest, mismatches, containers,
                                                                           sink, splitter, token);

    FullSyncRunState state;
    state.Progress = sink;
    state.Clock = &engine_.Clock();
    state.AllFetched = RegularFilesFetched;
    state.BaselinePercent = splitter.CompletedBytes() > 0 ? splitter.StepPercent() : 0;
    PathSet touchedScopes;
    for (const FileHashInfo& mismatch : mismatches) {
        touchedScopes.insert(VerificationTexts::GetVerificationScopePath(mismatch));
    }
    const PathSet remainingRegular = RegularMismatchPaths(mismatches, containers);

    const std::vector<PckRepairPlan> plans =
        PckRepairPlans::BuildPckRepairPlans(manifest, mismatches, containers);
    std::vector<const FileEntry*> downloads;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        if (remainingRegular.contains(PckRepairPlans::ToForwardSlashes(Json::Text(file.path)))) {
            downloads.push_back(&file);
            state.TotalRegularBytes += std::max<std::int64_t>(0, file.size);
        }
    }
    state.RegularUnits = static_cast<std::int32_t>(downloads.size());
    std::int32_t installUnits = state.RegularUnits;
    for (const PckRepairPlan& plan : plans) {
        installUnits += PckRepairPlans::GetPckInstallUnitCount(plan);
    }
    const std::int32_t verifiedUnits =
        countVerifiedAsProgress
            ? std::max(0, PckRepairPlans::GetManifestInstallUnitCount(manifest) - installUnits)
            : 0;
    const std::int32_t totalUnits = installUnits + verifiedUnits;
    std::string planLine = fmt::format(
        "SyncToManifest: v{}, {} files, {} PCK containers, {} regular download units, {} install units",
        manifest.Version(), downloads.size(), plans.size(), state.RegularUnits, installUnits);
    if (verifiedUnits > 0) {
        planLine += fmt::format(", progressBase={}/{} verified units", verifiedUnits, totalUnits);
    }
    Logger::Info(planLine);

    if (!RunRegularStage(engine_, state, downloads, token)) {
        return false;
    }

    std::int32_t unitsDone = state.CompletedFiles.load();
    if (state.RegularUnits > 0) {
        ReportProgress(sink, StageReport(DualProgress::PhaseDownloading, RegularStageEndPercent, 100,
                                         fmt::format("Download complete: {}/{} files", state.RegularUnits,
                                                     state.RegularUnits)));
    }
    const std::int32_t containerBase =
        state.RegularUnits > 0 || state.BaselinePercent > 0 ? RegularStageEndPercent : 0;
    if (state.DirectFiles.load() > 0) {
        Logger::Info(
            fmt::format("Regular files downloaded and installed directly: {}", state.DirectFiles.load()));
    }
    const auto containerPercent = [&](double doneUnits) {
        return totalUnits > 0
                   ? UpdateProgressTexts::MapProgressPercent(containerBase, 100, doneUnits / totalUnits)
                   : 1;
    };
    if (verifiedUnits > 0 && totalUnits > 0) {
        ReportProgress(sink, StageReport(DualProgress::PhaseInstalling, containerPercent(verifiedUnits), 0,
                                         "Existing files verified. Installing missing archives..."));
    }

    if (std::any_of(plans.begin(), plans.end(),
                    [](const PckRepairPlan& plan) { return plan.RequiresFullRebuild; })) {
        engine_.SetCurrentFullArchives(engine_.Metadata().LoadFullArchiveIndex(manifest, token));
    }

    const auto planCount = static_cast<std::int32_t>(plans.size());
    const GameUpdateService::PayloadCacheCleanup cleanup(engine_);
    for (std::int32_t index = 0; index < planCount; ++index) {
        ThrowIfStopRequested(token);
        const PckRepairPlan& plan = plans[static_cast<std::size_t>(index)];
        const std::string path(plan.Container.Path());
        const std::int32_t units = PckRepairPlans::GetPckInstallUnitCount(plan);
        const std::string fileName = path.substr(path.rfind('/') + 1);
        const std::string displayName = VerificationTexts::GetPckDisplayName(fileName);
        std::optional<std::string> writeSpeed;
        ProgressCallback<PckContainerProgress> containerProgress([&](const PckContainerProgress& value) {
            if (value.WriteSpeed && !value.WriteSpeed->empty()) {
                writeSpeed = value.WriteSpeed;
            }
            DualProgress report = PckInstallTexts::ToDualProgress(value, displayName);
            const double share = std::clamp(value.Percent / 100.0, 0.0, 1.0);
            report.OverallPercent = containerPercent(units * share + verifiedUnits + unitsDone);
            report.Message =
                PckInstallTexts::FormatPckInstallStatus(displayName, value, index + 1, planCount);
            report.WriteSpeedText = writeSpeed;
            sink->Report(report);
        });
        try {
            PckContainerInstall(engine_).InstallPckContainer(plan, token,
                                                             sink != nullptr ? &containerProgress : nullptr);
        } catch (const std::exception&) {
            if (token.stop_requested()) {
                throw;
            }
            if (!InstallAfterFailure(engine_, plan, std::current_exception(),
                                     containerPercent(verifiedUnits + unitsDone), sink, token)) {
                return false;
            }
        }
        unitsDone += units;
        DualProgress ready = StageReport(
            DualProgress::PhaseInstalling, containerPercent(verifiedUnits + unitsDone), 100,
            fmt::format("Installing game files: Archive {}/{} ready: {}", index + 1, planCount, path));
        ready.CurrentFileCaption = "CURRENT STEP";
        ready.TransferredCaption = "DOWNLOADED · THIS ARCHIVE";
        ready.TimeLeftCaption = "TIME LEFT · THIS STEP";
        ReportProgress(sink, ready);
    }
    if (totalUnits > 0) {
        ReportProgress(sink, StageReport(DualProgress::PhaseInstalling, 100, 100,
                                         "Archive installation complete. Checking game files..."));
    }

    if (removeObsoleteEntries) {
        engine_.RemoveObsoleteEntries(manifest, token);
    }
    engine_.Objects().EnsureManifestDirectories(manifest);

    if (touchedScopes.empty()) {
        return true;
    }
    ManifestVerifyOptions finalCheck;
    finalCheck.Scope = std::set<std::string>(touchedScopes.begin(), touchedScopes.end());
    finalCheck.Phase = DualProgress::PhaseVerifying;
    for (const FileHashInfo& mismatch : mismatches) {
        if (IsInnerFile(mismatch)) {
            finalCheck.TouchedInnerFiles.push_back(mismatch);
        } else if (const std::string key = PckRepairPlans::ToForwardSlashes(mismatch.Path);
                   containers.contains(key)) {
            finalCheck.ForcedContainers.insert(key);
        }
    }
    const std::vector<FileHashInfo> remaining =
        engine_.VerifyAgainstManifest(manifest, progress, token, finalCheck);
    if (remaining.empty()) {
        return true;
    }
    for (std::size_t index = 0; index < remaining.size() && index < MaxRemainingSamples; ++index) {
        Logger::Error("  " + VerificationTexts::FormatIntegritySample(remaining[index]));
    }
    engine_.RecordFailure(
        FailureKind::Damaged,
        fmt::format("SyncToManifest verification failed: {} entries still mismatched", remaining.size()),
        VerificationTexts::GetIntegrityDisplayPath(remaining.front()));
    return false;
}

}  // namespace QuendaLauncher
