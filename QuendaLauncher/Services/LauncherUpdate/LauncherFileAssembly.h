#pragma once
// Lays out the files of a launcher build from its chunks: each file is the concatenation of
// slices of decompressed chunks, written under the staging folder and checked against the size
// and hash its release manifest gives before the build counts as staged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"

namespace QuendaLauncher::LauncherFileAssembly {

// Stored chunk bytes by lower-case hash.
using ChunkMap = std::unordered_map<std::string, std::vector<std::uint8_t>>;

// The content of a chunk: its zlib stream inflated, at most maxContent bytes of it; a chunk that
// does not inflate and does not look like zlib (first byte 0x78) is content stored as it is.
// A damaged zlib chunk raises InvalidDataError.
std::vector<std::uint8_t> DecompressChunk(std::span<const std::uint8_t> stored, std::size_t maxContent);

// The slice [offset, offset + size) of content, when 0 <= offset, 0 <= size and it lies
// within length; "Chunk part out of bounds: …" (InvalidDataError) otherwise.
std::span<const std::uint8_t> SliceOf(std::span<const std::uint8_t> content, std::int64_t offset,
                                      std::int64_t size);

// Writes every file of the manifest under stagingFolder (paths through the safe path helper), each
// under a temporary name until it matched its size and hash and got its mode (programs, "*.exe",
// 0755; other files 0644); a file that fails leaves nothing behind. DamagedDataError for a file
// that does not match, InvalidDataError for a missing chunk, a part out of bounds or a path
// outside the folder.
void AssembleLauncherFiles(const ChunkManifest& manifest, const ChunkMap& chunks,
                           const std::filesystem::path& stagingFolder, std::stop_token token);

}  // namespace QuendaLauncher::LauncherFileAssembly
