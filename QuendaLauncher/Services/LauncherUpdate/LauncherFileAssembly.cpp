#include "QuendaLauncher/Services/LauncherUpdate/LauncherFileAssembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Chunks/IChunkSource.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/BoundedInflater.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher::LauncherFileAssembly {

namespace {

// Inflates a whole zlib stream, keeping at most maxContent bytes; nothing when the bytes are no
// complete zlib stream (the message says why).
std::optional<std::vector<std::uint8_t>> Inflate(std::span<const std::uint8_t> stored, std::size_t maxContent,
                                                 std::string& why) {
    std::vector<std::uint8_t> content;
    BoundedInflater inflater(CompressedFraming::Zlib, maxContent);
    try {
        inflater.Inflate(stored, [&content](std::span<const std::uint8_t> piece) {
            content.insert(content.end(), piece.begin(), piece.end());
        });
    } catch (const OversizedContentError&) {
        // Output beyond maxContent is never produced: the content stops at the declared size.
        return content;
    } catch (const DamagedStreamError& failure) {
        // Content of the declared size is whole, whatever follows it.
        if (inflater.ContentSize() == maxContent) {
            return content;
        }
        why = failure.Reason().empty() ? "inflate failed" : failure.Reason();
        return std::nullopt;
    }
    if (!inflater.Ended() && inflater.ContentSize() < maxContent) {
        why = "the zlib stream ends early";
        return std::nullopt;
    }
    return content;
}

// The most a chunk's content may hold: the size its manifest entry declares, never beyond what
// any chunk may hold.
std::unordered_map<std::string, std::size_t> ContentLimits(const ChunkManifest& manifest) {
    std::unordered_map<std::string, std::size_t> limits;
    for (const auto& chunk : Json::Items(manifest.chunks)) {
        if (auto hash = NormalizeContentHash(Json::Text(chunk.hash)); hash && chunk.size > 0) {
            limits[*hash] =
                std::min<std::size_t>(static_cast<std::size_t>(chunk.size), ChunkHash::MaxChunkBytes);
        }
    }
    return limits;
}

// The build's programs (Windows names: "*.exe") must run once installed; every other file is
// plain data. Set explicitly, so neither the umask nor the creating call decides.
std::filesystem::perms ModeOf(std::string_view relative) {
    using std::filesystem::perms;
    const perms data = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    return EndsWithIgnoringAsciiCase(relative, ".exe")
               ? data | perms::owner_exec | perms::group_exec | perms::others_exec
               : data;
}

// Writes the file's content to a temporary sibling, checks it, gives it its mode and only then
// moves it to its name: a name in the staging folder always holds a checked file. Gives that name.
std::filesystem::path AssembleFile(const FileEntry& file, const ChunkMap& chunks,
                                   const std::unordered_map<std::string, std::size_t>& limits,
                                   const std::filesystem::path& stagingFolder, std::stop_token token) {
    const std::string relative = NormalizeRelativePath(Json::Text(file.path));
    const auto target = ResolveUnderRoot(stagingFolder, relative);
    const auto expectedHash = NormalizeContentHash(Json::Text(file.hash));
    if (!expectedHash || file.size < 0) {
        throw InvalidDataError("The launcher manifest gives no size and hash for " + relative);
    }
    Platform::CreateDirectories(target.parent_path());

    const std::filesystem::path temporary = TemporarySiblingOf(target);
    try {
        Platform::PieceFile writer(temporary);
        Sha256Hasher hasher;
        std::int64_t written = 0;
        // Consecutive parts of one chunk share its decompressed content.
        std::string currentHash;
        std::vector<std::uint8_t> content;
        for (const auto& part : Json::Items(file.chunkParts)) {
            ThrowIfStopRequested(token);
            const std::string hash = NormalizeContentHash(Json::Text(part.chunkHash)).value_or("");
            const auto found = hash.empty() ? chunks.end() : chunks.find(hash);
            if (found == chunks.end()) {
                throw InvalidDataError("Chunk " + BoundForMessage(Json::Text(part.chunkHash), 80) +
                                       " not found");
            }
            if (hash != currentHash) {
                const auto limit = limits.find(hash);
                content = DecompressChunk(found->second,
                                          limit != limits.end() ? limit->second : ChunkHash::MaxChunkBytes);
                currentHash = hash;
            }
            const auto slice = SliceOf(content, part.offset, part.size);
            if (static_cast<std::int64_t>(slice.size()) > file.size - written) {
                written = file.size + 1;
                break;  // already longer than the manifest allows; reported below
            }
            hasher.Add(slice);
            writer.WriteAt(static_cast<std::uint64_t>(written), slice);
            written += static_cast<std::int64_t>(slice.size());
        }
        if (written != file.size || hasher.FinishHex() != *expectedHash) {
            throw DamagedDataError("The downloaded launcher file " + relative +
                                   " does not match the release manifest (size or SHA-256 differs).");
        }
        writer.SyncAndClose();
        std::error_code error;
        std::filesystem::permissions(temporary, ModeOf(relative), std::filesystem::perm_options::replace,
                                     error);
        if (error) {
            ThrowSystemError(error, "Could not set the permissions of " + relative, temporary);
        }
        Platform::ReplaceFile(temporary, target);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    return target;
}

}  // namespace

std::vector<std::uint8_t> DecompressChunk(std::span<const std::uint8_t> stored, std::size_t maxContent) {
    std::string why;
    if (auto content = Inflate(stored, maxContent, why)) {
        return std::move(*content);
    }
    if (stored.size() > 1 && stored[0] == 0x78) {
        const std::string message =
            fmt::format("Chunk decompression failed for zlib data ({} bytes): {}", stored.size(), why);
        Logger::Warning(message);
        throw InvalidDataError(message);
    }
    return {stored.begin(), stored.end()};
}

std::span<const std::uint8_t> SliceOf(std::span<const std::uint8_t> content, std::int64_t offset,
                                      std::int64_t size) {
    const auto available = static_cast<std::int64_t>(content.size());
    if (offset < 0 || size < 0 || offset > available || size > available - offset) {
        throw InvalidDataError(fmt::format("Chunk part out of bounds: offset={}, size={}, available={}",
                                           offset, size, available));
    }
    return content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

void AssembleLauncherFiles(const ChunkManifest& manifest, const ChunkMap& chunks,
                           const std::filesystem::path& stagingFolder, std::stop_token token) {
    const auto limits = ContentLimits(manifest);
    std::set<std::filesystem::path> folders;
    for (const auto& file : Json::Items(manifest.files)) {
        ThrowIfStopRequested(token);
        folders.insert(AssembleFile(file, chunks, limits, stagingFolder, token).parent_path());
    }
    // The names are durable before the completion marker is written after them.
    for (const auto& folder : folders) {
        Platform::FlushDirectory(folder);
    }
}

}  // namespace QuendaLauncher::LauncherFileAssembly
