#pragma once
// Which objects the update from the installed release to an announced one will ask the update
// sources for: binary patches or whole objects for regular files, ready-made archives for
// containers missing locally, and a payload bundle or the changed payloads (one per content hash)
// for containers that are there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

namespace QuendaLauncher {

struct PrefetchItem {
    std::string SourcePath;           // below an update source's base; the item's key in a plan
    std::int64_t Size = 0;            // of the object as the source stores it
    std::optional<std::string> Hash;  // of the content; none for whole archives and bundles
    std::string DisplayPath;
    bool SourceEncrypted = false;
    std::optional<std::string> PckRelativePath;  // the container of an inner-file payload
    bool WholeObject = false;                    // fetched to a file rather than into memory

    std::string ToString() const;
    friend bool operator==(const PrefetchItem&, const PrefetchItem&) = default;
};

// Items by source path, letter case ignored, in the order they were added; the first item of a
// path wins.
class PrefetchPlan {
public:
    // Makes the item's source path safe (InvalidDataError for unsafe text) and adds the item
    // unless its path is planned already.
    void Add(PrefetchItem item);
    const std::vector<PrefetchItem>& Items() const { return items_; }

private:
    std::vector<PrefetchItem> items_;
    std::unordered_map<std::string, std::size_t> byKey_;
};

// The plan from the installed release's manifest to the announced one's. The client folder
// tells which containers are missing; loadFullArchives gives the announced release's
// ready-made archives and is called at most once (none counts as an empty index).
std::vector<PrefetchItem> PlanPrefetch(
    const ChunkManifest& installed, const ChunkManifest& next, const std::filesystem::path& clientFolder,
    const std::function<std::optional<FullArchiveMap>()>& loadFullArchives);

}  // namespace QuendaLauncher
