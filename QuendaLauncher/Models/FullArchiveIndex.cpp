/*
 * Declares the JSON form of the ready-made container index, with checks on its paths, hashes and
 * build id, and answers questions about it. Describes ties an index to a manifest;
 * FullArchiveLookup then finds single archives by container path.
 */
#include "QuendaLauncher/Models/FullArchiveIndex.h"

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ChunkManifest.h"

namespace QuendaLauncher {

using Json::Check;

TARNESK_JSON_CONTRACT(PckFullArchive, JsonField(PckFullArchive, path, Check::RelativePath),
                      JsonField(PckFullArchive, hash, Check::ContentHash),
                      JsonField(PckFullArchive, pckPath, Check::ObjectPath),
                      JsonField(PckFullArchive, pckSize),
                      JsonField(PckFullArchive, pkxPath, Check::ObjectPath),
                      JsonField(PckFullArchive, pkxSize))

TARNESK_JSON_CONTRACT(FullArchiveIndex, JsonField(FullArchiveIndex, version),
                      JsonField(FullArchiveIndex, buildId, Check::FileNameComponent),
                      JsonField(FullArchiveIndex, archives))

bool PckFullArchive::IsUsable() const {
    // The .pkx plays no part here; HasPkx answers for it separately.
    return !IsBlank(Json::Text(pckPath)) && !IsBlank(Json::Text(hash)) && pckSize >= 1;
}

bool PckFullArchive::HasPkx() const {
    return !IsBlank(Json::Text(pkxPath)) && pkxSize > 0;
}

bool FullArchiveIndex::Describes(const ChunkManifest& manifest) const {
    return version == manifest.version &&
           ToUpperInvariant(Json::Text(buildId)) == ToUpperInvariant(manifest.BuildId());
}

FullArchiveLookup::FullArchiveLookup(const FullArchiveIndex& index) {
    for (const PckFullArchive& archive : Json::Items(index.archives)) {
        if (!IsBlank(Json::Text(archive.path))) {
            // Assignment lets a later duplicate replace the earlier one, where emplace would keep
            // the first. Find must build its key with the same function, or differently written
            // paths would miss.
            byPath_[ContainerPathKey(*archive.path)] = &archive;
        }
    }
}

const PckFullArchive* FullArchiveLookup::Find(std::string_view containerPath) const {
    const auto found = byPath_.find(ContainerPathKey(containerPath));
    return found == byPath_.end() ? nullptr : found->second;
}

}  // namespace QuendaLauncher
