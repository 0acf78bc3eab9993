#pragma once
// One payload of a container install: the inner file it stands for, where the update sources
// keep it, and the fetch of its stored bytes from those sources.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"

namespace QuendaLauncher {

// One inner file a container install needs.
struct PckPayloadRequest {
    std::int32_t Index = 0;  // position in the install, 0-based
    PckInnerFileEntry File;
    std::string PckRelativePath;  // the container's manifest path
    std::string DisplayPath;      // container path + "/" + inner path; names the payload in messages
    std::string SourcePath;       // checked object path on the update sources
    bool SourceEncrypted = false;
    std::uint32_t SourceRotationSeed = 0;  // the index: spreads payloads over the sources

    friend bool operator==(const PckPayloadRequest&, const PckPayloadRequest&) = default;
};

// A payload as one route delivered it.
struct RawPckPayload {
    std::vector<std::uint8_t> Data;
    bool FromDiskCache = false;   // from the disk cache or a bundle: still to be decoded and checked
    bool AlreadyDecoded = false;  // Data is the checked content
    // With AlreadyDecoded: Data is instead the zlib stream that was checked to inflate to the
    // content (the request's size), kept so that the archive writer stores it as it is.
    bool CheckedStream = false;
    // With AlreadyDecoded: the source's own zlib stream was no shorter than the content, so the
    // archive writer need not try to compress it.
    bool Incompressible = false;

    friend bool operator==(const RawPckPayload&, const RawPckPayload&) = default;
};

// The request for one inner file of a container. An unsafe source path raises InvalidDataError.
PckPayloadRequest CreatePckPayloadRequest(const PckContainerEntry& container, const PckInnerFileEntry& file,
                                          std::int32_t index);

// The stored bytes of a payload with the content they decode to, from the next-release prefetch or
// the update sources (see ObjectDownloads::DownloadSourceFile for the mirror order, the failure
// classes and the pause while the network is down). Bytes that do not decode to the manifest's
// content count as a failure of the source that sent them, so what comes back is always checked.
ObjectDownloads::SourceObject DownloadPckPayloadRaw(ObjectDownloads& objects,
                                                    const PckPayloadRequest& request,
                                                    IProgress<DownloadProgress>* progress,
                                                    const StatusCallback& onWaiting, std::stop_token token);

// The checked form of a fetched payload of `expectedSize` bytes: its zlib stream when the stored
// bytes hold one that is shorter than the content, else the content.
RawPckPayload CheckedPckPayload(ObjectDownloads::SourceObject fetched, std::int64_t expectedSize);

// Stored payload bytes checked against the manifest's size and hash, in the form of
// CheckedPckPayload; InvalidDataError (CryptographicError for a failed tag) when they do not match.
RawPckPayload DecodePckPayload(const PckPayloadRequest& request, std::span<const std::uint8_t> stored,
                               const Quenda::Data::Pck::PckContentKeyProvider& keys);

}  // namespace QuendaLauncher
