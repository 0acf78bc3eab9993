#pragma once
// An install snapshot: ready-made install archives (zip packages) that restore whole containers
// or groups of regular files of a fresh client folder for one release.

#include <cstdint>

#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct ChunkManifest;

// One file that an install archive must yield.
struct InstallArchiveFileEntry {
    Json::String path = std::string();  // path inside the archive
    std::int64_t size = 0;
    Json::String hash = std::string();

    friend bool operator==(const InstallArchiveFileEntry&, const InstallArchiveFileEntry&) = default;
};
TARNESK_JSON_RECORD(InstallArchiveFileEntry);

// One install archive.
struct InstallArchiveEntry {
    Json::String path = std::string();           // name of the archive, relative
    Json::String containerPath = std::string();  // the container or folder of regular files it restores
    Json::String format = std::string();         // format tag; only blank ones are used
    std::int64_t size = 0;
    Json::String hash = std::string();
    Json::String sourcePath = std::string();  // object path under the game tree
    Json::List<InstallArchiveFileEntry> files = std::vector<InstallArchiveFileEntry>();

    // Restores a container of the release: blank format; path, container path and source path
    // given; the container path names a container of the manifest.
    bool IsContainerBaselineFor(const ChunkManifest& manifest) const;
    // Restores regular files: blank format and a container path that names no container of the manifest.
    bool IsFilePackageFor(const ChunkManifest& manifest) const;
    // What a partly downloaded archive's side file must hold for the download to resume:
    // path, source path, size in decimal and hash, joined by line feeds.
    std::string ResumeKey() const;

    friend bool operator==(const InstallArchiveEntry&, const InstallArchiveEntry&) = default;
};
TARNESK_JSON_RECORD(InstallArchiveEntry);

struct InstallSnapshot {
    std::int32_t baseVersion = 0;
    Json::String baseBuildId;
    Json::String installId = std::string();
    DateTime createdAt;
    std::int32_t totalFiles = 0;
    std::int64_t totalSize = 0;
    std::int64_t compressedSize = 0;
    Json::List<InstallArchiveEntry> archives = std::vector<InstallArchiveEntry>();

    friend bool operator==(const InstallSnapshot&, const InstallSnapshot&) = default;
};
TARNESK_JSON_RECORD(InstallSnapshot);

}  // namespace QuendaLauncher
