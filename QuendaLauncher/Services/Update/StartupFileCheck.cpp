/*
 * Compares a fixed set of client files and archives with a release manifest by size alone, then
 * has the patch service verify a single inner file, and returns the entries that differ. Run
 * collects the size mismatches first, looks up the config archive and its shop entry in the
 * manifest, and hands that one entry on. The two key sets decide what is looked at; the game
 * executable joins them when the caller names its entry. Nothing is repaired here: the result is a
 * list for the caller to act on.
 */
#include "QuendaLauncher/Services/Update/StartupFileCheck.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace fs = std::filesystem;

namespace QuendaLauncher::StartupFileCheck {

namespace {

// "/" separated and lower-cased, without leading separators: the form the sets below hold.
std::string KeyForm(std::string_view path) {
    std::string key = ToLowerAscii(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    // Separators are converted first, so leading backslashes go too: "\Data\Tasks.data" ends as
    // "data/tasks.data". A string of nothing but slashes gives npos here, which erases all of it.
    key.erase(0, key.find_first_not_of('/'));
    return key;
}

// Entries must be written in the key form, lower-case with "/", or they never match. The count
// must equal the number of entries: a larger one leaves an empty view at the end, which an empty
// path would match.
constexpr std::array<std::string_view, 14> KeyClientFiles = {
    "data/domain.data", "data/domain2.data", "data/domain2_cross.data", "data/ridazars.data",
    "data/tasks.data",  "data/gshop.data",   "data/gshop1.data",        "maps/world/world_targets.txt",
    "ridazarskill.dll", "d3dx9_43.dll",      "speedtreert.dll",         "ftdriver.dll",
    "msvcp140.dll",     "vcruntime140.dll",
};

constexpr std::array<std::string_view, 15> KeyArchives = {
    "configs.pck",    "facedata.pck", "gfx.pck",    "grasses.pck",   "help/script.pck",
    "interfaces.pck", "building.pck", "models.pck", "sfx.pck",       "shaders.pck",
    "surfaces.pck",   "textures.pck", "trees.pck",  "litmodels.pck", "loddata.pck",
};

bool Contains(std::span<const std::string_view> set, std::string_view relativePath) {
    return std::find(set.begin(), set.end(), KeyForm(relativePath)) != set.end();
}

// The length of a file of the client folder; none when it is missing or cannot be read.
std::optional<std::uintmax_t> LocalSize(const fs::path& gameFolder, std::string_view relativePath) {
    // The error_code overloads turn a missing file, a folder or a refused query into "no size"
    // instead of an exception.
    std::error_code error;
    const fs::path path = ResolveUnderRoot(gameFolder, relativePath);
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path, error);
    // On failure file_size returns the largest uintmax_t, so the error is looked at before the
    // value is used.
    return error ? std::nullopt : std::optional(size);
}

// Failures that say the archive cannot be opened or read as an archive: the file's input and
// output, the system's refusal, content that does not follow the format or does not decrypt, and
// a format the archive library does not support.
bool IsUnreadableArchive(const std::exception& failure) {
    // Tested before the other types, so a stopped check is never taken for a damaged archive,
    // whatever CancelledError derives from.
    if (dynamic_cast<const CancelledError*>(&failure) != nullptr) {
        return false;
    }
    // The last case needs both types at once: an InvalidOperationError that is not also an
    // ArchiveFailure is left to propagate.
    return dynamic_cast<const IoError*>(&failure) != nullptr ||
           dynamic_cast<const fs::filesystem_error*>(&failure) != nullptr ||
           dynamic_cast<const AccessDeniedError*>(&failure) != nullptr ||
           dynamic_cast<const InvalidDataError*>(&failure) != nullptr ||
           (dynamic_cast<const ArchiveFailure*>(&failure) != nullptr &&
            dynamic_cast<const InvalidOperationError*>(&failure) != nullptr);
}

// The returned pointer refers into the manifest's own list, so it is valid only while the manifest
// lives; null means that the release has no such container.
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
        inner.erase(0, inner.find_first_not_of('/'));
        if (EqualsIgnoringAsciiCase(inner, ShopConfigFile)) {
            return &file;
        }
    }
    return nullptr;
}

}  // namespace

bool IsKeyClientFile(std::string_view relativePath) {
    return Contains(KeyClientFiles, relativePath);
}

bool IsKeyArchive(std::string_view relativePath) {
    return Contains(KeyArchives, relativePath);
}

// Reads only file lengths, no content, so a changed file of the right length is not noticed here.
// Results come in manifest order, files before containers.
std::vector<FileHashInfo> CollectKeyFileMismatches(const fs::path& gameFolder, const ChunkManifest& manifest,
                                                   const FileEntry* executableEntry) {
    std::vector<FileHashInfo> mismatches;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        // Matched by address or by value, so the caller may pass a copy of the entry. With a null
        // entry only the key set decides.
        const bool isExecutable =
            executableEntry != nullptr && (&file == executableEntry || file == *executableEntry);
        if (!isExecutable && !IsKeyClientFile(Json::Text(file.path))) {
            continue;
        }
        const auto size = LocalSize(gameFolder, Json::Text(file.path));
        // Files must have exactly the manifest's length: 1000 bytes on disk against 1024 listed is
        // a mismatch, as is a missing file.
        if (!size || static_cast<std::int64_t>(*size) != file.size) {
            mismatches.push_back(FileHashInfo::From(file));
        }
    }
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        if (!IsKeyArchive(container.Path())) {
            continue;
        }
        const auto size = LocalSize(gameFolder, container.Path());
        // Archives are held to less than files: any length above zero passes, and only a missing,
        // unreadable or empty one is reported.
        if (!size || *size == 0) {
            mismatches.push_back(FileHashInfo::From(container));
        }
    }
    return mismatches;
}

std::vector<FileHashInfo> Run(IPckPatchService& patches, const fs::path& gameFolder,
                              const ChunkManifest& manifest, const FileEntry* executableEntry,
                              std::stop_token token) {
    ThrowIfStopRequested(token);
    std::vector<FileHashInfo> mismatches = CollectKeyFileMismatches(gameFolder, manifest, executableEntry);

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
    // A manifest without the shop entry leaves nothing to verify; that is no failure, and the size
    // mismatches found so far still count.
    if (inner == nullptr) {
        return mismatches;
    }

    FileHashInfo expected;
    expected.Path = std::string(ShopConfigFile);
    expected.Hash = std::string(Json::Text(inner->hash));
    expected.Size = inner->size;
    expected.ContainerPath = containerPath;
    // The manifest's own spelling names the file: a case-sensitive file system holds it so.
    const fs::path archive = ResolveUnderRoot(gameFolder, containerPath);
    try {
        std::vector<FileHashInfo> found =
            patches.VerifyPckFiles(archive, containerPath, {expected}, nullptr, token);
        mismatches.insert(mismatches.end(), found.begin(), found.end());
    } catch (const std::exception& failure) {
        // Cancellation and unexpected errors go on to the caller. Only an archive that cannot be
        // read becomes a finding, and then for the whole container, since its inner files cannot
        // be judged one by one.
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
