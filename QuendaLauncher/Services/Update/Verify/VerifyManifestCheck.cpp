/*
 * Walks the whole manifest and throws at the first entry that breaks a rule, so a normal return
 * means that each entry passed. Regular files go first, then each archive followed by its inner
 * files, all through the same two helpers.
 */
#include "QuendaLauncher/Services/Update/Verify/VerifyManifestCheck.h"

#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

namespace {

// Limit for the quoted path, which comes from the manifest and can be long.
constexpr std::size_t MaxQuotedLength = 200;

[[noreturn]] void Refuse(std::string_view what, std::string_view path, std::string_view why) {
    throw InvalidDataError("The release manifest lists an unsafe " + std::string(what) + " '" +
                           BoundForMessage(path, MaxQuotedLength) + "': " + std::string(why));
}

// The path is tested and the shown text is quoted; they differ for inner files. The normalised
// result is dropped, as only the refusal matters.
void CheckPath(std::string_view what, std::string_view shown, std::string_view path) {
    try {
        NormalizeRelativePath(path);
    } catch (const InvalidDataError& error) {
        Refuse(what, shown, error.what());
    }
}

void CheckValues(std::string_view what, std::string_view path, std::string_view hash, std::int64_t size) {
    if (!NormalizeContentHash(hash)) {
        Refuse(what, path, "its hash is not 64 hexadecimal digits");
    }
    // Zero passes, so an empty file can be listed.
    if (size < 0) {
        Refuse(what, path, "its size is negative");
    }
}

}  // namespace

void CheckManifestForVerification(const ChunkManifest& manifest) {
    for (const FileEntry& file : Json::Items(manifest.files)) {
        const std::string_view path = Json::Text(file.path);
        CheckPath("file", path, path);
        CheckValues("file", path, Json::Text(file.hash), file.size);
    }
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        const std::string_view path = container.Path();
        CheckPath("archive", path, path);
        CheckValues("archive", path, Json::Text(container.archiveHash), container.ArchiveSize());
        for (const PckInnerFileEntry& inner : container.Files()) {
            // Inner paths may start with a separator; the archive's own lookups drop it.
            const std::string innerPath = PckNames::NormalizeInnerPath(inner.InnerPath());
            // Joined for the message only: "/x/y.ini" in "a.pck" is quoted as "a.pck/x/y.ini",
            // while the path test sees "x/y.ini".
            const std::string named = std::string(path) + "/" + innerPath;
            CheckPath("archive entry", named, innerPath);
            CheckValues("archive entry", named, Json::Text(inner.hash), inner.size);
        }
    }
}

}  // namespace QuendaLauncher
