/*
 * Maps the container records of a release manifest to JSON and derives values from them. Hashes
 * and paths carry a check in their field contracts, but innerPath, description and removedFiles
 * carry none. InnerFileObjectPath still validates what it uses, so it also holds for entries built
 * in code.
 */
#include "QuendaLauncher/Models/PckContainerEntry.h"

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

using Json::Check;

TARNESK_JSON_CONTRACT(PckInnerFileEntry, JsonField(PckInnerFileEntry, innerPath),
                      JsonField(PckInnerFileEntry, size),
                      JsonField(PckInnerFileEntry, hash, Check::ContentHash),
                      JsonField(PckInnerFileEntry, sourcePath, Check::ObjectPath),
                      JsonField(PckInnerFileEntry, sourceEncrypted), JsonField(PckInnerFileEntry, chunkParts))

TARNESK_JSON_CONTRACT(PckPayloadBundle, JsonField(PckPayloadBundle, path, Check::ObjectPath),
                      JsonField(PckPayloadBundle, size),
                      JsonField(PckPayloadBundle, hash, Check::ContentHash),
                      JsonField(PckPayloadBundle, fileCount))

TARNESK_JSON_CONTRACT(PckContainerEntry, JsonField(PckContainerEntry, isFull),
                      JsonField(PckContainerEntry, path, Check::RelativePath),
                      JsonField(PckContainerEntry, archiveSize),
                      JsonField(PckContainerEntry, archiveHash, Check::ContentHash),
                      JsonField(PckContainerEntry, algorithmId), JsonField(PckContainerEntry, archiveVersion),
                      JsonField(PckContainerEntry, isAesEncrypted), JsonField(PckContainerEntry, description),
                      JsonField(PckContainerEntry, files), JsonField(PckContainerEntry, removedFiles),
                      JsonField(PckContainerEntry, payloadBundle))

std::string ContainerPathKey(std::string_view path) {
    std::string key = ToUpperInvariant(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

std::uint32_t PckContainerEntry::CreationVersion() const {
    return archiveVersion == 0 ? DefaultArchiveVersion : archiveVersion;
}

// The view may point into this entry's description, so it must not outlive the entry or a change
// to that field.
std::string_view PckContainerEntry::CreationDescription() const {
    return IsBlank(Json::Text(description)) ? DefaultDescription : std::string_view(*description);
}

std::string PckContainerEntry::InnerFileObjectPath(const PckInnerFileEntry& file) const {
    // An explicit source path wins, and the hash is then not looked at.
    if (!IsBlank(Json::Text(file.sourcePath))) {
        return CleanObjectPath(*file.sourcePath);
    }
    if (IsBlank(Json::Text(file.hash))) {
        throw InvalidDataError("Missing sourcePath/hash for PCK file: " + BoundForMessage(Path()) + "/" +
                               BoundForMessage(file.InnerPath()));
    }
    std::string containerPath;
    try {
        containerPath = NormalizeRelativePath(Path());
    } catch (const InvalidDataError&) {
        throw InvalidDataError("Invalid PCK path: " + BoundForMessage(Path()), std::current_exception());
    }
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
    const std::string_view fileName = std::string_view(containerPath).substr(containerPath.rfind('/') + 1);
    // The length test comes first because size() - 4 would wrap for a shorter name. Upper-casing
    // serves the comparison alone.
    if (fileName.size() < 4 || ToUpperInvariant(fileName.substr(fileName.size() - 4)) != ".PCK") {
        throw InvalidDataError("Invalid PCK path: " + BoundForMessage(Path()));
    }
    // The file name keeps its case and its folders are dropped: "data/Main.pck" with hash "AB12…"
    // gives "ridazar/Main.pck/ab/ab12…".
    return HashObjectPath("ridazar/" + std::string(fileName), *file.hash);
}

}  // namespace QuendaLauncher
