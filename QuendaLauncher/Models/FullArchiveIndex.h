#pragma once
// The ready-made containers of one release, from which a whole `.pck` (and `.pkx`) can be
// downloaded instead of being built entry by entry.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct ChunkManifest;

// One ready-made container.
struct PckFullArchive {
    Json::String path =
        std::string();  // container path in the client folder (matches PckContainerEntry.path)
    Json::String hash = std::string();     // SHA-256 of the .pck content followed by the .pkx content
    Json::String pckPath = std::string();  // object path of the .pck under the game tree
    std::int64_t pckSize = 0;
    Json::String pkxPath;  // object path of the .pkx; blank when there is none
    std::int64_t pkxSize = 0;

    // Worth downloading: a .pck object, a hash and a size of at least one byte.
    bool IsUsable() const;
    bool HasPkx() const;

    friend bool operator==(const PckFullArchive&, const PckFullArchive&) = default;
};
TARNESK_JSON_RECORD(PckFullArchive);

struct FullArchiveIndex {
    std::int32_t version = 0;
    Json::String buildId = std::string();
    Json::List<PckFullArchive> archives = std::vector<PckFullArchive>();

    // True when the index belongs to the manifest's release: equal version, and build ids equal
    // without regard to case.
    bool Describes(const ChunkManifest& manifest) const;

    friend bool operator==(const FullArchiveIndex&, const FullArchiveIndex&) = default;
};
TARNESK_JSON_RECORD(FullArchiveIndex);

// The archives of an accepted index by container path ("\\" as "/", without regard to case).
// Archives with a blank path are left out; of two with the same path the later one counts.
class FullArchiveLookup {
public:
    explicit FullArchiveLookup(const FullArchiveIndex& index);

    // The archive for a container path, or null. Points into the index, which must outlive this.
    const PckFullArchive* Find(std::string_view containerPath) const;
    std::size_t Size() const { return byPath_.size(); }

private:
    std::unordered_map<std::string, const PckFullArchive*> byPath_;
};

}  // namespace QuendaLauncher
