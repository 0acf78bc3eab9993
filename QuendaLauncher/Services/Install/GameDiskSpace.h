#pragma once
// How many bytes of a release a game folder still lacks: what the install must still bring in,
// shown to the player before an install and checked against the drive's free space.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "QuendaLauncher/Models/ChunkManifest.h"

namespace QuendaLauncher {

class GameDiskSpace {
public:
    // The sum, over regular files and containers (a container with its ".pkx" partner), of the
    // expected size less what is already on disk, where that is positive. A container without an
    // archive size expects the sum of its inner files' sizes (negative ones as 0). Temporary space
    // and compression are not counted. The sizes are the release list's: sums stop at the largest
    // 64-bit count, so a list no drive can hold is refused by any free-space check.
    static std::int64_t GetMissingBytes(const ChunkManifest& manifest,
                                        const std::filesystem::path& gameFolder);

    // The length of the file at the release's relative path ("/" or "\" separated) under
    // gameFolder; 0 when it is missing, cannot be measured, or the path does not stay inside the
    // folder.
    static std::int64_t TryGetSize(const std::filesystem::path& gameFolder, std::string_view relativePath);
};

}  // namespace QuendaLauncher
