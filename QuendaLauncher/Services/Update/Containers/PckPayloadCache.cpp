/*
 * Keeps fetched payload bytes on disk beside their container, one file per content hash, so that a
 * repeated install can take them from there. Reading and writing derive the same path from the
 * request and raise on a malformed hash before they touch the disk; later failures other than a
 * cancellation become a miss or a skipped store. Bytes come back undecoded, so the caller must
 * still check them against the manifest. Removal works in place, or as a quick rename that a
 * slower recursive delete follows, and both ways sweep up renamed folders that earlier removals
 * left. The class holds no lock and relies on renames of whole files.
 */
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"

#include <fmt/format.h>

#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

// The folder is asked for at each use instead of being stored, so a later call follows a client
// folder that has changed.
PckPayloadCache::PckPayloadCache(std::function<fs::path()> clientFolder)
    : clientFolder_(std::move(clientFolder)) {}

std::string PckPayloadCache::Key(std::string_view hash) {
    try {
        return ContentHashKey(Trim(hash));
    } catch (const InvalidDataError&) {
        // The failure is raised as damaged data, with the refused text in the message.
        throw DamagedDataError("Invalid payload hash: " + BoundForMessage(hash));
    }
}

fs::path PckPayloadCache::GetDirectory(std::string_view containerPath) const {
    fs::path directory = ClientPathOf(clientFolder_(), containerPath);
    // Appending to the path adds no separator: "Models.pck" becomes "Models.pck.cache", a sibling
    // of the archive.
    directory += ".cache";
    return directory;
}

fs::path PckPayloadCache::GetFilePath(const PckPayloadRequest& request) const {
    const std::string key = Key(Json::Text(request.File.hash));
    // A key "ab12..." is stored as "ab/ab12....payload", which spreads the entries over at most
    // 256 subfolders.
    return GetDirectory(request.PckRelativePath) / key.substr(0, 2) / (key + ".payload");
}

std::optional<RawPckPayload> PckPayloadCache::TryRead(const PckPayloadRequest& request,
                                                      std::stop_token token) const {
    // Outside the try, so that a malformed hash raises instead of passing for a miss.
    const fs::path path = GetFilePath(request);
    try {
        ThrowIfStopRequested(token);
        std::error_code error;
        const auto length = fs::file_size(path, error);
        if (error) {
            return std::nullopt;  // no entry
        }
        // Nothing larger than any stored form of the inner file is read into memory.
        if (length > static_cast<std::uintmax_t>(PckPayloadBundleStore::StoredSizeLimit(request.File.size))) {
            // Thrown to the handler below, which logs it, deletes the entry and reports a miss.
            throw DamagedDataError(
                fmt::format("cache entry of {} bytes is larger than its payload can be", length));
        }
        if (length == 0) {
            // An empty entry holds nothing to decode; it goes without a warning and the payload is
            // fetched again.
            TryDeleteFile(path);
            return std::nullopt;
        }
        RawPckPayload payload;
        // A file that grew meanwhile is refused as larger than its length.
        payload.Data = Platform::ReadFileBytes(path, length);
        // Catches the opposite case, a file that shrank after its length was taken.
        if (payload.Data.size() != length) {
            throw IoError("the entry changed while it was read");
        }
        ThrowIfStopRequested(token);
        // Tells the consumer to decode and check the bytes, and to fetch them anew when that
        // fails.
        payload.FromDiskCache = true;
        return payload;
    } catch (const CancelledError&) {
        // A cancellation says nothing about the entry, so it leaves before the general handler can
        // delete the file.
        throw;
    } catch (const std::exception& error) {
        Logger::Warning(
            fmt::format("Failed to read PCK payload cache for {}: {}", request.DisplayPath, error.what()));
        TryDeleteFile(path);
        return std::nullopt;
    }
}

void PckPayloadCache::TryWrite(const PckPayloadRequest& request, std::span<const std::uint8_t> stored,
                               std::stop_token token) const {
    const fs::path path = GetFilePath(request);
    // The last look at the token: once writing has begun, it runs to a whole entry or to none.
    ThrowIfStopRequested(token);
    try {
        fs::create_directories(path.parent_path());
        // A temporary sibling with a name of its own, then a replacing rename: two writers of one
        // payload each write whole files, and the last rename wins. Nothing is flushed: an install
        // writes thousands of entries, and one that a crash tore fails its hash check when read
        // and is fetched again.
        const fs::path temporary = TemporarySiblingOf(path);
        try {
            Platform::OverwriteFile(
                temporary, std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
            Platform::ReplaceFile(temporary, path);
        } catch (...) {
            // Removes the partial file first, then passes the failure on to the outer handler for
            // the log.
            TryDeleteFile(temporary);
            throw;
        }
    } catch (const std::exception& error) {
        Logger::Warning(
            fmt::format("Failed to write PCK payload cache for {}: {}", request.DisplayPath, error.what()));
    }
}

namespace {

// Marks a cache folder moved aside for removal: "<cache folder>.deleting-<id>".
constexpr std::string_view AsideMark = ".deleting-";

// Removes the moved-aside folders of the cache folder named cacheName in folder.
void RemoveLeftAside(const fs::path& folder, const std::string& cacheName) {
    // For "Models.pck.cache" this matches "Models.pck.cache.deleting-1f", but neither the live
    // cache folder nor the folders of another archive.
    const std::string prefix = cacheName + std::string(AsideMark);
    std::error_code error;
    // The error code is tested before the iterator, so a missing or unreadable folder just ends
    // the scan without raising.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(prefix)) {
            // A code of its own: a folder that cannot be removed must not end the loop through
            // error.
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

std::string Shown(std::string_view containerPath) {
    std::string shown(containerPath);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown;
}

}  // namespace

void PckPayloadCache::DeleteDirectory(std::string_view containerPath) const {
    fs::path directory;
    try {
        directory = GetDirectory(containerPath);
        // The sweep runs even when the cache folder itself is gone, since a removal cut short may
        // have left just its renamed folder.
        RemoveLeftAside(directory.parent_path(), directory.filename().string());
        if (fs::exists(directory)) {
            fs::remove_all(directory);
            Logger::Debug("PCK payload cache cleaned: " + Shown(containerPath));
        }
    } catch (const std::exception& error) {
        Logger::Warning(
            fmt::format("Failed to clean PCK payload cache {}: {}", directory.string(), error.what()));
    }
}

std::optional<fs::path> PckPayloadCache::MoveDirectoryAside(std::string_view containerPath) const {
    fs::path directory;
    try {
        directory = GetDirectory(containerPath);
        if (!fs::exists(directory)) {
            return std::nullopt;
        }
        fs::path aside = directory;
        // The new name stays in the same parent folder, so the move is a rename and copies
        // nothing, and the fresh id keeps it apart from folders still waiting for removal.
        aside += std::string(AsideMark) + Guid::New().ToCompactString();
        Platform::MoveNoReplace(directory, aside);
        Logger::Debug("PCK payload cache cleaned: " + Shown(containerPath));
        return aside;
    } catch (const std::exception& error) {
        Logger::Warning(
            fmt::format("Failed to clean PCK payload cache {}: {}", directory.string(), error.what()));
        return std::nullopt;
    }
}

void PckPayloadCache::RemoveMovedAside(const fs::path& aside) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    const std::string name = aside.filename().string();
    // "Models.pck.cache.deleting-1f" is cut back to "Models.pck.cache" for the sweep; searching
    // from the end finds the appended mark even if the container's own name holds the same text.
    RemoveLeftAside(aside.parent_path(), name.substr(0, name.rfind(AsideMark)));
}

void PckPayloadCache::TryDeleteFile(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::optional<std::vector<std::uint8_t>> TryLoadPckPayloadFromLocalSources(IPckPatchService& patches,
                                                                           const fs::path& clientFolder,
                                                                           const PckPayloadRequest& request,
                                                                           std::stop_token token,
                                                                           const LocalHashCache* recorded) {
    const fs::path container = ClientPathOf(clientFolder, request.PckRelativePath);
    return patches.TryLoadInnerFileFromLocalSources(
        clientFolder, container, request.File.InnerPath(), request.File.size, Json::Text(request.File.hash),
        std::move(token), RecordedDigests{recorded, request.PckRelativePath});
}

}  // namespace QuendaLauncher
