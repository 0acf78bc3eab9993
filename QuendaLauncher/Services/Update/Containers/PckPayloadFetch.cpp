/*
 * Describes one inner file as a request, fetches its stored bytes and brings the checked result
 * into the form the archive writer takes. A download and bytes already at hand both end in
 * CheckedPckPayload, so one rule holds for both: a zlib stream shorter than the content is kept as
 * it is, else the content. The 32-bit size limit stands in the fetch, the decoding and that
 * choice, and the three must agree, or a large file would come back with its content dropped and
 * its stream refused.
 */
#include "QuendaLauncher/Services/Update/Containers/PckPayloadFetch.h"

#include <limits>

#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"

namespace QuendaLauncher {

namespace {

ObjectRequest ToObjectRequest(const PckPayloadRequest& request) {
    ObjectRequest object;
    object.SourcePath = request.SourcePath;
    object.ExpectedSize = request.File.size;
    object.ExpectedHash = std::string(Json::Text(request.File.hash));
    object.DisplayName = request.DisplayPath;
    object.Encrypted = request.SourceEncrypted;
    object.ContainerPath = request.PckRelativePath;
    // A shorter stream is what the archive keeps (CheckedPckPayload): its content is only checked.
    object.KeepContent = request.File.size > std::numeric_limits<std::uint32_t>::max();
    return object;
}

}  // namespace

PckPayloadRequest CreatePckPayloadRequest(const PckContainerEntry& container, const PckInnerFileEntry& file,
                                          std::int32_t index) {
    PckPayloadRequest request;
    request.Index = index;
    request.File = file;
    request.PckRelativePath = std::string(container.Path());
    request.DisplayPath = request.PckRelativePath + "/" + std::string(file.InnerPath());
    request.SourcePath = CleanObjectPath(container.InnerFileObjectPath(file));
    // Either mark is enough: the file's own or the container's.
    request.SourceEncrypted = file.sourceEncrypted || container.IsAesEncrypted();
    // Neighbouring indices give different seeds, so payloads fetched side by side need not begin
    // at the same source.
    request.SourceRotationSeed = static_cast<std::uint32_t>(index);
    return request;
}

ObjectDownloads::SourceObject DownloadPckPayloadRaw(ObjectDownloads& objects,
                                                    const PckPayloadRequest& request,
                                                    IProgress<DownloadProgress>* progress,
                                                    const StatusCallback& onWaiting, std::stop_token token) {
    return objects.FetchSourceObject(ToObjectRequest(request), progress, onWaiting,
                                     request.SourceRotationSeed, std::move(token));
}

// With an expected size of 1000 and a stream of 400 bytes, the 400 bytes are kept and
// CheckedStream is set. With a stream of 1005 bytes the content is kept and marked Incompressible.
// An empty file whose stream has 8 bytes takes the second way too, as 8 is not below 0.
RawPckPayload CheckedPckPayload(ObjectDownloads::SourceObject fetched, std::int64_t expectedSize) {
    RawPckPayload payload;
    payload.AlreadyDecoded = true;
    const std::size_t stream = fetched.StreamLength;
    // An empty content beside a stream was checked to hold the expected size and not kept.
    const bool checkedOnly = fetched.Content.empty() && stream > 0;
    const std::size_t size = checkedOnly ? static_cast<std::size_t>(expectedSize) : fetched.Content.size();
    if (stream > 0 && stream < size && static_cast<std::uint64_t>(expectedSize) == size &&
        size <= std::numeric_limits<std::uint32_t>::max()) {
        // The stream lies right after the container's header; only its checked length is kept.
        std::vector<std::uint8_t>& stored = fetched.Stored;
        // Drops the header in place, which is why the function takes the fetched bytes by value.
        stored.erase(stored.begin(), stored.begin() + SourcePayloadDecoder::PackedHeaderSize);
        stored.resize(stream);
        payload.Data = std::move(stored);
        payload.CheckedStream = true;
        return payload;
    }
    payload.Data = std::move(fetched.Content);
    payload.Incompressible = stream > 0 && stream >= size;
    return payload;
}

RawPckPayload DecodePckPayload(const PckPayloadRequest& request, std::span<const std::uint8_t> stored,
                               const Quenda::Data::Pck::PckContentKeyProvider& keys) {
    // As a download's (ToObjectRequest): a shorter stream is only checked, by zlib, since the
    // archive keeps it as it is.
    SourcePayloadDecoder::CheckedPayload checked = SourcePayloadDecoder::DecodeChecked(
        stored, request.File.size, Json::Text(request.File.hash), request.DisplayPath,
        request.SourceEncrypted, request.PckRelativePath, keys,
        request.File.size > std::numeric_limits<std::uint32_t>::max());
    // The stored bytes are copied because CheckedPckPayload trims its own; the caller's may be
    // shared with other requests of the same payload.
    return CheckedPckPayload({std::vector<std::uint8_t>(stored.begin(), stored.end()),
                              std::move(checked.Content), checked.StreamLength},
                             request.File.size);
}

}  // namespace QuendaLauncher
