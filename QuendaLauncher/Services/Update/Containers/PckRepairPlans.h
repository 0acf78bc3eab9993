#pragma once
// Turns the mismatches of a verification into one repair plan per container, counts the install
// units that progress is measured in, and names the archive pairs of a release.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerRecords.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

namespace QuendaLauncher {

// A release's containers by container key ("\\" as "/"), ignoring case.
using PckContainerMap = std::map<std::string, PckContainerEntry, IgnoringCaseLess>;

class PckRepairPlans {
public:
    // The text with every "\" turned into "/".
    static std::string ToForwardSlashes(std::string_view text);

    static PckContainerMap ContainersByKey(const ChunkManifest& manifest);

    // One plan per container with mismatches, in the manifest's order. A mismatch naming the
    // archive file itself rebuilds the container whole; an inner path the container lists is
    // written, any other is removed. InvalidDataError when a container lists an inner path twice.
    static std::vector<PckRepairPlan> BuildPckRepairPlans(const ChunkManifest& target,
                                                          const std::vector<FileHashInfo>& mismatches,
                                                          const PckContainerMap& containers);

    // Inner files written plus inner paths removed (every inner file for a rebuild), at least 1.
    static std::int32_t GetPckInstallUnitCount(const PckRepairPlan& plan);
    // Regular files plus each container's inner files, at least 1 per container.
    static std::int32_t GetManifestInstallUnitCount(const ChunkManifest& manifest);

    // Every archive path of the release with its partner (".pck" with ".pkx" and back), "/"
    // separated; compared ignoring case.
    static std::set<std::string, IgnoringCaseLess> GetManifestPckFilePaths(const ChunkManifest& manifest);
};

}  // namespace QuendaLauncher
