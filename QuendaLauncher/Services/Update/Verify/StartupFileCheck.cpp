/*
 * Gathers the key-file mismatches first, then adds the outcome of one archive check to the same
 * list. Run finds the archive and its inner file in the manifest through two tolerant name
 * searches, builds the expected record from what they return and hands it to the archive service.
 * A search that finds nothing ends the run early with the list gathered so far. A failure to read
 * the archive becomes a finding for the whole archive; failures outside that group reach the
 * caller.
 */
#include "QuendaLauncher/Services/Update/Verify/StartupFileCheck.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace fs = std::filesystem;

namespace QuendaLauncher::StartupFileCheck {

namespace {

// Failures that say the archive cannot be opened or read as an archive: the file's input and
// output, the system's refusal, content that does not follow the format or does not decrypt, and
// a format the archive library does not support.
bool IsUnreadableArchive(const std::exception& failure) {
    // Tested first, so that a cancelled run is never reported as a damaged archive, whatever else
    // the failure derives from.
    if (dynamic_cast<const CancelledError*>(&failure) != nullptr) {
        return false;
    }
    // An ArchiveFailure counts on its own account only when the same object is also an
    // InvalidOperationError; neither type is enough alone for that last test.
    return dynamic_cast<const IoError*>(&failure) != nullptr ||
           dynamic_cast<const fs::filesystem_error*>(&failure) != nullptr ||
           dynamic_cast<const AccessDeniedError*>(&failure) != nullptr ||
           dynamic_cast<const InvalidDataError*>(&failure) != nullptr ||
           (dynamic_cast<const ArchiveFailure*>(&failure) != nullptr &&
            dynamic_cast<const InvalidOperationError*>(&failure) != nullptr);
}

// Separators and ASCII case do not matter here, and the first match wins. The result points at the
// manifest's own entry, so the manifest must outlive it.
const PckContainerEntry* FindConfigArchive(const ChunkManifest& manifest) {
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        std::string path(container.Path());
        std::replace(path.begin(), path.end(), '\\', '/');
        if (EqualsIgnoringAsciiCase(path, ConfigArchive)) {
            return &container;
        }
    }
    return nullptr;
}

const PckInnerFileEntry* FindShopConfig(const PckContainerEntry& container) {
    for (const PckInnerFileEntry& file : container.Files()) {
        std::string inner(file.InnerPath());
        std::replace(inner.begin(), inner.end(), '\\', '/');
        // Turns "/configs/qshopitem.ini" into "configs/qshopitem.ini". When the name is empty or
        // holds only separators, the search gives npos and erase clears the string, which then
        // matches nothing.
        inner.erase(0, inner.find_first_not_of('/'));
        if (EqualsIgnoringAsciiCase(inner, ShopConfigFile)) {
            return &file;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<FileHashInfo> Run(IPckPatchService& patches, const fs::path& gameFolder,
                              const ChunkManifest& manifest, const FileEntry* executableEntry,
                              std::stop_token token) {
    ThrowIfStopRequested(token);
    std::vector<FileHashInfo> mismatches =
        ClientIdentityGuard::CollectKeyFileMismatches(gameFolder, manifest, executableEntry);

    const PckContainerEntry* container = FindConfigArchive(manifest);
    if (container == nullptr) {
        return mismatches;
    }
    const std::string containerPath(container->Path());
    if (std::any_of(mismatches.begin(), mismatches.end(),
                    [&](const FileHashInfo& entry) { return entry.Path == containerPath; })) {
        return mismatches;  // the whole archive is repaired anyway
    }
    const PckInnerFileEntry* inner = FindShopConfig(*container);
    if (inner == nullptr) {
        return mismatches;
    }

    // The inner path takes the constant's spelling, while the container path stays exactly as the
    // manifest writes it.
    FileHashInfo expected;
    expected.Path = std::string(ShopConfigFile);
    expected.Hash = std::string(Json::Text(inner->hash));
    expected.Size = inner->size;
    expected.ContainerPath = containerPath;
    // The manifest's own spelling names the file: a case-sensitive file system holds it so.
    const fs::path archive = ResolveUnderRoot(gameFolder, containerPath);
    // Path resolution stays outside the try, so its failure is raised and not taken for a damaged
    // archive.
    try {
        std::vector<FileHashInfo> found =
            patches.VerifyPckFiles(archive, containerPath, {expected}, nullptr, token);
        // Reached only when the check returned, so a failed read never leaves inner findings
        // beside the whole-archive entry.
        mismatches.insert(mismatches.end(), found.begin(), found.end());
    } catch (const std::exception& failure) {
        if (!IsUnreadableArchive(failure)) {
            throw;
        }
        Logger::Warning("Startup archive could not be opened: " + containerPath + " (" + failure.what() +
                        ")");
        mismatches.push_back(FileHashInfo::From(*container));
    }
    return mismatches;
}

}  // namespace QuendaLauncher::StartupFileCheck
