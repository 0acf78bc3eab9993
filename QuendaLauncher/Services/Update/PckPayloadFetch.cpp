/*
 * Takes one inner file of a container from its release entry to its decoded bytes in three steps.
 * CreatePckPayloadRequest gathers what the other two read, DownloadPckPayloadRaw fetches the
 * object's bytes, and DecodePckPayload decodes them with the content keys. The steps share no
 * state but the request, so fetching and decoding can run at different times, provided both get
 * the same request.
 */
#include "QuendaLauncher/Services/Update/PckPayloadFetch.h"

#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Services/Update/SourcePayloadDecoder.h"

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
    // Either mark is enough: a file without its own mark still counts as encrypted when its
    // container is AES encrypted.
    request.SourceEncrypted = file.sourceEncrypted || container.IsAesEncrypted();
    // The seed follows the index, so neighbouring files get different seeds; a negative index
    // wraps, -1 becoming 4294967295.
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

std::vector<std::uint8_t> DecodePckPayload(const PckPayloadRequest& request,
                                           std::span<const std::uint8_t> stored,
                                           const Quenda::Data::Pck::PckContentKeyProvider& keys) {
    // Size, hash and encryption mark come from the request, so the stored bytes must be those
    // fetched for it.
    return SourcePayloadDecoder::Decode(stored, request.File.size, Json::Text(request.File.hash),
                                        request.DisplayPath, request.SourceEncrypted, request.PckRelativePath,
                                        keys);
}

}  // namespace QuendaLauncher
