#include "QuendaLauncher/Services/Install/GameDiskSpace.h"

#include <algorithm>
#include <limits>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// The container's partner file: the same path with the extension ".pkx".
std::string PartnerPath(std::string_view containerPath) {
    std::string partner(containerPath);
    const std::size_t slash = partner.find_last_of("/\\");
    const std::size_t dot = partner.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        partner.resize(dot);
    }
    return partner + ".pkx";
}

// Sizes come from the release list: a hostile one must not wrap the sum into a small or
// negative need, so the sum of non-negative counts stops at the largest count.
std::int64_t AddSaturated(std::int64_t sum, std::int64_t more) {
    return more > std::numeric_limits<std::int64_t>::max() - sum ? std::numeric_limits<std::int64_t>::max()
                                                                 : sum + more;
}

// What is still missing of an entry: the expected size beyond what is on disk (never
// negative, and without the overflow of subtracting from a hostile negative size).
std::int64_t Shortfall(std::int64_t expected, std::int64_t local) {
    return expected > local ? expected - local : 0;
}

}  // namespace

std::int64_t GameDiskSpace::TryGetSize(const fs::path& gameFolder, std::string_view relativePath) {
    try {
        const fs::path path = ResolveUnderRoot(gameFolder, relativePath);
        const std::optional<Platform::FileStatus> status = Platform::QueryFile(path);
        return status ? static_cast<std::int64_t>(status->Size) : 0;
    } catch (const CancelledError&) {
        throw;
    } catch (const LauncherError&) {
        return 0;
    }
}

std::int64_t GameDiskSpace::GetMissingBytes(const ChunkManifest& manifest, const fs::path& gameFolder) {
    std::int64_t missing = 0;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        missing = AddSaturated(missing, Shortfall(file.size, TryGetSize(gameFolder, Json::Text(file.path))));
    }
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        std::int64_t expected = container.archiveSize;
        if (expected <= 0) {
            expected = 0;
            for (const PckInnerFileEntry& inner : Json::Items(container.files)) {
                expected = AddSaturated(expected, std::max<std::int64_t>(0, inner.size));
            }
        }
        const std::string_view path = Json::Text(container.path);
        const std::int64_t local =
            AddSaturated(TryGetSize(gameFolder, path), TryGetSize(gameFolder, PartnerPath(path)));
        missing = AddSaturated(missing, Shortfall(expected, local));
    }
    return missing;
}

}  // namespace QuendaLauncher
