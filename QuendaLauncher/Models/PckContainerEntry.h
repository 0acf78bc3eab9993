#pragma once
// The `.pck` containers of a release as its manifest describes them: each container's inner
// files and the optional bundle that carries many of their payloads in one download.

#include <cstdint>

#include "QuendaLauncher/Models/ChunkPart.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

// One file inside a container.
struct PckInnerFileEntry {
    Json::String innerPath = std::string();  // as the archive's entry table names it
    std::int64_t size = 0;
    Json::String hash = std::string();
    Json::String sourcePath;  // payload object under the game tree; blank: derived from hash
    bool sourceEncrypted = false;
    Json::List<ChunkPart> chunkParts = std::vector<ChunkPart>();

    std::string_view InnerPath() const { return Json::Text(innerPath); }

    friend bool operator==(const PckInnerFileEntry&, const PckInnerFileEntry&) = default;
};
TARNESK_JSON_RECORD(PckInnerFileEntry);

// Payloads of one container in one zip download.
struct PckPayloadBundle {
    Json::String path = std::string();  // object path under the game tree
    std::int64_t size = 0;
    Json::String hash = std::string();
    std::int32_t fileCount = 0;

    friend bool operator==(const PckPayloadBundle&, const PckPayloadBundle&) = default;
};
TARNESK_JSON_RECORD(PckPayloadBundle);

// One container of a release.
struct PckContainerEntry {
    static constexpr std::uint32_t DefaultArchiveVersion = 0x20002;
    static constexpr std::string_view DefaultDescription = "Tarnesk File Package.";

    bool isFull = false;  // files is the whole content; otherwise files and removedFiles are a change set
    Json::String path = std::string();  // relative path of the .pck in the client folder
    std::int64_t archiveSize = 0;
    Json::String archiveHash = std::string();
    std::int32_t algorithmId = 0;
    std::uint32_t archiveVersion = 0;  // 0 means DefaultArchiveVersion
    bool isAesEncrypted = false;
    Json::String description = std::string();  // blank means DefaultDescription
    Json::List<PckInnerFileEntry> files = std::vector<PckInnerFileEntry>();
    Json::List<std::string> removedFiles = std::vector<std::string>();  // inner paths to delete
    std::optional<PckPayloadBundle> payloadBundle;

    std::string_view Path() const { return Json::Text(path); }
    std::int64_t ArchiveSize() const { return archiveSize; }
    std::int32_t AlgorithmId() const { return algorithmId; }
    bool IsAesEncrypted() const { return isAesEncrypted; }
    std::span<const PckInnerFileEntry> Files() const { return Json::Items(files); }

    // The version and description the archive writer gives a container it creates from this entry.
    std::uint32_t CreationVersion() const;
    std::string_view CreationDescription() const;

    // The payload object of one of this container's inner files under the game tree: its
    // source path when not blank, else "ridazar/<container file name>/<hh>/<hash>".
    std::string InnerFileObjectPath(const PckInnerFileEntry& file) const;

    friend bool operator==(const PckContainerEntry&, const PckContainerEntry&) = default;
};
TARNESK_JSON_RECORD(PckContainerEntry);

// How container paths of different records are matched: "\\" as "/", without regard to case.
std::string ContainerPathKey(std::string_view path);

}  // namespace QuendaLauncher
