#include "QuendaLauncher/Services/Update/Sync/DeltaRelease.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/Common/FailureRecorder.h"
#include "QuendaLauncher/Services/Update/Common/HashCacheHolder.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Containers/PckInstallTexts.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCacheRemoval.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"
#include "QuendaLauncher/Services/Update/Containers/ReleaseFullArchives.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sync/FullSync.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view StateFailure = "STATE";
// Payload bytes that fetches may run ahead of their installs beyond the next container's: one
// fetch window.
constexpr std::int64_t FetchAheadBytes = PckPayloadPrefetcher::InitialByteTarget;

// The ".pkx" partner of a container path ("/" separated); the path itself without an extension.
std::string PkxPartnerOf(std::string_view containerPath) {
    std::string path(containerPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t nameStart = path.find_last_of('/') + 1;
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= nameStart) {
        return path;
    }
    return path.substr(0, dot) + ".pkx";
}

bool ArchiveExists(const fs::path& clientFolder, std::string_view containerPath) {
    return Platform::QueryFile(ClientPathOf(clientFolder, containerPath)).has_value();
}

// Reports of a fetch that starts before its install: dropped until the install gives its sink,
// which outlives the fetch from then on.
class LateProgress final : public IProgress<PckContainerProgress> {
public:
    void Attach(IProgress<PckContainerProgress>* target) { target_.store(target); }
    void Report(const PckContainerProgress& report) override {
        if (IProgress<PckContainerProgress>* target = target_.load()) {
            target->Report(report);
        }
    }

private:
    std::atomic<IProgress<PckContainerProgress>*> target_{nullptr};
};

// The payload fetch of a partial container install, started while the container before it is
// still written, so that its network waits overlap that write. It is handed to the install as
// its fetch.
class EarlyPayloadFetch final : public IPckPayloadFetch {
public:
    EarlyPayloadFetch(const PckPayloadPrefetcherContext& context, const PckRepairPlan& plan, bool reports,
                      std::stop_token token)
        : prefetcher_(context, plan, std::move(token), reports ? &progress_ : nullptr) {
        prefetcher_.Start();
    }
    ~EarlyPayloadFetch() override { prefetcher_.Dispose(); }

    void Attach(IProgress<PckContainerProgress>* progress) { progress_.Attach(progress); }
    std::vector<RepairedFileInfo> CreateRepairedFiles() override { return prefetcher_.CreateRepairedFiles(); }
    std::size_t RequestCount() const override { return prefetcher_.Requests().size(); }
    void Start() override { prefetcher_.Start(); }

private:
    LateProgress progress_;  // before the prefetcher, which reports to it until disposed
    PckPayloadPrefetcher prefetcher_;
};

// One container of the delta to install, in the delta's order.
struct ContainerJob {
    PckRepairPlan Plan;
    std::string Path;
    // The archive is missing and the record is only a change set: the delta cannot apply.
    bool Missing = false;
};

}  // namespace

ChunkManifest DeltaRelease::CreateRegularOnlyDeltaManifest(const ChunkManifest& delta) {
    ChunkManifest regular;
    regular.version = delta.version;
    regular.buildId = delta.buildId;
    regular.createdAt = delta.createdAt;
    const auto files = Json::Items(delta.files);
    regular.files = std::vector<FileEntry>(files.begin(), files.end());
    regular.directories = delta.directories;
    regular.totalFiles = static_cast<std::int32_t>(regular.files->size());
    for (const FileEntry& file : *regular.files) {
        regular.totalSize += std::max<std::int64_t>(0, file.size);
    }
    regular.compressedSize = regular.totalSize;
    return regular;
}

bool DeltaRelease::Apply(const ChunkManifest& delta, IProgress<DualProgress>* progress,
                         std::stop_token token) {
    const FullSyncContext& sync = context_.Sync;
    const fs::path clientFolder = sync.Install.ClientFolder();
    Platform::CreateDirectories(clientFolder);
    const std::int32_t installed = sync.Metadata.ReadLocalGameVersion();

    if (delta.baseVersion >= 1 && installed >= 1 && delta.baseVersion != installed) {
        const std::string message =
            fmt::format("Update v{} expects installed game v{}, but local game is v{}.", delta.version,
                        delta.baseVersion, installed);
        sync.Failures.SetLastError(message);
        sync.Failures.Record(StateFailure, message);
        return false;
    }

    const auto files = Json::Items(delta.files);
    const auto containers = Json::Items(delta.pckContainers);
    const auto removedFiles = Json::Items(delta.removedFiles);
    const auto removedContainers = Json::Items(delta.removedPckContainers);
    Logger::Info(
        fmt::format("Applying game delta: v{} -> v{}, {} regular files, {} PCK containers, {} regular "
                    "removals, {} PCK removals",
                    delta.baseVersion, delta.version, files.size(), containers.size(), removedFiles.size(),
                    removedContainers.size()));

    std::vector<ContainerJob> jobs;
    for (const PckContainerEntry& container : containers) {
        const std::string path(container.Path());
        const bool needsFull = container.isFull || !ArchiveExists(clientFolder, path);
        if (!needsFull && container.Files().empty() && Json::Items(container.removedFiles).empty()) {
            continue;
        }
        ContainerJob& job = jobs.emplace_back();
        job.Path = path;
        job.Missing = needsFull && !container.isFull;
        job.Plan.Container = container;
        job.Plan.Upserts.assign(container.Files().begin(), container.Files().end());
        const auto removals = Json::Items(container.removedFiles);
        job.Plan.Removals.assign(removals.begin(), removals.end());
        job.Plan.RequiresFullRebuild = needsFull;
    }

    // A partial install's fetch starts while the regular files or the installs before it are
    // written: the next container's always, and once the regular files have arrived (their
    // downloads share the connection and the source's transfer slots) later ones while the
    // payloads of the fetches started and not yet installed stay within one fetch window. A
    // full install keeps its own fetch, which it may not need at all.
    // Which installs fetch early: partial ones with changes (a missing archive is a full install).
    const auto fetchedEarly = [](const ContainerJob& job) {
        return !job.Plan.RequiresFullRebuild && !job.Plan.Upserts.empty();
    };
    const auto startFetch = [&](std::size_t index) -> std::unique_ptr<EarlyPayloadFetch> {
        if (!fetchedEarly(jobs[index])) {
            return nullptr;
        }
        return std::make_unique<EarlyPayloadFetch>(sync.Install.Payloads, jobs[index].Plan,
                                                   progress != nullptr, token);
    };
    std::vector<std::unique_ptr<EarlyPayloadFetch>> fetches(jobs.size());
    std::vector<std::int64_t> fetchBytes(jobs.size(), 0);
    std::size_t considered = 0;
    std::int64_t aheadBytes = 0;
    const auto fetchAhead = [&](std::size_t next, bool furtherOnes) {
        while (considered < jobs.size() &&
               (considered <= next || (furtherOnes && aheadBytes < FetchAheadBytes))) {
            const std::size_t index = considered++;
            try {
                fetches[index] = startFetch(index);
            } catch (const std::exception&) {
                continue;  // the install meets the failure itself, in its turn
            }
            if (fetches[index]) {
                for (const PckInnerFileEntry& file : jobs[index].Plan.Upserts) {
                    fetchBytes[index] += std::max<std::int64_t>(0, file.size);
                }
                aheadBytes += fetchBytes[index];
            }
        }
    };
    // Their lookups in the installed archives pass over the entries that the last check recorded
    // with other digests (those the release changes), so the hash cache is taken before they start.
    if (std::any_of(jobs.begin(), jobs.end(), fetchedEarly)) {
        context_.HashCache.Load(context_.VerifyFolder() / LocalHashCache::FileName);
    }
    fetchAhead(0, files.empty());

    if (!files.empty()) {
        // The later fetches are started beside the download worker that brought the last regular
        // file, so that its write does not wait for them; they are all started before the
        // synchronisation returns, and nothing else touches the fetches until then.
        std::jthread laterFetches;
        FullSync regularFiles(sync);
        regularFiles.RegularFilesFetched = [&] { laterFetches = std::jthread([&] { fetchAhead(1, true); }); };
        const ChunkManifest regular = CreateRegularOnlyDeltaManifest(delta);
        const bool synchronised = regularFiles.Run(regular, GameSyncOptions{}, progress, token);
        if (laterFetches.joinable()) {
            laterFetches.join();
        }
        if (!synchronised) {
            return false;
        }
    }

    if (std::any_of(containers.begin(), containers.end(), [&](const PckContainerEntry& container) {
            return !ArchiveExists(clientFolder, container.Path());
        })) {
        sync.FullArchives.Set(sync.Metadata.LoadFullArchiveIndex(delta, token));
    } else {
        // What an earlier run left on the service may be another release's.
        sync.FullArchives.Set(std::nullopt);
    }

    // Removals of installed containers' payload caches overlap the installs after them.
    PckPayloadCacheRemoval::Batch payloadCacheRemovals(sync.PayloadCaches);
    PckContainerInstallContext install = sync.Install;
    install.RemovePayloadCache = payloadCacheRemovals.Remover();
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        ThrowIfStopRequested(token);
        const ContainerJob& job = jobs[index];
        if (job.Missing) {
            const std::string message =
                "Cannot apply partial PCK update because local archive is missing: " + job.Path +
                ". Run repair.";
            sync.Failures.SetLastError(message);
            sync.Failures.Record(StateFailure, message, job.Path);
            return false;
        }
        std::unique_ptr<EarlyPayloadFetch> current = std::move(fetches[index]);
        aheadBytes -= fetchBytes[index];
        fetchAhead(index + 1, true);
        PckPayloadFetchFactory fetch;
        if (current) {
            fetch = [&current](const PckRepairPlan&, std::stop_token, IProgress<PckContainerProgress>* sink) {
                current->Attach(sink);
                return std::unique_ptr<IPckPayloadFetch>(std::move(current));
            };
        }
        ProgressCallback<PckContainerProgress> containerProgress([&](const PckContainerProgress& report) {
            progress->Report(PckInstallTexts::ToDualProgress(report, job.Path));
        });
        PckContainerInstall(install, std::move(fetch))
            .InstallPckContainer(job.Plan, token, progress != nullptr ? &containerProgress : nullptr);
    }
    fetches.clear();

    ObjectDownloads& objects = sync.Install.Objects;
    for (const std::string& path : removedFiles) {
        objects.TryDeleteManagedPath(path);
    }
    for (const std::string& path : removedContainers) {
        objects.TryDeleteManagedPath(path);
        objects.TryDeleteManagedPath(PkxPartnerOf(path));
    }
    objects.EnsureManifestDirectories(delta);

    if (progress != nullptr) {
        DualProgress done;
        done.Phase = DualProgress::PhaseInstalling;
        done.OverallPercent = 100;
        done.FilePercent = 100;
        done.Message = fmt::format("Update applied: v{}", delta.version);
        progress->Report(done);
    }
    return true;
}

}  // namespace QuendaLauncher
