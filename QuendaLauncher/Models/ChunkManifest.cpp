/*
 * Declares how the chunk manifest and its nested records map to JSON, and works out where a
 * manifest file is stored. The contracts name the fields and attach a check to many of those that
 * hold hashes, paths or build ids. ObjectPath falls back from an explicit path to one built from
 * the hash, and fails when the entry has neither.
 */
#include "QuendaLauncher/Models/ChunkManifest.h"

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"

namespace QuendaLauncher {

using Json::Check;

// A field takes part in the JSON mapping only when it is listed in its contract, so a new member
// needs an entry here, with a check if it holds a hash or a path.
TARNESK_JSON_CONTRACT(ChunkPart, JsonField(ChunkPart, chunkHash, Check::ContentHash),
                      JsonField(ChunkPart, offset), JsonField(ChunkPart, size))

TARNESK_JSON_CONTRACT(ChunkEntry, JsonField(ChunkEntry, hash, Check::ContentHash),
                      JsonField(ChunkEntry, size), JsonField(ChunkEntry, compressedSize),
                      JsonField(ChunkEntry, index))

TARNESK_JSON_CONTRACT(FilePatchEntry, JsonField(FilePatchEntry, fromHash, Check::ContentHash),
                      JsonField(FilePatchEntry, fromSize), JsonField(FilePatchEntry, path, Check::ObjectPath),
                      JsonField(FilePatchEntry, size), JsonField(FilePatchEntry, hash, Check::ContentHash))

TARNESK_JSON_CONTRACT(FileEntry, JsonField(FileEntry, path, Check::RelativePath), JsonField(FileEntry, size),
                      JsonField(FileEntry, hash, Check::ContentHash),
                      JsonField(FileEntry, sourcePath, Check::ObjectPath), JsonField(FileEntry, chunkParts),
                      JsonField(FileEntry, patches))

TARNESK_JSON_CONTRACT(ChunkManifest, JsonField(ChunkManifest, isDelta), JsonField(ChunkManifest, baseVersion),
                      JsonField(ChunkManifest, baseBuildId, Check::FileNameComponent),
                      JsonField(ChunkManifest, version),
                      JsonField(ChunkManifest, buildId, Check::FileNameComponent),
                      JsonField(ChunkManifest, createdAt), JsonField(ChunkManifest, chunkSize),
                      JsonField(ChunkManifest, totalChunks), JsonField(ChunkManifest, totalFiles),
                      JsonField(ChunkManifest, totalSize), JsonField(ChunkManifest, compressedSize),
                      JsonField(ChunkManifest, chunks), JsonField(ChunkManifest, files),
                      JsonField(ChunkManifest, pckContainers),
                      JsonField(ChunkManifest, removedFiles, Check::RelativePath),
                      JsonField(ChunkManifest, removedPckContainers, Check::RelativePath),
                      JsonField(ChunkManifest, directories, Check::RelativePath))

std::string FileEntry::ObjectPath() const {
    // An explicit path wins over the hash. The blank test comes first because the value is
    // dereferenced afterwards; a blank path counts as absent.
    if (!IsBlank(Json::Text(sourcePath))) {
        return CleanObjectPath(*sourcePath);
    }
    if (!IsBlank(Json::Text(hash))) {
        return HashObjectPath("ridazar/file", *hash);
    }
    // Neither source is usable, so the entry is refused with an exception instead of returning an
    // empty path. The message names the file.
    throw InvalidDataError("Missing sourcePath/hash for manifest file: " + BoundForMessage(Json::Text(path)));
}

// For messages: version 1.2 with build id 77 reads "v1.2 (77)".
std::string ChunkManifest::Describe() const {
    return fmt::format("v{} ({})", version, BuildId());
}

}  // namespace QuendaLauncher
