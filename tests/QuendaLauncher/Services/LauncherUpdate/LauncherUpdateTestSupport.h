/*
 * Chunks are keyed by the hash of their stored bytes, while a file entry carries the hash of the
 * uncompressed content, and the helpers keep to that split. A test builds chunks, names slices of
 * them with PartOf, joins the slices into entries with FileOf and passes both to ManifestOf. The
 * same chunk hash then keys FakeCoordinator's Deliverable map and the cache path that PutInCache
 * writes and ReadFromDiskCache reads.
 */
#pragma once
// Shared pieces of the launcher update tests: zlib chunks with their hashes, manifests made of
// them, and a chunk coordinator that delivers a chosen set of chunks and reads a verified cache.

#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Chunks/ChunkDownloadCoordinator.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher::Testing {

inline std::string Deflate(const std::string& content) {
    uLongf size = compressBound(content.size());
    std::string stored(size, '\0');
    compress2(reinterpret_cast<Bytef*>(stored.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
              content.size(), 6);
    // compress2 has replaced size with the number of bytes it wrote. Without this cut the zero
    // padding up to compressBound would count into the stored size and the hash.
    stored.resize(size);
    return stored;
}

inline std::vector<std::uint8_t> AsBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// One chunk as published: its content and its stored bytes (zlib, or the content itself).
struct StoredChunk {
    std::string Content;
    std::string Stored;
    std::string Hash() const { return Sha256Hex(Stored); }
};

inline StoredChunk ZlibChunk(const std::string& content) {
    return {content, Deflate(content)};
}
inline StoredChunk RawChunk(const std::string& content) {
    return {content, content};
}

inline ChunkPart PartOf(const StoredChunk& chunk, std::int32_t offset, std::int32_t size) {
    return {chunk.Hash(), offset, size};
}

// A file entry whose size and hash are those of the content its parts give.
inline FileEntry FileOf(const std::string& path, const std::vector<ChunkPart>& parts,
                        const std::vector<StoredChunk>& chunks) {
    // Parts are joined in the order given, and offsets count in uncompressed content: offset 2 and
    // size 3 of "abcdef" add "cde". A part whose hash matches none of the chunks adds nothing.
    std::string content;
    for (const auto& part : parts) {
        for (const auto& chunk : chunks) {
            if (chunk.Hash() == *part.chunkHash) {
                content += chunk.Content.substr(part.offset, part.size);
                break;
            }
        }
    }
    FileEntry file;
    file.path = path;
    file.size = static_cast<std::int64_t>(content.size());
    file.hash = Sha256Hex(content);
    file.chunkParts = parts;
    return file;
}

inline ChunkManifest ManifestOf(const std::vector<StoredChunk>& chunks, std::vector<FileEntry> files) {
    ChunkManifest manifest;
    manifest.version = 7;
    for (const auto& chunk : chunks) {
        manifest.chunks->push_back({chunk.Hash(), static_cast<std::int32_t>(chunk.Content.size()),
                                    static_cast<std::int32_t>(chunk.Stored.size()), 0});
        // The sum runs over chunks, not parts, so a chunk shared by several files counts once:
        // stored sizes 10 and 20 give 30.
        manifest.compressedSize += static_cast<std::int64_t>(chunk.Stored.size());
    }
    manifest.totalChunks = static_cast<std::int32_t>(chunks.size());
    manifest.files = std::move(files);
    return manifest;
}

inline void PutInCache(const std::filesystem::path& cache, const std::string& hash,
                       const std::string& bytes) {
    // A hash starting "ab12" lands in folder "ab" under its full name, the path ReadFromDiskCache
    // builds too. The bytes are not compared with the hash, so a test can plant a damaged entry.
    const auto path = cache / hash.substr(0, 2) / hash;
    std::filesystem::create_directories(path.parent_path());
    Platform::WriteNewFile(path, bytes, false);
}

// Delivers the chunks of Deliverable to memory on a run; reads the disk cache as the real
// coordinator does, verified against the hash.
class FakeCoordinator final : public IChunkDownloadCoordinator {
public:
    explicit FakeCoordinator(std::filesystem::path cache) : cache_(std::move(cache)) {}

    std::map<std::string, std::string> Deliverable;
    int Runs = 0;

    void AddSource(std::shared_ptr<IChunkSource>) override {}
    void InitializeSources(std::stop_token) override {}
    ChunkDownloadResult DownloadChunks(const std::vector<std::string>& hashes,
                                       IProgress<ChunkSourceProgress>* progress, std::stop_token) override {
        ++Runs;
        ChunkDownloadResult result;
        result.TotalChunks = static_cast<std::int32_t>(hashes.size());
        for (const auto& hash : hashes) {
            // A hash missing from Deliverable is skipped, not an error: two of three delivered
            // gives 2 of 3 and no Success. An empty request succeeds, since 0 equals 0.
            if (auto found = Deliverable.find(hash); found != Deliverable.end()) {
                // The bytes are kept as given, without a hash check, and stay for FindInMemory
                // through later runs.
                memory_[hash] = AsBytes(found->second);
                ++result.CompletedChunks;
                result.DownloadedBytes += static_cast<std::int64_t>(found->second.size());
                ReportProgress(progress, ChunkSourceProgress{result.TotalChunks, result.CompletedChunks, 0,
                                                             result.DownloadedBytes, "LauncherCDN", 1000});
            }
        }
        result.Success = result.CompletedChunks == result.TotalChunks;
        return result;
    }
    std::optional<std::vector<std::uint8_t>> ReadFromDiskCache(const std::string& hash) override {
        const auto path = cache_ / hash.substr(0, 2) / hash;
        // A SHA-256 in hex has 64 digits. The path above can be built even from an empty hash,
        // because substr at position 0 is valid there.
        if (hash.size() != 64 || !std::filesystem::exists(path)) {
            return std::nullopt;
        }
        const auto bytes = Platform::ReadFile(path, 1 << 24);
        // A damaged file gives the same answer as a missing one, so callers see only whether
        // usable bytes exist.
        if (Sha256Hex(bytes) != hash) {
            return std::nullopt;
        }
        return AsBytes(bytes);
    }
    std::optional<std::vector<std::uint8_t>> FindInMemory(const std::string& hash) const override {
        if (auto found = memory_.find(hash); found != memory_.end()) {
            return found->second;
        }
        return std::nullopt;
    }

private:
    std::filesystem::path cache_;
    std::map<std::string, std::vector<std::uint8_t>> memory_;
};

}  // namespace QuendaLauncher::Testing
