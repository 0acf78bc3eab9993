#pragma once
// Advance download of the next game release: reads the release the update sources announce,
// plans the objects the update to it will need, and fetches them into "<client folder>/.next"
// (paced while a client runs, never into the last 2 GiB of the disk). The update later takes
// each object over from there instead of asking a source for it (see ObjectDownloads).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/NextGameRelease.h"
#include "QuendaLauncher/Services/Update/Common/EngineFolders.h"
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePlan.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IDownloadService;
class ObjectDownloads;
class UpdateSources;

// What the advance download uses of the engine.
struct NextReleasePrefetchContext {
    // The mirrors small objects come from, in rotated health order.
    UpdateSources& Sources;
    // The announcement, the installed and announced releases' manifests and archive index.
    ReleaseMetadata& Metadata;
    // The prefetch folder, whole-object downloads and the per-source transfer gates.
    ObjectDownloads& Objects;
    std::shared_ptr<IDownloadService> Downloads;
    IClock& Clock;
    // Checks the small objects before they are kept.
    Quenda::Data::Pck::PckContentKeyProvider ContentKeys;
    // The client folder and the verify folder, where the announced manifest is cached.
    EngineFolders Folders;
};

class NextReleasePrefetch {
public:
    // Free bytes kept on the client's disk beyond what the pending objects need.
    static constexpr std::int64_t SpaceMargin = std::int64_t{2} << 30;
    // The longest announcement accepted; a longer answer is not an announcement.
    static constexpr std::size_t MaxAnnouncementBytes = 256;
    static constexpr std::string_view StateFileName = "next.json";

    // Free bytes of the disk that holds a path; -1 when it cannot be told.
    using SpaceQuery = std::function<std::int64_t(const std::filesystem::path&)>;
    // True while the prefetch must give way (a client of the folder runs).
    using PausePredicate = std::function<bool()>;

    // availableSpace: the file system's when unset.
    NextReleasePrefetch(NextReleasePrefetchContext context, SpaceQuery availableSpace);

    // "<version>+<build id>" as the sources announce it; none for anything else.
    static std::optional<NextGameRelease> ParseAnnouncement(std::string_view text);
    // The announced release; none when there is none or it cannot be read.
    std::optional<NextGameRelease> GetNextRelease(std::stop_token token);
    // Fetches what the update to the release will need; none when the run stopped before
    // planning (nothing to prefetch for this installation).
    std::optional<GamePrefetchProgress> PrefetchNextRelease(const NextGameRelease& release,
                                                            const PausePredicate& paused,
                                                            IProgress<GamePrefetchProgress>* progress,
                                                            std::stop_token token);
    // Deletes the prefetch folder; never fails.
    void ClearPrefetch(std::string_view reason);

    // The announced release's manifest, cached in the verify folder; none when it cannot be had
    // or describes another release.
    std::optional<ChunkManifest> LoadPrefetchManifest(const NextGameRelease& release, std::stop_token token);
    // Deletes every file of the prefetch folder that the plan does not name, keeping the state
    // file and partial downloads of planned whole objects.
    void RemoveUnplannedPrefetchObjects(const std::vector<PrefetchItem>& plan);
    // Writes the state file; a failure is logged.
    void WritePrefetchState(const NextGameRelease& release);

    // The file system's free bytes below the path's root; -1 on any failure.
    static std::int64_t GetAvailableDiskSpace(const std::filesystem::path& path);

private:
    void PrefetchSmallObject(const PrefetchItem& item, std::stop_token token);
    void PrefetchWholeObject(const PrefetchItem& item, std::stop_token token);
    std::vector<std::uint8_t> DownloadSourceBytes(std::string_view sourcePath, std::string_view displayName,
                                                  std::stop_token token);

    NextReleasePrefetchContext context_;
    SpaceQuery availableSpace_;
};

}  // namespace QuendaLauncher
