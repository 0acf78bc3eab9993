#pragma once
// A release manifest: one published release of the game client folder (or of the launcher's
// own files) with its files, patches, containers, removals, folders and content chunks.

#include <cstdint>

#include "QuendaLauncher/Models/ChunkPart.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"

namespace QuendaLauncher {

// One content chunk, fetched and stored by its hash.
struct ChunkEntry {
    Json::String hash = std::string();  // SHA-256 of the chunk as transferred
    std::int32_t size = 0;              // after decompression
    std::int32_t compressedSize = 0;    // as transferred
    std::int32_t index = 0;

    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};
TARNESK_JSON_RECORD(ChunkEntry);

// One binary patch that turns earlier content into a file's content.
struct FilePatchEntry {
    Json::String fromHash = std::string();
    std::int64_t fromSize = 0;
    Json::String path = std::string();  // object path of the patch under the game tree
    std::int64_t size = 0;
    Json::String hash = std::string();

    friend bool operator==(const FilePatchEntry&, const FilePatchEntry&) = default;
};
TARNESK_JSON_RECORD(FilePatchEntry);

// One regular file of the release.
struct FileEntry {
    Json::String path = std::string();  // relative path in the client folder
    std::int64_t size = 0;
    Json::String hash = std::string();
    Json::String sourcePath;  // content object under the game tree; blank: derived from hash
    Json::List<ChunkPart> chunkParts = std::vector<ChunkPart>();
    Json::List<FilePatchEntry> patches;  // null: no patches

    // The content object under the game tree: the cleaned source path when not blank, else
    // "ridazar/file/<hh>/<hash>".
    std::string ObjectPath() const;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
TARNESK_JSON_RECORD(FileEntry);

struct ChunkManifest {
    static constexpr std::int32_t DefaultChunkSize = 1048576;

    bool isDelta = false;  // lists only what changed since the base release
    std::int32_t baseVersion = 0;
    Json::String baseBuildId;
    std::int32_t version = 0;
    Json::String buildId;
    DateTime createdAt;
    std::int32_t chunkSize = DefaultChunkSize;
    std::int32_t totalChunks = 0;
    std::int32_t totalFiles = 0;
    std::int64_t totalSize = 0;
    std::int64_t compressedSize = 0;
    Json::List<ChunkEntry> chunks = std::vector<ChunkEntry>();
    Json::List<FileEntry> files = std::vector<FileEntry>();
    Json::List<PckContainerEntry> pckContainers = std::vector<PckContainerEntry>();
    Json::List<std::string> removedFiles = std::vector<std::string>();
    Json::List<std::string> removedPckContainers = std::vector<std::string>();
    Json::List<std::string> directories = std::vector<std::string>();

    std::int32_t Version() const { return version; }
    std::string_view BuildId() const { return Json::Text(buildId); }
    // "v<version> (<build id>)", as log lines name a release.
    std::string Describe() const;

    friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;
};
TARNESK_JSON_RECORD(ChunkManifest);

}  // namespace QuendaLauncher
