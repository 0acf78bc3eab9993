#pragma once
// Fetching content-addressed objects from the update sources: one object into memory with the
// per-source transfer gate, mirror fallback, failure classes and an unbounded pause while the
// network is down; large objects straight to a file (in parallel segments when large); regular
// files of a release into the client folder; and the managed deletes and folders of a release.
// Every path that comes from a release passes the client-folder guard before it is touched.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

// Raises InvalidOperationError "Path traversal detected: '<path>' is outside client directory"
// unless fullPath is the client folder or lies below it. Compared lexically after "." and ".."
// are resolved; letter case counts, as it does for the file system underneath.
void EnsureInsideClientDirectory(const std::filesystem::path& clientFolder,
                                 const std::filesystem::path& fullPath);

// The client path of a release path ("/" or "\" separated): unsafe text is InvalidDataError,
// a result outside the client folder the traversal error above.
std::filesystem::path ClientPathOf(const std::filesystem::path& clientFolder, std::string_view releasePath);

// One counting gate per source base (case ignored), shared by every object and payload transfer
// of the service so that one source never serves more than SlotsPerSource of them at once.
class SourceTransferGates {
public:
    static constexpr int SlotsPerSource = 64;

    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        void Release();

    private:
        friend class SourceTransferGates;
        struct Gate;
        explicit Slot(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<Gate> gate_;
    };

    explicit SourceTransferGates(int slotsPerSource = SlotsPerSource) : slotsPerSource_(slotsPerSource) {}

    // Waits for a free slot of the source; CancelledError when the token stops the wait.
    Slot Acquire(std::string_view source, std::stop_token token);
    // Transfers running against the source now.
    int InUse(std::string_view source) const;

private:
    std::shared_ptr<Slot::Gate> GateOf(std::string_view source) const;

    int slotsPerSource_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<Slot::Gate>> gates_;
};

// One object to fetch into memory and how to check it.
struct ObjectRequest {
    std::string SourcePath;
    std::int64_t ExpectedSize = -1;  // negative: not checked
    std::string ExpectedHash;
    std::string DisplayName;
    bool Encrypted = false;
    std::string ContainerPath;  // names the content key of an encrypted object
    // False when the caller keeps a shorter checked zlib stream instead of the content: the
    // content of such a stream is checked but not kept (see SourceObject).
    bool KeepContent = true;
    // When set, takes the stored bytes of every transfer as they arrive; they are digested on the
    // way, so that the check after the last byte does not hash the whole body again.
    const BodyPieceSink* Pieces = nullptr;
};

using StatusCallback = std::function<void(const std::string& text)>;

struct ObjectDownloadsOptions {
    // The new content of a regular file built from its installed copy and a binary patch
    // object; none when no patch applies. Unset: regular files always come whole.
    std::function<std::optional<std::vector<std::uint8_t>>(
        const FileEntry& file, IProgress<DownloadProgress>* progress, const StatusCallback& status,
        std::stop_token token)>
        TryRegularFileByPatch;
    // Receives the text for the main view (none clears it).
    std::function<void(std::optional<std::string>)> SetLastError;
    // Objects this large or larger go to a file in parallel segments.
    std::int64_t SegmentedThreshold = 128LL * 1024 * 1024;
    int SegmentCount = 8;
};

class ObjectDownloads {
public:
    using Bytes = std::vector<std::uint8_t>;

    ObjectDownloads(UpdateSources& sources, std::shared_ptr<IDownloadService> downloads, IClock& clock,
                    Quenda::Data::Pck::PckContentKeyProvider contentKeys,
                    std::function<std::filesystem::path()> clientFolder, ObjectDownloadsOptions options = {});

    // The decoded content of one object, from the sources in rotated health order. Missing on
    // every source: NotFoundError "Update file is not available on any mirror: <name>"; invalid
    // payloads move on to the next source; a pass that met a network failure waits (10 s, then
    // 5 s longer each time, at most 30 s) and starts again, for as long as it takes.
    Bytes DownloadSourceFile(const ObjectRequest& request, IProgress<DownloadProgress>* progress,
                             const StatusCallback& status, std::uint32_t rotationSeed, std::stop_token token);

    // An object as the source stored it, with the content it decoded to.
    struct SourceObject {
        Bytes Stored;
        Bytes Content;
        // Stored's checked zlib stream of the content (see SourcePayloadDecoder::DecodeChecked);
        // 0 when it has none. Content is empty when the request did not keep it and the stream
        // is shorter than the content.
        std::size_t StreamLength = 0;
    };
    // DownloadSourceFile that also keeps the stored bytes, for callers that cache them.
    SourceObject FetchSourceObject(const ObjectRequest& request, IProgress<DownloadProgress>* progress,
                                   const StatusCallback& status, std::uint32_t rotationSeed,
                                   std::stop_token token);

    // Streams an object to a file, trying each source once; size and hash are the caller's to check.
    void DownloadObjectFromSources(std::string_view sourcePath, const std::filesystem::path& destination,
                                   std::int64_t expectedSize, IProgress<DownloadProgress>* progress,
                                   std::stop_token token);

    // Brings one regular file of a release into the client folder: by patch when one applies,
    // else the whole object; replaced atomically. fetched (when set) is called once the checked
    // content is in memory, before it is written.
    void DownloadRegularFileToFinalPath(const FileEntry& file, IProgress<DownloadProgress>* progress,
                                        const StatusCallback& status, std::stop_token token,
                                        const std::function<void()>& fetched = {});

    // Deletes a file the release no longer has (never an excluded one, never a folder), then
    // the folders it leaves empty.
    void TryDeleteManagedPath(std::string_view relativePath);
    // Removes the empty folders above a deleted file, up to but not including the client folder.
    void TryRemoveEmptyParentDirectories(const std::filesystem::path& fullPath);
    // Creates the release's empty folders.
    void EnsureManifestDirectories(const ChunkManifest& manifest);

    // Objects the next-release prefetch left in "<client folder>/.next", under their source paths.
    std::filesystem::path PrefetchDirectory() const;
    // Where the prefetch keeps an object; unsafe source paths raise, as do paths outside the client folder.
    std::filesystem::path GetPrefetchObjectPath(std::string_view sourcePath) const;
    // Whether the object is there with exactly the size given (not checked when negative).
    bool IsPrefetchedObjectPresent(std::string_view sourcePath, std::int64_t expectedSize) const;
    // The stored bytes of a prefetched object, which is consumed; none when there is none. The
    // caller decodes and checks them.
    std::optional<Bytes> TryTakePrefetched(std::string_view sourcePath) const;
    // Moves a prefetched object over destination; a copy of another length than a positive
    // expected size is deleted instead. The caller checks the moved file.
    bool TryMovePrefetchedObject(std::string_view sourcePath, const std::filesystem::path& destination,
                                 std::int64_t expectedSize) const;

    SourceTransferGates& Gates() { return gates_; }

private:
    // Without keepStored, stored bytes that are the content are taken over, leaving stored empty;
    // storedSha256, when given, is their digest taken as they arrived.
    SourcePayloadDecoder::CheckedPayload Decode(Bytes& stored, const ObjectRequest& request, bool keepStored,
                                                std::string_view storedSha256 = {}) const;
    SourceObject Fetch(const ObjectRequest& request, IProgress<DownloadProgress>* progress,
                       const StatusCallback& status, std::uint32_t rotationSeed, std::stop_token token,
                       bool keepStored);
    void SetLastError(std::optional<std::string> text) const;

    IDownloadService& Downloads() const;

    UpdateSources& sources_;
    std::shared_ptr<IDownloadService> downloads_;
    IClock& clock_;
    Quenda::Data::Pck::PckContentKeyProvider contentKeys_;
    std::function<std::filesystem::path()> clientFolder_;
    ObjectDownloadsOptions options_;
    SourceTransferGates gates_;
};

}  // namespace QuendaLauncher
