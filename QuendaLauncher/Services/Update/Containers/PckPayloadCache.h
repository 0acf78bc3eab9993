#pragma once
// The disk cache of fetched payloads beside a container ("<archive>.cache"): what a container
// install downloaded survives a failed or interrupted write and serves the next attempt. Entries
// are content-addressed by the inner file's hash and replaced whole, so concurrent writers of one
// payload leave one complete entry. Also the lookup of a payload among the local archives.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Services/Update/Containers/PckPayloadFetch.h"

namespace QuendaLauncher {

class IPckPatchService;
class LocalHashCache;

class PckPayloadCache {
public:
    explicit PckPayloadCache(std::function<std::filesystem::path()> clientFolder);

    // The key of a payload hash: trimmed, lower case, and a full SHA-256 text, since it names a
    // file; DamagedDataError "Invalid payload hash: <hash>" otherwise.
    static std::string Key(std::string_view hash);

    // "<client>/<container path>.cache"; a container path outside the client folder raises.
    std::filesystem::path GetDirectory(std::string_view containerPath) const;
    // "<cache directory>/<first two key characters>/<key>.payload".
    std::filesystem::path GetFilePath(const PckPayloadRequest& request) const;

    // The cached payload (FromDiskCache set), or none. An empty, oversized or unreadable entry is
    // deleted and counts as absent; a refused key and a cancellation raise.
    std::optional<RawPckPayload> TryRead(const PckPayloadRequest& request, std::stop_token token) const;
    // Stores a payload atomically. A refused key and a cancellation raise; any other failure is
    // logged and leaves no temporary file.
    void TryWrite(const PckPayloadRequest& request, std::span<const std::uint8_t> stored,
                  std::stop_token token) const;
    // Removes a container's cache with everything in it, and what removals that a stopped
    // process cut short left beside it; failures are logged, never raised.
    void DeleteDirectory(std::string_view containerPath) const;
    // The first half of that for a removal that does not wait: moves the cache aside at once (a
    // later install of the container starts without it) and gives the folder that
    // RemoveMovedAside must remove; none when there is no cache. Failures are logged.
    std::optional<std::filesystem::path> MoveDirectoryAside(std::string_view containerPath) const;
    // Removes a folder that MoveDirectoryAside gave, with the moved-aside folders of the same
    // cache that earlier removals left; failures are ignored.
    static void RemoveMovedAside(const std::filesystem::path& aside);

    // Deletes a file when it exists; every failure is ignored.
    static void TryDeleteFile(const std::filesystem::path& path);

private:
    std::function<std::filesystem::path()> clientFolder_;
};

// The inner file's checked content when an installed archive, its stage or backup, or a loose file
// of the client folder already holds it; none otherwise. Only a cancellation raises. An entry of
// the installed archive whose digest the hash cache records as another is not read.
std::optional<std::vector<std::uint8_t>> TryLoadPckPayloadFromLocalSources(
    IPckPatchService& patches, const std::filesystem::path& clientFolder, const PckPayloadRequest& request,
    std::stop_token token, const LocalHashCache* recorded = nullptr);

}  // namespace QuendaLauncher
