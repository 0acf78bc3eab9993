/*
 * Binds the install snapshot and its archives to JSON, and sorts each archive against a release's
 * chunk manifest. The field checks run while a document is read, so one bad path or hash fails the
 * whole snapshot. Blank values pass those checks, so the container test looks for blanks itself.
 */
#include "QuendaLauncher/Models/InstallSnapshot.h"

#include <fmt/format.h>

#include <algorithm>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ChunkManifest.h"

namespace QuendaLauncher {

using Json::Check;

TARNESK_JSON_CONTRACT(InstallArchiveFileEntry, JsonField(InstallArchiveFileEntry, path, Check::RelativePath),
                      JsonField(InstallArchiveFileEntry, size),
                      JsonField(InstallArchiveFileEntry, hash, Check::ContentHash))

TARNESK_JSON_CONTRACT(InstallArchiveEntry, JsonField(InstallArchiveEntry, path, Check::RelativePath),
                      JsonField(InstallArchiveEntry, containerPath, Check::RelativePath),
                      JsonField(InstallArchiveEntry, format), JsonField(InstallArchiveEntry, size),
                      JsonField(InstallArchiveEntry, hash, Check::ContentHash),
                      JsonField(InstallArchiveEntry, sourcePath, Check::ObjectPath),
                      JsonField(InstallArchiveEntry, files))

TARNESK_JSON_CONTRACT(InstallSnapshot, JsonField(InstallSnapshot, baseVersion),
                      JsonField(InstallSnapshot, baseBuildId, Check::FileNameComponent),
                      JsonField(InstallSnapshot, installId), JsonField(InstallSnapshot, createdAt),
                      JsonField(InstallSnapshot, totalFiles), JsonField(InstallSnapshot, totalSize),
                      JsonField(InstallSnapshot, compressedSize), JsonField(InstallSnapshot, archives))

namespace {

// Both sides go through ContainerPathKey, so paths match by key, not by spelling. A null container
// list matches nothing.
bool NamesContainerOf(std::string_view containerPath, const ChunkManifest& manifest) {
    const std::string key = ContainerPathKey(containerPath);
    const auto containers = Json::Items(manifest.pckContainers);
    return std::any_of(containers.begin(), containers.end(), [&](const PckContainerEntry& container) {
        return ContainerPathKey(container.Path()) == key;
    });
}

}  // namespace

bool InstallArchiveEntry::IsContainerBaselineFor(const ChunkManifest& manifest) const {
    // The blank tests come first, so the scan of the manifest's containers runs just for archives
    // that pass them.
    return IsBlank(Json::Text(format)) && !IsBlank(Json::Text(path)) && !IsBlank(Json::Text(containerPath)) &&
           !IsBlank(Json::Text(sourcePath)) && NamesContainerOf(Json::Text(containerPath), manifest);
}

// No archive passes both tests, but one can fail both: a non-blank format, or a known container
// with a blank source path.
bool InstallArchiveEntry::IsFilePackageFor(const ChunkManifest& manifest) const {
    return IsBlank(Json::Text(format)) && !NamesContainerOf(Json::Text(containerPath), manifest);
}

// Null fields leave empty lines: path "a.zip", size 10 and no source or hash give "a.zip\n\n10\n".
// Changing the order or separator would stop existing side files from matching.
std::string InstallArchiveEntry::ResumeKey() const {
    return fmt::format("{}\n{}\n{}\n{}", Json::Text(path), Json::Text(sourcePath), size, Json::Text(hash));
}

}  // namespace QuendaLauncher
