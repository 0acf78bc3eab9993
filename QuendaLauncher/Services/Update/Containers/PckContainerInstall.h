#pragma once
// Installs one container of a release by its repair plan: from the release's prebuilt archive
// when the whole container is missing, else by writing its inner files anew or changing only
// those that differ. The inner files come from a payload fetch that runs ahead of the writer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/FullArchiveIndex.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerRecords.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IHashService;
class IPckPatchService;
class ObjectDownloads;
class PckCheckedContainers;
class ReleaseFullArchives;

// The inner files of one plan, fetched ahead of the writer. Destroying it cancels the fetches
// still outstanding.
class IPckPayloadFetch {
public:
    virtual ~IPckPayloadFetch() = default;
    // One file per payload the plan needs; loading one waits for its fetch.
    virtual std::vector<RepairedFileInfo> CreateRepairedFiles() = 0;
    virtual std::size_t RequestCount() const = 0;
    virtual void Start() = 0;
};

using PckPayloadFetchFactory = std::function<std::unique_ptr<IPckPayloadFetch>(
    const PckRepairPlan& plan, std::stop_token token, IProgress<PckContainerProgress>* progress)>;

// What a container install uses of the engine.
struct PckContainerInstallContext {
    // Writes the archives; an install without one fails when it comes to writing.
    std::shared_ptr<IPckPatchService> Patches;
    // The prebuilt archives downloaded whole, and the copies the next-release prefetch left.
    ObjectDownloads& Objects;
    // The checks of this process, which a partial install may trust for its archive.
    PckCheckedContainers& Checked;
    // The prebuilt archives a full rebuild takes first.
    const ReleaseFullArchives& FullArchives;
    IClock& Clock;
    std::function<std::filesystem::path()> ClientFolder;
    // Removes a container's payload cache once it is installed.
    std::function<void(std::string_view containerPath)> RemovePayloadCache;
    // What the prefetcher that fetches a plan's inner files uses, unless the install is given a
    // fetch of its own.
    PckPayloadPrefetcherContext Payloads;
    // Stamps the write lines of the archives installed.
    std::string LauncherVersion;
};

// Facts of installed files that the checks of a client folder compare.
class PckInstalledFiles {
public:
    // Mixed from the lengths and last-write times of the .pck and its .pkx; the .pck must exist.
    static std::int64_t GetPckArchiveStamp(const std::filesystem::path& pckPath);
    // The file's length, plus its ".pkx" partner's when the path ends in ".pck".
    static std::int64_t GetInstalledPckPairSize(const std::filesystem::path& clientFolder,
                                                std::string_view relativePath);
    static std::int64_t GetInstalledFileLength(const std::filesystem::path& clientFolder,
                                               std::string_view relativePath);
    static std::string ComputeInstalledFileHash(const std::filesystem::path& clientFolder,
                                                std::string_view relativePath, IHashService& hashes,
                                                std::stop_token token);
};

class PckContainerInstall {
public:
    // Inner files this many percent of a container's progress are fetched in; the rest is writing.
    static constexpr std::int32_t FetchPercent = 65;

    // Without a fetch, a payload prefetcher over the context's payloads fetches the inner files.
    explicit PckContainerInstall(PckContainerInstallContext context, PckPayloadFetchFactory fetch = {});

    // Installs the plan: the prebuilt archive first for a full rebuild of a container the release
    // publishes one for, else a write from the fetched inner files. The payload cache of the
    // container is deleted once it is installed and kept when the install fails.
    void InstallPckContainer(const PckRepairPlan& plan, std::stop_token token,
                             IProgress<PckContainerProgress>* progress);

    // True when the container now holds the prebuilt archive, checked by its sizes and combined
    // hash before it replaces whatever is there under the repair journal. False (nothing
    // installed, no temporary left) when the entry is incomplete, a journal of the archive is
    // pending, or the download or its checks failed.
    bool TryInstallFullPckArchive(const PckContainerEntry& container, const PckFullArchive& archive,
                                  IProgress<PckContainerProgress>* progress, std::stop_token token);

    // Writes the container anew from all its inner files, save progress mapped from startPercent.
    void RebuildPckContainer(const PckContainerEntry& container, const std::vector<RepairedFileInfo>& files,
                             std::int32_t startPercent, IProgress<PckContainerProgress>* progress,
                             std::stop_token token);

    // Writes and removes some inner files of the existing archive; NotFoundError when it is gone.
    void RepairPckContainer(const PckContainerEntry& container, const std::vector<RepairedFileInfo>& files,
                            const std::vector<std::string>& removals, std::int32_t startPercent,
                            IProgress<PckContainerProgress>* progress, std::stop_token token);

private:
    std::filesystem::path ArchivePathOf(const PckContainerEntry& container) const;
    void DeletePayloadCache(const PckContainerEntry& container) const;

    PckContainerInstallContext context_;
    PckPayloadFetchFactory fetch_;
};

}  // namespace QuendaLauncher
