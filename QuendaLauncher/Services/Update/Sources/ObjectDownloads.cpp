/*
 * Fetches update objects from a list of mirror sources and puts them into the client folder. Fetch
 * is the centre: it tries a prefetched copy first, then goes through the sources, limited by
 * per-source transfer slots, decodes what arrives and reports each outcome to the shared source
 * records. A pass that met a network failure is repeated after a pause, while other failures end
 * the call. Regular files are written to a temporary sibling while they arrive and put in place
 * after the check. Paths taken from a release are resolved through ClientPathOf before the disk is
 * touched.
 */
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

fs::path WithoutTrailingSeparator(fs::path path) {
    path = path.lexically_normal();
    // "game/data/" normalizes to a path with an empty last component, which would break the
    // component-wise comparisons below; its parent is "game/data". A bare root such as "/" has no
    // relative part and stays as it is.
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

enum class FailureClass { Missing, Transient, InvalidPayload, Other };

// Decides what Fetch does next: Missing, Transient and InvalidPayload move on to the next source,
// and Transient also earns another pass; Other ends the fetch at once.
FailureClass Classify(const std::exception& error, const std::stop_token& token) {
    // Tested first, because errors that follow a stop request must end the fetch instead of being
    // counted against a source or retried.
    if (token.stop_requested()) {
        return FailureClass::Other;
    }
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        // Statuses 403 and 404 both count as "not there"; other statuses, such as 500, may pass
        // with time.
        return http->Status() == 403 || http->Status() == 404 ? FailureClass::Missing
                                                              : FailureClass::Transient;
    }
    if (UpdateSources::IsInvalidPayloadException(error)) {
        return FailureClass::InvalidPayload;
    }
    // A cancellation the caller did not ask for is a request that timed out.
    if (dynamic_cast<const NetworkError*>(&error) != nullptr ||
        dynamic_cast<const CancelledError*>(&error) != nullptr) {
        return FailureClass::Transient;
    }
    // Other I/O errors may be temporary, but NotFoundError is kept out and falls through to Other,
    // so it is not retried.
    if (dynamic_cast<const IoError*>(&error) != nullptr &&
        dynamic_cast<const NotFoundError*>(&error) == nullptr) {
        return FailureClass::Transient;
    }
    return FailureClass::Other;
}

// The SHA-256 of a body taken from its pieces as they arrive, so that the check after the last
// byte need not read the whole body again. A transfer that starts over is taken again from its
// first piece; pieces out of order, and a packed body, whose digest the check never uses, leave
// no digest.
class ArrivingDigest {
public:
    void Add(std::int64_t offset, std::span<const std::uint8_t> piece) {
        // Offset 0 marks a new transfer, be it a restart or the next mirror, so what was hashed of
        // the previous attempt is thrown away here.
        if (offset == 0) {
            next_ = 0;
            if (SourcePayloadDecoder::IsPacked(piece)) {
                hasher_.reset();
                return;
            }
            hasher_.emplace();
        }
        // After a gap or a repeated piece the hasher stays empty, and later pieces are ignored
        // until one arrives at offset 0.
        if (!hasher_ || offset != next_) {
            hasher_.reset();
            return;
        }
        hasher_->Add(piece);
        next_ += static_cast<std::int64_t>(piece.size());
    }
    // The digest when the pieces were exactly a body of this length, else nothing.
    std::string Of(std::size_t length) {
        // With pieces of 1000 and 500 bytes next_ is 1500: a length of 1500 gives the digest, 1600
        // gives an empty string.
        if (!hasher_ || next_ != static_cast<std::int64_t>(length)) {
            return {};
        }
        std::string digest = hasher_->FinishHex();
        // A finished hasher cannot take more data, so a digest is given out once and the next
        // transfer has to start a new one.
        hasher_.reset();
        return digest;
    }

private:
    std::optional<Sha256Hasher> hasher_;
    std::int64_t next_ = 0;
};

}  // namespace

// Compares whole path components, not characters: for the root /games/q, the path /games/q2/x
// differs at "q2" and is refused, though its text begins with the root's. The root itself passes.
// Neither path has to exist.
void EnsureInsideClientDirectory(const fs::path& clientFolder, const fs::path& fullPath) {
    const fs::path root = WithoutTrailingSeparator(fs::absolute(clientFolder));
    const fs::path candidate = WithoutTrailingSeparator(fs::absolute(fullPath));
    const auto [rootEnd, candidateAt] =
        std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    // Unless all components of the root were matched, the candidate left the root somewhere on the
    // way.
    if (rootEnd != root.end()) {
        throw InvalidOperationError("Path traversal detected: '" + BoundForMessage(fullPath.string()) +
                                    "' is outside client directory");
    }
}

// Way in for paths named by a release or manifest: the resolved result is checked again, and an
// outside path throws instead of returning.
fs::path ClientPathOf(const fs::path& clientFolder, std::string_view releasePath) {
    fs::path full = ResolveUnderRoot(clientFolder, releasePath);
    EnsureInsideClientDirectory(clientFolder, full);
    return full;
}

// Shared between the map and the slots handed out, so a slot can still be given back after the map
// has gone. inUse is read and changed under mutex.
struct SourceTransferGates::Slot::Gate {
    std::mutex mutex;
    std::condition_variable_any freed;
    int inUse = 0;
};

// Moving empties the other slot's pointer, so its destructor releases nothing and the place is
// counted once.
SourceTransferGates::Slot::Slot(Slot&& other) noexcept : gate_(std::move(other.gate_)) {}

SourceTransferGates::Slot& SourceTransferGates::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The slot held so far is given back before the new one is taken over; otherwise its place
        // would stay occupied for good.
        Release();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

SourceTransferGates::Slot::~Slot() {
    Release();
}

void SourceTransferGates::Slot::Release() {
    // Makes a second call harmless: Fetch releases early, and the destructor runs Release again.
    if (!gate_) {
        return;
    }
    {
        // The lock ends with this block, before gate_.reset(), since that may destroy the gate
        // together with its mutex.
        std::lock_guard lock(gate_->mutex);
        --gate_->inUse;
    }
    // One freed place can serve one waiter, so waking one is enough.
    gate_->freed.notify_one();
    gate_.reset();
}

std::shared_ptr<SourceTransferGates::Slot::Gate> SourceTransferGates::GateOf(std::string_view source) const {
    std::lock_guard lock(mutex_);
    // Keys are lower-cased, so spellings of a source that differ in ASCII case share one limit. A
    // gate is made at first use and kept in the map.
    auto& gate = gates_[ToLowerAscii(source)];
    if (!gate) {
        gate = std::make_shared<Slot::Gate>();
    }
    return gate;
}

SourceTransferGates::Slot SourceTransferGates::Acquire(std::string_view source, std::stop_token token) {
    auto gate = GateOf(source);
    // The map's lock was dropped when GateOf returned, so waiting here for one busy source does
    // not hold up callers of another.
    std::unique_lock lock(gate->mutex);
    // The wait returns false when a stop was requested and there is still no free place. If a
    // place is free, it is granted even after a stop request, which is why Fetch checks the token
    // itself.
    if (!gate->freed.wait(lock, token, [&] { return gate->inUse < slotsPerSource_; })) {
        throw CancelledError();
    }
    // Still under the lock the condition was tested with, so two waiters cannot both take the last
    // place.
    ++gate->inUse;
    return Slot(std::move(gate));
}

int SourceTransferGates::InUse(std::string_view source) const {
    // Asking about a source not used before creates its gate and returns 0.
    auto gate = GateOf(source);
    std::lock_guard lock(gate->mutex);
    return gate->inUse;
}

// A null download service is accepted here and fails at first use in Downloads(), so a prefetched
// object can be served without one. clientFolder is a function that is asked at each operation, so
// a changed folder is picked up.
ObjectDownloads::ObjectDownloads(UpdateSources& sources, std::shared_ptr<IDownloadService> downloads,
                                 IClock& clock, Quenda::Data::Pck::PckContentKeyProvider contentKeys,
                                 std::function<fs::path()> clientFolder, ObjectDownloadsOptions options)
    : sources_(sources),
      downloads_(std::move(downloads)),
      clock_(clock),
      contentKeys_(std::move(contentKeys)),
      clientFolder_(std::move(clientFolder)),
      options_(std::move(options)) {}

IDownloadService& ObjectDownloads::Downloads() const {
    if (!downloads_) {
        throw InvalidOperationError("No download service is configured.");
    }
    return *downloads_;
}

void ObjectDownloads::SetLastError(std::optional<std::string> text) const {
    if (options_.SetLastError) {
        options_.SetLastError(std::move(text));
    }
}

// With keepStored the bytes are only lent to the decoder, because the caller returns them as well.
// Otherwise they are moved in, and stored must not be relied on afterwards.
SourcePayloadDecoder::CheckedPayload ObjectDownloads::Decode(Bytes& stored, const ObjectRequest& request,
                                                             bool keepStored,
                                                             std::string_view storedSha256) const {
    if (!keepStored) {
        // Stored bytes that are the content become it.
        return SourcePayloadDecoder::DecodeChecked(
            std::move(stored), request.ExpectedSize, request.ExpectedHash, request.DisplayName,
            request.Encrypted, request.ContainerPath, contentKeys_, request.KeepContent, storedSha256);
    }
    return SourcePayloadDecoder::DecodeChecked(std::span<const std::uint8_t>(stored), request.ExpectedSize,
                                               request.ExpectedHash, request.DisplayName, request.Encrypted,
                                               request.ContainerPath, contentKeys_, request.KeepContent);
}

ObjectDownloads::Bytes ObjectDownloads::DownloadSourceFile(const ObjectRequest& request,
                                                           IProgress<DownloadProgress>* progress,
                                                           const StatusCallback& status,
                                                           std::uint32_t rotationSeed,
                                                           std::stop_token token) {
    // The seed affects the order in which sources are tried, not the result.
    return Fetch(request, progress, status, rotationSeed, std::move(token), false).Content;
}

ObjectDownloads::SourceObject ObjectDownloads::FetchSourceObject(const ObjectRequest& request,
                                                                 IProgress<DownloadProgress>* progress,
                                                                 const StatusCallback& status,
                                                                 std::uint32_t rotationSeed,
                                                                 std::stop_token token) {
    return Fetch(request, progress, status, rotationSeed, std::move(token), true);
}

ObjectDownloads::SourceObject ObjectDownloads::Fetch(const ObjectRequest& request,
                                                     IProgress<DownloadProgress>* progress,
                                                     const StatusCallback& status, std::uint32_t rotationSeed,
                                                     std::stop_token token, bool keepStored) {
    // Clears the text of an earlier fetch; a new one is set when the object turns out to be
    // missing from the sources.
    SetLastError(std::nullopt);
    const std::string src = CleanObjectPath(request.SourcePath);
    const std::string& name = request.DisplayName;
    // stored is given back only if keepStored is set; otherwise Decode may already have taken its
    // bytes, so an empty buffer is returned.
    const auto object = [keepStored](Bytes& stored, SourcePayloadDecoder::CheckedPayload& checked) {
        return SourceObject{keepStored ? std::move(stored) : Bytes(), std::move(checked.Content),
                            checked.StreamLength};
    };

    // Taking the prefetched copy also deletes its file, so an invalid one is tried once and then
    // downloaded. On this way no pieces are reported to request.Pieces.
    if (auto prefetched = TryTakePrefetched(src)) {
        try {
            auto checked = Decode(*prefetched, request, keepStored);
            return object(*prefetched, checked);
        } catch (const InvalidDataError& error) {
            Logger::Warning(fmt::format("Prefetched {} is invalid, downloading it: {}", name, error.what()));
        }
    }

    // Pieces handed on as they arrive are digested on the way.
    ArrivingDigest digest;
    BodyPieceSink pieces;
    if (request.Pieces != nullptr) {
        // The lambda refers to the local digest and to the caller's sink, so both must live until
        // the last download returns. After a failed mirror the sink sees the next body from offset
        // 0 again.
        pieces = [&digest, &next = *request.Pieces](std::int64_t offset,
                                                    std::span<const std::uint8_t> piece) {
            digest.Add(offset, piece);
            next(offset, piece);
        };
    }
    // There is no limit on passes: the loop ends with success, a stop request, or a pass without a
    // transient failure.
    for (int pauses = 0;;) {
        ThrowIfStopRequested(token);
        const auto candidates = sources_.GetRotatedCandidates(src, rotationSeed);
        if (candidates.empty()) {
            throw InvalidOperationError("No game update sources are configured.");
        }
        std::exception_ptr lastError;
        // Kept apart because the end of the pass weighs them differently: transient leads to a
        // retry, notFound alone to a "not available" error, and lastError covers the rest.
        std::exception_ptr notFound;
        std::exception_ptr transient;
        bool otherFailure = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            ThrowIfStopRequested(token);
            const std::string& source = candidates[i];
            const bool last = i + 1 == candidates.size();
            const std::string url = source + "/" + src;
            // The last candidate is tried even while cooling down, so a pass makes at least one
            // attempt.
            if (!last && sources_.IsCoolingDown(source)) {
                Logger::Debug(fmt::format("Skipping cooled-down source for {}: {}", name, source));
                continue;
            }
            auto slot = gates_.Acquire(source, token);
            // Asked again because the wait for a slot can be long and other transfers may have
            // failed on this source meanwhile. Leaving the iteration gives the slot back.
            if (!last && sources_.IsCoolingDown(source)) {
                Logger::Debug(fmt::format("Skipping cooled-down source after wait for {}: {}", name, source));
                continue;
            }
            try {
                const auto started = clock_.SteadyNow();
                Bytes stored = pieces ? Downloads().DownloadBytesAsTheyArrive(url, progress, pieces, token)
                                      : Downloads().DownloadBytes(url, progress, token);
                // The length is read before Decode can move the bytes away, because arguments are
                // evaluated before the call. An empty digest means the pieces did not add up to
                // this body.
                auto checked = Decode(stored, request, keepStored, digest.Of(stored.size()));
                // Recorded after decoding, so a source that delivers wrong bytes quickly is not
                // credited. The measured time includes the decoding.
                sources_.RecordSuccess(source, clock_.SteadyNow() - started);
                slot.Release();
                if (i > 0) {
                    Logger::Info(fmt::format("Source download recovered via mirror {}: {}", source, name));
                }
                return object(stored, checked);
            } catch (const std::exception& error) {
                // Given back before the error is handled, so other transfers can use the source
                // during the logging and bookkeeping.
                slot.Release();
                const FailureClass kind = Classify(error, token);
                const std::string statusText = UpdateSources::DescribeHttpStatus(error).value_or("n/a");
                switch (kind) {
                    case FailureClass::Missing:
                        lastError = notFound = std::current_exception();
                        sources_.RecordFailure(source, error);
                        Logger::Warning(fmt::format(
                            "Source mirror does not have {}: {} (urlPath={}, status={}, error={})", name,
                            source, src, statusText, error.what()));
                        break;
                    case FailureClass::Transient:
                        lastError = transient = std::current_exception();
                        // Keeps one mirror's 404 from being taken as proof that the object is gone
                        // while another mirror just could not be reached.
                        otherFailure = true;
                        sources_.RecordFailure(source, error);
                        Logger::Warning(
                            fmt::format("Source mirror failed for {}: {} (urlPath={}, status={}, error={})",
                                        name, source, src, statusText, error.what()));
                        break;
                    case FailureClass::InvalidPayload:
                        lastError = std::current_exception();
                        // A bad payload moves on to the next source but does not by itself earn
                        // another pass, unlike a transient failure.
                        otherFailure = true;
                        sources_.RecordFailure(source, error);
                        Logger::Warning(fmt::format(
                            "Source mirror returned invalid payload for {}: {} (urlPath={}, error={})", name,
                            source, src, error.what()));
                        break;
                    case FailureClass::Other:
                        // Leaves both loops with the original exception; remaining sources are not
                        // tried.
                        throw;
                }
            }
        }

        if (transient) {
            // The network may come back: a pass that met a network failure is tried again.
            ++pauses;
            // Pauses run 10, 15, 20, 25 and then 30 seconds: the first has pauses = 1, so 5 * 1 +
            // 5 = 10, and the fifth reaches the cap.
            const int delaySeconds = std::min(5 * pauses + 5, 30);
            std::string message;
            try {
                std::rethrow_exception(transient);
            } catch (const std::exception& error) {
                message = error.what();
            }
            Logger::Warning(fmt::format("Source download paused for {}: {}. Retrying in {}s", name, message,
                                        delaySeconds));
            if (status) {
                status("Waiting for connection: " + name);
            }
            // A false result means the wait was cut off by the stop request, not that the time ran
            // out.
            if (!clock_.WaitFor(std::chrono::seconds(delaySeconds), token)) {
                throw CancelledError();
            }
            continue;
        }
        // Holds when all sources tried in this pass answered 403 or 404; those skipped for cooling
        // down have no say. A 404 from one and a bad payload from another lands in the rethrow
        // below instead.
        if (notFound && !otherFailure) {
            const std::string text = "Update file is not available on any mirror: " + name;
            SetLastError(text);
            throw NotFoundError(text, notFound);
        }
        if (lastError) {
            std::rethrow_exception(lastError);
        }
        throw IoError("Failed to download source file: " + name);
    }
}

// Writes an object to destination as it was delivered: nothing is decoded or hashed here. It makes
// a single pass without slots, cool-down checks or pauses, and throws the last error if no source
// worked.
void ObjectDownloads::DownloadObjectFromSources(std::string_view sourcePath, const fs::path& destination,
                                                std::int64_t expectedSize,
                                                IProgress<DownloadProgress>* progress,
                                                std::stop_token token) {
    const std::string src = CleanObjectPath(sourcePath);
    const auto candidates = sources_.GetRotatedCandidates(src, 0);
    if (candidates.empty()) {
        throw InvalidOperationError("No game update sources are configured.");
    }
    std::exception_ptr lastError;
    for (const std::string& source : candidates) {
        const std::string url = source + "/" + src;
        ThrowIfStopRequested(token);
        try {
            const auto started = clock_.SteadyNow();
            // The size test comes first, so small objects do not start a parallel attempt. If that
            // attempt returns false, the same source is used for an ordinary download.
            const bool segmented =
                expectedSize >= options_.SegmentedThreshold &&
                Downloads().TryDownloadFileInParallel(url, destination, expectedSize, options_.SegmentCount,
                                                      progress, token);
            if (!segmented) {
                Downloads().DownloadFile(url, destination, progress, token, false);
            }
            sources_.RecordTransferSuccess(source, expectedSize, clock_.SteadyNow() - started);
            return;
        } catch (const std::exception& error) {
            // After a stop request the error goes straight to the caller instead of moving on to
            // the next source.
            if (token.stop_requested()) {
                throw;
            }
            lastError = std::current_exception();
            Logger::Debug(fmt::format("Object download failed from {}: {}: {}", source, src, error.what()));
        }
    }
    if (lastError) {
        std::rethrow_exception(lastError);
    }
    throw InvalidOperationError("Failed to download " + src);
}

void ObjectDownloads::DownloadRegularFileToFinalPath(const FileEntry& file,
                                                     IProgress<DownloadProgress>* progress,
                                                     const StatusCallback& status, std::stop_token token,
                                                     const std::function<void()>& fetched) {
    const fs::path root = clientFolder_();
    // Checked before any transfer: a release path outside the client folder costs no traffic.
    const fs::path target = ClientPathOf(root, Json::Text(file.path));
    std::optional<Bytes> content;
    // If the patch route yields content, no download starts and arriving stays empty, so the file
    // is written by the atomic write at the end.
    if (options_.TryRegularFileByPatch) {
        content = options_.TryRegularFileByPatch(file, progress, status, token);
    }
    // A downloaded object goes to the file's temporary sibling while it arrives, so that the disk
    // writes while the rest is on the way; it is put in place once the whole has been checked.
    std::optional<ArrivingFile> arriving;
    if (!content) {
        // Declared before the sink that refers to it, and alive until the download has returned.
        arriving.emplace(target);
        const BodyPieceSink pieces = [&arriving](std::int64_t offset, std::span<const std::uint8_t> piece) {
            arriving->Write(offset, piece);
            // A packed object is not the content: nothing of it is worth writing.
            static_assert(ArrivingFile::HeadSize >= SourcePayloadDecoder::PackedHeaderSize);
            // Tested on the collected head rather than on the piece, because a first piece may be
            // shorter than the container header.
            if (SourcePayloadDecoder::IsPacked(arriving->Head())) {
                arriving->Abandon();
            }
        };
        ObjectRequest request;
        request.SourcePath = file.ObjectPath();
        request.ExpectedSize = file.size;
        request.ExpectedHash = std::string(Json::Text(file.hash));
        request.DisplayName = std::string(Json::Text(file.path));
        // Points to a local, which is fine because DownloadSourceFile returns before this block
        // ends.
        request.Pieces = &pieces;
        content = DownloadSourceFile(request, progress, status, 0, token);
    }
    // Last chance to cancel: nothing has been put at the target yet, and from here on the file is
    // placed without further checks of the token.
    ThrowIfStopRequested(token);
    if (fetched) {
        fetched();
    }
    // Bytes stored as they are were the content that the check found right.
    if (arriving && arriving->TryPlace(static_cast<std::int64_t>(content->size()))) {
        return;
    }
    // Ends the temporary file's object before the same target is written another way.
    arriving.reset();
    fs::create_directories(target.parent_path());
    WriteFileAtomically(target,
                        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
}

// Empty and excluded paths are skipped silently, but a path outside the client folder still
// throws, through ClientPathOf.
void ObjectDownloads::TryDeleteManagedPath(std::string_view relativePath) {
    const fs::path root = clientFolder_();
    if (relativePath.empty() || IsVerifyExcluded(relativePath, root)) {
        return;
    }
    const fs::path full = ClientPathOf(root, relativePath);
    std::error_code error;
    // symlink_status looks at the link itself, so a link is removed without touching its target.
    // Directories and missing entries are left at the check below.
    const auto state = fs::symlink_status(full, error);
    if (error || !(fs::is_regular_file(state) || fs::is_symlink(state))) {
        return;
    }
    // A read-only file may refuse deletion on Windows, so write permission is added first. Links
    // are left out because fs::permissions follows them and would change the target.
    if (fs::is_regular_file(state)) {
        fs::permissions(full, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }
    Platform::RemoveFile(full);
    Logger::Debug("Removed obsolete file: " + std::string(relativePath));
    TryRemoveEmptyParentDirectories(full);
}

// Walks upward from the removed file: after root/a/b/f.dat, it removes b if empty, then a if
// empty, and stops at the root, which is kept.
void ObjectDownloads::TryRemoveEmptyParentDirectories(const fs::path& fullPath) {
    try {
        const fs::path root = WithoutTrailingSeparator(fs::absolute(clientFolder_()));
        for (fs::path folder = WithoutTrailingSeparator(fs::absolute(fullPath)).parent_path();
             !folder.empty(); folder = folder.parent_path()) {
            if (folder == root) {
                return;
            }
            const auto [rootEnd, at] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
            // The root comparison also ends the walk for a path outside the root; the loop
            // condition would not, since the parent of "/" is "/" again.
            if (rootEnd != root.end() || !fs::is_empty(folder)) {
                return;
            }
            fs::remove(folder);
            Logger::Debug("Removed empty directory: " + folder.string());
        }
    } catch (const std::exception&) {
        // Leftover empty folders are harmless; the walk just stops.
    }
}

void ObjectDownloads::EnsureManifestDirectories(const ChunkManifest& manifest) {
    const auto& entries = Json::Items(manifest.directories);
    if (entries.empty()) {
        return;
    }
    const fs::path root = clientFolder_();
    for (const std::string& entry : entries) {
        // Existing directories are no error, so this can be repeated. An entry outside the client
        // folder throws and leaves the earlier ones created.
        fs::create_directories(ClientPathOf(root, entry));
    }
    Logger::Info(fmt::format("Created {} empty directories", entries.size()));
}

fs::path ObjectDownloads::PrefetchDirectory() const {
    return clientFolder_() / ".next";
}

fs::path ObjectDownloads::GetPrefetchObjectPath(std::string_view sourcePath) const {
    const fs::path root = clientFolder_();
    // Cleans the path as Fetch does, so both arrive at the same file for one object.
    return ClientPathOf(root, ".next/" + CleanObjectPath(sourcePath));
}

bool ObjectDownloads::IsPrefetchedObjectPresent(std::string_view sourcePath,
                                                std::int64_t expectedSize) const {
    try {
        const fs::path file = GetPrefetchObjectPath(sourcePath);
        return fs::is_regular_file(file) &&
               (expectedSize < 0 || fs::file_size(file) == static_cast<std::uintmax_t>(expectedSize));
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<ObjectDownloads::Bytes> ObjectDownloads::TryTakePrefetched(std::string_view sourcePath) const {
    try {
        const fs::path file = GetPrefetchObjectPath(sourcePath);
        if (!fs::is_regular_file(file)) {
            return std::nullopt;
        }
        Bytes bytes = Platform::ReadFileBytes(file, std::numeric_limits<std::uintmax_t>::max());
        // Removed before the bytes are used, so a damaged copy cannot be picked up again. If
        // removal fails, the exception discards the bytes and the object is downloaded.
        fs::remove(file);
        // An empty file is deleted too and reported as nothing prefetched.
        return bytes.empty() ? std::nullopt : std::optional<Bytes>(std::move(bytes));
    } catch (const std::exception& error) {
        Logger::Debug(fmt::format("Prefetched {} not used: {}", sourcePath, error.what()));
        return std::nullopt;
    }
}

bool ObjectDownloads::TryMovePrefetchedObject(std::string_view sourcePath, const fs::path& destination,
                                              std::int64_t expectedSize) const {
    try {
        const fs::path file = GetPrefetchObjectPath(sourcePath);
        if (!fs::is_regular_file(file)) {
            return false;
        }
        // A copy of another size is deleted so that it does not come up again. Zero or a negative
        // expected size skips the test, whereas IsPrefetchedObjectPresent does compare a size of
        // zero.
        if (expectedSize > 0 && fs::file_size(file) != static_cast<std::uintmax_t>(expectedSize)) {
            fs::remove(file);
            return false;
        }
        if (destination.has_parent_path()) {
            fs::create_directories(destination.parent_path());
        }
        // An existing file at destination is replaced. If the rename fails, such as across
        // volumes, the prefetched file stays and the caller gets false. The content is not hashed
        // here.
        fs::rename(file, destination);
        Logger::Info(
            fmt::format("Using prefetched {} ({})", sourcePath, ByteSizeFormatter::Format(expectedSize)));
        return true;
    } catch (const std::exception& error) {
        Logger::Warning(fmt::format("Prefetched {} could not be used: {}", sourcePath, error.what()));
        return false;
    }
}

}  // namespace QuendaLauncher
