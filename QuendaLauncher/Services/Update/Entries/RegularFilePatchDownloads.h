#pragma once
// A regular file brought to its release from the installed copy and a small zstd patch fetched
// from the update sources: the patch is chosen by the installed file's size and hash, applied
// within the engine's patch memory budget and checked against the release before anyone writes
// the result. Any failure but a cancellation leaves the whole object to the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatches.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"

namespace QuendaLauncher {

class RegularFilePatchDownloads {
public:
    using Bytes = std::vector<std::uint8_t>;

    RegularFilePatchDownloads(ObjectDownloads& objects, std::function<std::filesystem::path()> clientFolder,
                              PatchMemoryBudget::Options budget = {});

    // The release's content of the file made from its installed copy, or none when no patch
    // starts from that copy (size and SHA-256, case ignored) or the patch could not be used
    // (logged). A path outside the client folder and a cancellation raise.
    std::optional<Bytes> TryDownload(const FileEntry& file, IProgress<DownloadProgress>* progress,
                                     const StatusCallback& status, std::stop_token token);

    PatchMemoryBudget& Budget() { return budget_; }

private:
    std::optional<Bytes> Patch(const FileEntry& file, const std::filesystem::path& local,
                               std::int64_t localSize, IProgress<DownloadProgress>* progress,
                               const StatusCallback& status, std::stop_token token);

    ObjectDownloads& objects_;
    std::function<std::filesystem::path()> clientFolder_;
    PatchMemoryBudget budget_;
};

}  // namespace QuendaLauncher
