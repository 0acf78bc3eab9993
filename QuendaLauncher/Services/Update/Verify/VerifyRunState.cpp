/*
 * Runs the hashing pass on a group of threads and keeps the state that the container pass draws
 * on. HashFiles hands out files by a shared index, HashOneFile compares each hash and records
 * differences, and ReportHashing turns the running count into progress. Counters are atomic and
 * the mismatch list has its own lock, so workers need no other coordination. For the container
 * pass, StartContainerPass comes first, since it clears the reference manifest that
 * GetReferenceManifest then loads once and keeps.
 */
#include "QuendaLauncher/Services/Update/Verify/VerifyRunState.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/IHashService.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

namespace {

constexpr std::int32_t HashingReportEvery = 50;
constexpr std::int32_t HashingStart = 15;
constexpr std::int32_t HashingEnd = 55;
constexpr std::int32_t ContainersStart = 55;
constexpr std::int32_t ContainersEnd = 100;
constexpr std::string_view FilesUnit = "files";

std::string BuildIdText(std::string_view buildId) {
    return buildId.empty() ? "no-build-id" : std::string(buildId);
}

std::string ContainerScopePath(const PckContainerEntry& container) {
    std::string path(container.Path());
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

VerifyRunState::VerifyRunState(VerifyRunSettings settings, IClock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

// The library may report 0 processors when it cannot tell, and the minimum covers that: 0 or 2
// gives 4, 16 gives 16. The value is worked out once per process.
std::int32_t VerifyRunState::HashParallelism() {
    static const std::int32_t parallelism =
        std::max<std::int32_t>(4, static_cast<std::int32_t>(std::thread::hardware_concurrency()));
    return parallelism;
}

// An empty filter must be tested before the call, because calling an empty std::function throws.
bool VerifyRunState::IsInScope(const FileHashInfo& entry) const {
    return !settings_.ScopeFilter ||
           settings_.ScopeFilter(VerificationTexts::GetVerificationScopePath(entry));
}

bool VerifyRunState::IsInScope(const PckContainerEntry& container) const {
    return !settings_.ScopeFilter || settings_.ScopeFilter(ContainerScopePath(container));
}

bool VerifyRunState::IsNotExcluded(const PckContainerEntry& container) const {
    return !IsVerifyExcluded(container.Path(), settings_.GameDirectory);
}

// Blocks until the workers have finished. An empty list starts no thread and returns at once.
void VerifyRunState::HashFiles(std::span<const FileHashInfo> files) {
    filesProcessed_ = 0;
    hashesComputed_ = 0;
    hashMismatches_ = 0;
    filesToHash_ = static_cast<std::int32_t>(files.size());
    hashingStart_ = clock_.SteadyNow();

    // A fixed set of workers takes the files in turn, so that at most Parallelism are read at
    // once however many files there are.
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto work = [&] {
        // The atomic increment gives each index to one worker only. Once a failure is flagged, a
        // worker drops the index it has just claimed and leaves, so some files stay unchecked,
        // which is acceptable because the pass then ends with that failure.
        for (std::size_t index = next++; index < files.size() && !failed; index = next++) {
            try {
                HashOneFile(files[index]);
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is kept
                // here for the calling thread. Later failures are dropped in favour of the first
                // one stored.
                std::lock_guard lock(failureMutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    const std::int32_t parallelism = settings_.Parallelism > 0 ? settings_.Parallelism : HashParallelism();
    // Never more threads than files: 3 files with a parallelism of 8 start 3 workers.
    const std::size_t workers = std::min<std::size_t>(files.size(), static_cast<std::size_t>(parallelism));
    {
        // The jthread destructors join at the end of this block. That must happen before the
        // failure is read without its lock, and before the locals captured by reference go away.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back(work);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs on a worker thread. A stop request is raised here as an exception and so travels the same
// way as a read failure.
void VerifyRunState::HashOneFile(const FileHashInfo& entry) {
    ThrowIfStopRequested(settings_.Token);
    const std::filesystem::path& folder = settings_.GameDirectory;
    const std::filesystem::path fullPath = ResolveUnderRoot(folder, entry.Path);

    std::optional<std::string> hash;
    if (!settings_.ForceFull) {
        hash = settings_.Cache->TryGet(fullPath, folder);
        if (hash) {
            ++cacheHits_;
        }
    }
    if (!hash) {
        // The size and stamp are taken before the read: a file changed while it is hashed is
        // then stored under its old stamp and hashed again next time, never trusted as is.
        const std::optional<std::uintmax_t> size = Platform::FileSize(fullPath);
        const std::optional<std::int64_t> stamp = LocalHashCache::LastWriteTicks(fullPath);
        hash = settings_.Hashes->ComputeFileHash(fullPath, settings_.Token);
        if (size && stamp) {
            // Stored even when the hash turns out wrong: the cache records what is on disk, not
            // what the manifest expects. Without both size and stamp there is nothing to validate
            // the entry by later, so it is not stored.
            settings_.Cache->Set(LocalHashCache::RelativeKey(fullPath, folder), *hash,
                                 static_cast<std::int64_t>(*size), *stamp);
        }
        ++hashesComputed_;
    }
    if (!EqualsIgnoringAsciiCase(*hash, entry.Hash)) {
        ++hashMismatches_;
        AddMismatch(entry);
    }
    // The incremented value itself is passed on, so each worker reports its own count and exactly
    // one of them sees the total. A mismatching file counts as processed; one that threw does not.
    ReportHashing(++filesProcessed_);
}

// Reports every 50 files and at the end: 120 files give reports at 50, 100 and 120. Workers call
// this without a lock, so the progress receiver must accept calls from several threads.
void VerifyRunState::ReportHashing(std::int32_t processed) {
    const std::int32_t total = filesToHash_;
    if (settings_.Progress == nullptr || total <= 0 ||
        (processed % HashingReportEvery != 0 && processed != total)) {
        return;
    }
    const double seconds = SecondsSince(hashingStart_);
    DualProgress report;
    report.OverallPercent = UpdateProgressTexts::InterpolatePercent(HashingStart, HashingEnd,
                                                                    static_cast<double>(processed) / total);
    // Widened to 64 bits before multiplying, as a 32-bit product would overflow above 21,474,836
    // files. The division rounds down: 50 of 120 gives 41.
    report.FilePercent = static_cast<std::int32_t>(static_cast<std::int64_t>(processed) * 100 / total);
    report.Message = "Hashing: " + std::to_string(processed) + "/" + std::to_string(total);
    report.SpeedText = UpdateProgressTexts::FormatRate(processed, seconds, FilesUnit);
    report.EtaText = UpdateProgressTexts::FormatTimeLeft(processed, total - processed, seconds);
    settings_.Progress->Report(report);
}

// Forgets the reference manifest of an earlier pass, so a pointer obtained from
// GetReferenceManifest before this call must not be used afterwards.
void VerifyRunState::StartContainerPass(std::int32_t containers, std::int32_t innerTotal) {
    referenceResolved_ = false;
    reference_.reset();
    containers_ = containers;
    innerFilesTotal_ = innerTotal;
    innerFilesDone_ = 0;
    containerStart_ = clock_.SteadyNow();
}

void VerifyRunState::AddInnerFilesDone(std::int32_t count) {
    innerFilesDone_ += count;
}

std::optional<ChunkManifest> VerifyRunState::LoadPckReferenceManifest(
    const ChunkManifest& target, const std::optional<GameManifest>& installed,
    const QuickCheckManifestLoader& load) {
    try {
        if (!installed || installed->Version() <= 0) {
            return std::nullopt;
        }
        const std::string_view installedBuild = Trim(installed->BuildId());
        // Equal versions are not enough when the installed build id is known: version 7 build "a"
        // against target version 7 build "b" goes to the loader, while version 7 with a blank
        // build id yields the target.
        if (installed->Version() == target.Version() &&
            (installedBuild.empty() || EqualsIgnoringAsciiCase(installedBuild, target.BuildId()))) {
            return target;
        }
        return load ? load(*installed) : std::nullopt;
    } catch (const std::exception& error) {
        Logger::Warning("PCK reference manifest could not be read: " + std::string(error.what()));
        return std::nullopt;
    }
}

// Takes no lock, so it must not be called from several threads at once. The pointer refers to a
// member and stays valid until the next StartContainerPass or the end of this object.
const ChunkManifest* VerifyRunState::GetReferenceManifest() {
    if (!referenceResolved_) {
        // Set before the lookup, so a manifest that cannot be had is neither looked up nor logged
        // again for each container.
        referenceResolved_ = true;
        if (settings_.Target != nullptr) {
            reference_ = LoadPckReferenceManifest(*settings_.Target, settings_.Installed,
                                                  settings_.LoadQuickCheckManifest);
        }
        if (reference_) {
            Logger::Info("PCK reference manifest: installed v" + std::to_string(reference_->Version()) +
                         " (" + BuildIdText(reference_->BuildId()) + ") for target v" +
                         std::to_string(settings_.Target->Version()));
        } else {
            const GameManifest* installed = settings_.Installed ? &*settings_.Installed : nullptr;
            Logger::Info("PCK reference manifest unavailable: installed v" +
                         std::to_string(installed ? installed->Version() : 0) + " (" +
                         BuildIdText(installed ? installed->BuildId() : std::string_view()) + ")");
        }
    }
    return reference_ ? &*reference_ : nullptr;
}

// Taken by value, so the entry is copied before the lock is held and only moved under it.
void VerifyRunState::AddMismatch(FileHashInfo entry) {
    std::lock_guard lock(mismatchMutex_);
    mismatches_.push_back(std::move(entry));
}

// Returns a copy made under the lock, because a reference could be invalidated by a worker adding
// an entry.
std::vector<FileHashInfo> VerifyRunState::Mismatches() const {
    std::lock_guard lock(mismatchMutex_);
    return mismatches_;
}

double VerifyRunState::SecondsSince(std::chrono::steady_clock::time_point start) const {
    return QuendaLauncher::SecondsSince(clock_, start);
}

}  // namespace QuendaLauncher
