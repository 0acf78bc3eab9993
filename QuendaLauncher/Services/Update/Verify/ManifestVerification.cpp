/*
 * Compares the client folder with a manifest and returns the regular files and archive entries
 * that are missing or differ. Run validates the manifest, narrows it to the requested scope and
 * settles pending archive transactions before it reads any archive. Then a cheap size pass picks
 * the files worth hashing, a hash pass reads those, and the archives follow one by one.
 * VerifyRunState gathers the mismatches; those of the archives wait in a list of their own and
 * join at the end. The hash and archive passes share one hash cache, which is saved at checkpoints
 * and again after the last archive.
 */
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashCacheHolder.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/Containers/PckArchiveCheck.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Verify/HashCacheCheckpointer.h"
#include "QuendaLauncher/Services/Update/Verify/VerifyManifestCheck.h"
#include "QuendaLauncher/Services/Update/Verify/VerifyRunState.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

constexpr std::int32_t SizeReportEvery = 200;
// The size check fills the overall bar from 0 to 15 percent, and the hash pass starts from there.
constexpr std::int32_t SizeBandEnd = 15;
// Keeps the sample line in the log short when thousands of files differ.
constexpr std::size_t SampleCount = 8;

// Forwards every report with the run's phase stamped on it.
class PhaseProgress final : public IProgress<DualProgress> {
public:
    // Only a reference is kept, so the receiver has to outlive this object.
    PhaseProgress(IProgress<DualProgress>& inner, std::int32_t phase) : inner_(inner), phase_(phase) {}
    void Report(const DualProgress& value) override { inner_.Report(value.WithPhase(phase_)); }

private:
    IProgress<DualProgress>& inner_;
    std::int32_t phase_;
};

std::string PhaseName(std::int32_t phase) {
    switch (phase) {
        case DualProgress::PhasePreparing:
            return "Preparing";
        case DualProgress::PhaseCheckingExistingFiles:
            return "CheckingExistingFiles";
        case DualProgress::PhaseDownloading:
            return "Downloading";
        case DualProgress::PhaseInstalling:
            return "Installing";
        case DualProgress::PhaseVerifying:
            return "Verifying";
        default:
            // An unknown phase is logged as its number instead of failing the run.
            return std::to_string(phase);
    }
}

// Brings container paths to the spelling used for scope lookups: "data\a.pck" becomes
// "data/a.pck". Upper and lower case stay as they are.
std::string SlashPath(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

double Seconds(const IClock& clock, std::chrono::steady_clock::time_point start) {
    return SecondsSince(clock, start);
}

// The progress pointer is null when the caller of Run gave no sink, and it is handed on as it is.
void ReportStep(IProgress<DualProgress>* progress, std::string message) {
    DualProgress report;
    report.Message = std::move(message);
    report.IsStepStart = true;
    ReportProgress(progress, report);
}

}  // namespace

ManifestVerification::ManifestVerification(ManifestVerificationContext context)
    : context_(std::move(context)) {}

std::vector<FileHashInfo> ManifestVerification::Run(const ChunkManifest& manifest,
                                                    IProgress<DualProgress>* sink, std::stop_token token,
                                                    const ManifestVerifyOptions& options) {
    // Before any path of the manifest reaches the file system.
    CheckManifestForVerification(manifest);

    // Lives on the stack of Run, and the run state and the archive check hold pointers to it, so
    // nothing may report through it after Run returns.
    std::optional<PhaseProgress> phased;
    if (sink != nullptr) {
        phased.emplace(*sink, options.Phase);
    }
    IProgress<DualProgress>* progress = phased ? &*phased : nullptr;
    IClock& clock = context_.Clock;
    const fs::path folder = context_.Folders.Client();
    const std::string build = manifest.BuildId().empty() ? "no-build-id" : std::string(manifest.BuildId());

    Logger::Info(
        fmt::format("Checking local files against v{}: {}", manifest.Version(), PhaseName(options.Phase)));
    ReportStep(progress, "Preparing local file check...");
    const auto overallStart = clock.SteadyNow();
    const fs::path verifyFolder = context_.Folders.Verify();
    const std::optional<GameManifest> installed = context_.Metadata.ReadLocalGameManifest();

    // No scope means everything is checked. An empty scope is something else: it leaves nothing
    // in.
    const auto inScope = [&](const std::string& scopePath) {
        return !options.Scope || options.Scope->contains(scopePath);
    };
    std::vector<FileHashInfo> regular;
    std::int64_t regularBytes = 0;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        FileHashInfo entry = FileHashInfo::From(file);
        if (inScope(VerificationTexts::GetVerificationScopePath(entry))) {
            // A file without a size adds nothing here; the sum is only used in the diagnostics
            // line. It has to be read before the entry is moved away.
            regularBytes += entry.Size.value_or(0);
            regular.push_back(std::move(entry));
        }
    }
    std::vector<PckContainerEntry> containers;
    std::int64_t archiveBytes = 0;
    std::int64_t innerTotal = 0;
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        // Excluded archives are dropped at once and do not show up in any count. Excluded regular
        // files stay in their list and are skipped only in the size pass, so they still count in
        // its progress and in the final message.
        if (inScope(SlashPath(container.Path())) && !IsVerifyExcluded(container.Path(), folder)) {
            archiveBytes += container.ArchiveSize();
            innerTotal += static_cast<std::int64_t>(container.Files().size());
            containers.push_back(container);
        }
    }

    // Done for all archives before the cache is loaded and the passes begin, so that no archive is
    // judged while an earlier change to it is still pending.
    for (const PckContainerEntry& container : containers) {
        ThrowIfStopRequested(token);
        ReportStep(progress, "Checking archive state: " + std::string(container.Path()));
        context_.Patches->RecoverPendingTransaction(ResolveUnderRoot(folder, container.Path()), token);
    }

    Logger::Debug(fmt::format("Manifest loaded: {} regular files, {} PCK containers for version {}",
                              regular.size(), containers.size(), manifest.Version()));
    const fs::path cacheFile = verifyFolder / LocalHashCache::FileName;
    ReportStep(progress, "Loading previous file checks...");
    // The run state and the archive check get this cache as a raw pointer; this shared pointer
    // keeps it alive until both are done.
    const std::shared_ptr<LocalHashCache> cache = context_.HashCache.Load(cacheFile);
    // Its interval starts here, so an unforced save in the first ten seconds of the run does
    // nothing.
    HashCacheCheckpointer checkpointer(cacheFile, clock);
    Logger::Debug(fmt::format(
        "Verify diagnostics: clientPath={}, manifest=v{} ({}), regular={}/{}, pck={}/{}, pckInner={}, "
        "hashCache={} entries at {}, parallelHashing={}, processors={}, largestPck=[{}]",
        folder.string(), manifest.Version(), build, regular.size(), ByteSizeFormatter::Format(regularBytes),
        containers.size(), ByteSizeFormatter::Format(archiveBytes), innerTotal, cache->Count(),
        cacheFile.string(), VerifyRunState::HashParallelism(), std::thread::hardware_concurrency(),
        VerificationTexts::FormatLargestContainers(containers)));

    // Hashes, cache, progress and manifest are passed as plain pointers. What they point to must
    // outlive the state, so keep the locals among them declared before it.
    VerifyRunSettings settings;
    settings.GameDirectory = folder;
    settings.Hashes = context_.Hashes.get();
    settings.Cache = cache.get();
    settings.Progress = progress;
    settings.ForceFull = options.FullCheck;
    settings.Target = &manifest;
    settings.Installed = installed;
    // Passed as a function, so the installed release's manifest is loaded only if the run asks for
    // it.
    settings.LoadQuickCheckManifest = [this](const GameManifest& local) {
        return context_.Metadata.TryLoadQuickCheckManifest(local);
    };
    settings.Token = token;
    VerifyRunState state(std::move(settings), clock);

    // Phase 1: presence and size.
    const auto sizeStart = clock.SteadyNow();
    std::vector<FileHashInfo> toHash;
    std::int32_t regularMissing = 0;
    std::int32_t regularSize = 0;
    const auto n = static_cast<std::int32_t>(regular.size());
    for (std::int32_t i = 1; i <= n; ++i) {
        ThrowIfStopRequested(token);
        const FileHashInfo& entry = regular[i - 1];
        // An excluded file is neither a mismatch nor hashed, but it still moves the progress on.
        if (!IsVerifyExcluded(entry.Path, folder)) {
            std::error_code error;
            const fs::path path = ResolveUnderRoot(folder, entry.Path);
            const std::uintmax_t length = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
            if (!fs::is_regular_file(path, error)) {
                // This counter and the one for sizes only feed the log; the result comes from the
                // mismatches added to the state.
                ++regularMissing;
                state.AddMismatch(entry);
            } else if (error || static_cast<std::int64_t>(length) != entry.Size.value_or(-1)) {
                ++regularSize;
                state.AddMismatch(entry);
            } else {
                // Only a matching size makes reading the contents worthwhile. A file of the wrong
                // size is already known to differ.
                toHash.push_back(entry);
            }
        }
        // With 450 files, reports go out at 200, 400 and 450. With no files the loop body never
        // runs, so the divisions by n below cannot divide by zero.
        if (progress != nullptr && (i % SizeReportEvery == 0 || i == n)) {
            const double seconds = Seconds(clock, sizeStart);
            DualProgress report;
            report.OverallPercent = UpdateProgressTexts::InterpolatePercent(0, SizeBandEnd, double(i) / n);
            // The product is made in 64 bits because i * 100 would overflow 32 bits above
            // 21,474,836 files.
            report.FilePercent = static_cast<std::int32_t>(std::int64_t{i} * 100 / n);
            report.Message = fmt::format("Size check: {}/{}", i, n);
            report.SpeedText = UpdateProgressTexts::FormatRate(i, seconds, "files");
            report.EtaText = UpdateProgressTexts::FormatTimeLeft(i, n - i, seconds);
            progress->Report(report);
        }
    }
    const double sizeSeconds = Seconds(clock, sizeStart);
    Logger::Debug(fmt::format(
        "Phase 1: {} corrupted (size/missing), {} need hash check, elapsed={:.1f}s, "
        "rate={:.0f} files/s",
        regularMissing + regularSize, toHash.size(), sizeSeconds, sizeSeconds > 0 ? n / sizeSeconds : 0.0));

    // Phase 2: contents of the files whose size matched.
    const auto hashStart = clock.SteadyNow();
    // When no file passed the size check, this step is not announced and the hash pass is left
    // out.
    if (!toHash.empty()) {
        DualProgress report;
        report.OverallPercent = SizeBandEnd;
        report.IsStepStart = true;
        report.Message = fmt::format("Checking file contents: 0/{}", toHash.size());
        ReportProgress(progress, report);
        state.HashFiles(toHash);
    }
    const double hashSeconds = Seconds(clock, hashStart);
    Logger::Debug(
        fmt::format("Phase 2: {} corrupted ({} files in {:.1f}s, {} computed, {} from mtime cache, "
                    "{:.0f} files/s)",
                    state.HashMismatches(), toHash.size(), hashSeconds, state.HashesComputed(),
                    state.CacheHits(), hashSeconds > 0 ? toHash.size() / hashSeconds : 0.0));

    // Phase 3: the archives, one at a time.
    const auto containerCount = static_cast<std::int32_t>(containers.size());
    state.StartContainerPass(containerCount, static_cast<std::int32_t>(innerTotal));
    std::vector<FileHashInfo> archiveMismatches;
    // Carries the inputs, the counters and the mismatch list through all archives. Its callbacks
    // capture locals of Run by reference, so it must not be kept beyond this call.
    PckArchiveCheckRun run;
    run.Manifest = &manifest;
    run.Cache = cache.get();
    // The archive check decides when a checkpoint is worth offering; the checkpointer decides
    // whether it is written.
    run.Checkpoint = [&](std::string_view reason, bool force) { checkpointer.Save(*cache, reason, force); };
    run.Mismatches = &archiveMismatches;
    // Asked for through the state, so the archive check gets the reference manifest only when it
    // calls this.
    run.ReferenceManifest = [&state] { return state.GetReferenceManifest(); };
    for (const FileHashInfo& touched : options.TouchedInnerFiles) {
        // Touched files without a container are regular files, which the first two passes have
        // already covered.
        if (touched.ContainerPath && !touched.ContainerPath->empty()) {
            // Several touched files of one archive gather under one key, so the check finds them
            // together.
            run.Hints[PckContainerState::HintKey(*touched.ContainerPath)].push_back(touched);
        }
    }
    for (const std::string& forced : options.ForcedContainers) {
        // Upper case makes the lookup independent of spelling: "Data.pck" and "data.pck" give the
        // same entry. A lookup in this set has to build its key the same way.
        run.ForcedContainers.insert(ToUpperInvariant(PckContainerState::ContainerKey(forced)));
    }
    run.FullCheck = options.FullCheck;
    run.InnerTotal = innerTotal;
    run.Started = clock.SteadyNow();
    run.Progress = progress;
    run.Phase = options.Phase;
    PckContainerState containerState(*context_.Patches, context_.Checked, folder);
    PckArchiveCheck check(*context_.Patches, containerState, folder, clock);
    // The index and the total go along so that progress can be placed within the whole pass.
    for (std::int32_t k = 0; k < containerCount; ++k) {
        check.CheckContainer(run, containers[k], k, containerCount, token);
    }
    // A reference into run, read only after the last archive has added its numbers.
    const PckCheckCounters& counters = run.Counters;
    Logger::Info(fmt::format(
        "Phase 3: {} corrupted in PCK containers ({} containers in {:.1f}s, markSkips={}, "
        "indexChecks={}, innerReads={}, fullChecks={}, mode={})",
        archiveMismatches.size(), containerCount, Seconds(clock, run.Started), counters.MarkSkips,
        counters.IndexChecks, counters.InnerReads, counters.PckExact, options.FullCheck ? "full" : "fast"));
    // A stop request seen here ends the run with an exception instead of a result. The cache file
    // then stays as the last checkpoint left it.
    ThrowIfStopRequested(token);

    // Saves directly, past the checkpointer's interval, so the last results are written too. The
    // cache only spares later runs some work, so a failed save does not change the outcome of this
    // one.
    try {
        cache->Save(cacheFile);
    } catch (const std::exception& error) {
        Logger::Warning("Failed to save hash cache: " + std::string(error.what()));
    }

    // The entries are moved into the state, so the list must not be read after this loop. It has
    // to run before the result is taken, or the archive mismatches would be lost.
    for (FileHashInfo& entry : archiveMismatches) {
        state.AddMismatch(std::move(entry));
    }
    std::vector<FileHashInfo> result = state.Mismatches();
    const double overallSeconds = Seconds(clock, overallStart);
    Logger::Info(fmt::format("FullCheck completed in {:.1f}s: {} corrupted", overallSeconds, result.size()));
    if (!result.empty()) {
        // Without a local record the line shows v0 and "?" for the installed build.
        Logger::Warning(fmt::format(
            "IntegritySummary: manifest=v{} build={}, local=v{} localBuild={}, total={}, regularMissing={}, "
            "regularSize={}, regularHash={}, pckMissing={}, pckExact={}, pckArchiveSize={}, "
            "pckArchiveHash={}, "
            "pckInner={}, pckUnreadable={}, pckFailed={}, elapsed={:.1f}s",
            manifest.Version(), manifest.BuildId().empty() ? "?" : manifest.BuildId(),
            installed ? installed->Version() : 0,
            installed && !installed->BuildId().empty() ? installed->BuildId() : "?", result.size(),
            regularMissing, regularSize, state.HashMismatches(), counters.PckMissing, counters.PckExact,
            counters.PckArchiveSize, counters.PckArchiveHash, counters.PckInner, counters.PckUnreadable,
            counters.PckFailed, overallSeconds));
        std::string samples;
        // Takes the first eight entries in the order of the result, or fewer when there are not
        // that many.
        for (std::size_t i = 0; i < result.size() && i < SampleCount; ++i) {
            samples += (i == 0 ? "" : "; ") + VerificationTexts::FormatIntegritySample(result[i]);
        }
        Logger::Warning("IntegritySamples: sample=" + samples);
    }

    // Sent even when files differ: 100 percent says that the check has ended, while the returned
    // list says what has to be repaired.
    DualProgress done;
    done.OverallPercent = 100;
    done.FilePercent = 100;
    done.Message =
        fmt::format("File check complete: {} files, {} archives", regular.size(), containers.size());
    ReportProgress(progress, done);
    return result;
}

}  // namespace QuendaLauncher
