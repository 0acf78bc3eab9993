#pragma once
// One slice of a content chunk inside a file of a release.

#include <cstdint>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct ChunkPart {
    Json::String chunkHash = std::string();  // hash of the chunk that holds the slice
    std::int32_t offset = 0;                 // start of the slice in the chunk's decompressed content
    std::int32_t size = 0;                   // length of the slice

    friend bool operator==(const ChunkPart&, const ChunkPart&) = default;
};
TARNESK_JSON_RECORD(ChunkPart);

}  // namespace QuendaLauncher
