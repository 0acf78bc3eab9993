/*
 * Brings regular files, containers and files inside containers into one record for the repair.
 * Only an inner file gets a ContainerPath, so that field tells the kinds apart, and only its paths
 * have their slashes normalized here.
 */
#include "QuendaLauncher/Models/FileHashInfo.h"

#include <fmt/format.h>

#include <algorithm>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"

namespace QuendaLauncher {
namespace {

std::string ForwardSlashes(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

}  // namespace

FileHashInfo FileHashInfo::From(const FileEntry& file) {
    return {std::string(Json::Text(file.hash)), std::string(Json::Text(file.path)), std::nullopt, file.size};
}

FileHashInfo FileHashInfo::From(const PckContainerEntry& container) {
    return {std::string(Json::Text(container.archiveHash)), std::string(container.Path()), std::nullopt,
            container.archiveSize};
}

FileHashInfo FileHashInfo::From(const PckInnerFileEntry& file, std::string_view containerPath) {
    std::string inner = ForwardSlashes(file.InnerPath());
    // "\data\a.txt" ends up as "data/a.txt". With no other character than "/", the search gives
    // npos, and the minimum turns that into erasing the whole text.
    inner.erase(0, std::min(inner.find_first_not_of('/'), inner.size()));
    return {std::string(Json::Text(file.hash)), std::move(inner), ForwardSlashes(containerPath), file.size};
}

std::string FileHashInfo::ToString() const {
    return Size ? fmt::format("{} {} {}", Hash, *Size, Path) : fmt::format("{} {}", Hash, Path);
}

}  // namespace QuendaLauncher
