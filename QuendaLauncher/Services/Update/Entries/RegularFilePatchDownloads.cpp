/*
 * Rebuilds a release's regular file in memory from the installed copy and a downloaded patch, and
 * hands the bytes to the caller. TryDownload drops files without patches or without a local copy;
 * Patch then narrows the patches by size, reserves memory, hashes the old file, picks the patch by
 * that hash, downloads and applies it, and checks the result. An empty result tells the caller to
 * fetch the whole file.
 */
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatchDownloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// 4 << 20 is 4,194,304 bytes, the most one read asks for, so a stop request is noticed between
// blocks and not only at the end of a large file.
constexpr std::size_t ReadBlockBytes = std::size_t{4} << 20;

// Size counts the bytes really read, which can be fewer than Buffer has room for, and Hash covers
// exactly those bytes. Content() is a view into Buffer and dies with it.
struct LocalCopy {
    std::unique_ptr<std::uint8_t[]> Buffer;
    std::size_t Size = 0;
    std::string Hash;

    std::span<const std::uint8_t> Content() const { return {Buffer.get(), Size}; }
};

std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The whole file and its SHA-256 in one pass. A file that grew since its size was taken comes
// back one byte longer than `size`, so that it matches no patch.
LocalCopy ReadAndHash(const fs::path& path, std::int64_t size, const std::stop_token& token) {
    Platform::Descriptor file = Platform::OpenFile(path, Platform::OpenMode::Read);
    // A file of 100 bytes gets room for 101: reading 100 means the length held, fewer that it
    // shrank, 101 that it grew.
    const std::size_t capacity = static_cast<std::size_t>(size) + 1;
    // Not zero-filled first: every byte kept is one the read wrote.
    LocalCopy copy{std::make_unique_for_overwrite<std::uint8_t[]>(capacity)};
    Sha256Hasher hasher;
    while (copy.Size < capacity) {
        ThrowIfStopRequested(token);
        std::uint8_t* at = copy.Buffer.get() + copy.Size;
        const std::size_t read = Platform::ReadSome(file.Get(), reinterpret_cast<char*>(at),
                                                    std::min(ReadBlockBytes, capacity - copy.Size), path);
        // A short read is no end of file; the loop asks again for the rest, and only a read of 0
        // bytes ends it early.
        if (read == 0) {
            break;
        }
        hasher.Add(std::span<const std::uint8_t>(at, read));
        copy.Size += read;
    }
    copy.Hash = hasher.FinishHex();
    return copy;
}

}  // namespace

// The client folder comes as a function and is asked for on each download, so a changed folder is
// picked up. The budget belongs to this object, so all downloads made through it share one limit.
RegularFilePatchDownloads::RegularFilePatchDownloads(ObjectDownloads& objects,
                                                     std::function<fs::path()> clientFolder,
                                                     PatchMemoryBudget::Options budget)
    : objects_(objects), clientFolder_(std::move(clientFolder)), budget_(budget) {}

std::optional<RegularFilePatchDownloads::Bytes> RegularFilePatchDownloads::TryDownload(
    const FileEntry& file, IProgress<DownloadProgress>* progress, const StatusCallback& status,
    std::stop_token token) {
    if (Json::Items(file.patches).empty()) {
        return std::nullopt;
    }
    // This stands outside the try block in Patch, so a path that ClientPathOf refuses reaches the
    // caller as an exception and does not turn into a whole-file download.
    const fs::path local = ClientPathOf(clientFolder_(), Json::Text(file.path));
    std::error_code error;
    // The error_code overloads turn a missing or unreadable file into "no patch" where the others
    // would throw.
    if (!fs::is_regular_file(local, error)) {
        return std::nullopt;
    }
    const auto localSize = fs::file_size(local, error);
    if (error) {
        return std::nullopt;
    }
    return Patch(file, local, static_cast<std::int64_t>(localSize), progress, status, std::move(token));
}

std::optional<RegularFilePatchDownloads::Bytes> RegularFilePatchDownloads::Patch(
    const FileEntry& file, const fs::path& local, std::int64_t localSize,
    IProgress<DownloadProgress>* progress, const StatusCallback& status, std::stop_token token) {
    const auto patches = Json::Items(file.patches);
    // The hash is not known yet, so memory is reserved for the largest patch whose starting size
    // fits: with patches of 30 and 40 bytes for this size, 40. The value -1 means none fits, and
    // the file is then not even read.
    std::int64_t largestPatch = -1;
    for (const FilePatchEntry& patch : patches) {
        if (patch.fromSize == localSize) {
            largestPatch = std::max(largestPatch, patch.size);
        }
    }
    if (largestPatch < 0) {
        return std::nullopt;
    }

    const std::string path(Json::Text(file.path));
    try {
        // The old file is held whole, as the new one is: no larger than the largest patched file.
        if (localSize > ZstdPatchApplier::MaxPatchedFileBytes) {
            // The handler below catches this, so an oversized old file ends as a logged fallback.
            throw DamagedDataError(fmt::format("Installed file too large to patch: {} bytes", localSize));
        }
        // Held from the read of the old file until the result leaves: the old file, the patch and
        // the new file are in memory together only within the budget.
        const auto lease =
            budget_.Acquire(ZstdPatchApplier::MemoryNeeded(localSize, largestPatch, file.size), token);
        LocalCopy old = ReadAndHash(local, localSize, token);
        // The size is compared again, now with the bytes really read, because the file may have
        // changed since TryDownload took its size.
        const auto chosen = std::find_if(patches.begin(), patches.end(), [&](const FilePatchEntry& patch) {
            return patch.fromSize == static_cast<std::int64_t>(old.Size) &&
                   EqualsIgnoringAsciiCase(Json::Text(patch.fromHash), old.Hash);
        });
        if (chosen == patches.end()) {
            return std::nullopt;
        }

        // Size and hash here are those of the patch; the rebuilt file has its own check further
        // down.
        ObjectRequest request;
        request.SourcePath = std::string(Json::Text(chosen->path));
        request.ExpectedSize = chosen->size;
        request.ExpectedHash = std::string(Json::Text(chosen->hash));
        request.DisplayName = path + " (patch)";
        Bytes patch = objects_.DownloadSourceFile(request, progress, status, 0, token);

        Bytes result = ZstdPatchApplier::Apply(old.Content(), patch, file.size);
        // Apply reads the old file through a view, so the buffer may go only now. Swapping with an
        // empty vector frees the patch's memory, which clear() would keep.
        old.Buffer.reset();
        Bytes().swap(patch);
        const std::string hash = Sha256Hex(AsText(result));
        // A patch can decode without an error and still give the wrong content, so both size and
        // hash must match the release before the bytes leave.
        if (static_cast<std::int64_t>(result.size()) != file.size ||
            !EqualsIgnoringAsciiCase(hash, Json::Text(file.hash))) {
            throw DamagedDataError(fmt::format("patched file differs from the release: size {}/{}, hash {}",
                                               result.size(), file.size, hash));
        }
        Logger::Info(fmt::format("Regular file patched: {} from {}, downloaded {} instead of {}", path,
                                 Json::Text(chosen->fromHash).substr(0, 12),
                                 ByteSizeFormatter::Format(chosen->size),
                                 ByteSizeFormatter::Format(file.size)));
        return result;
    } catch (const std::exception& failure) {
        // A stop can surface as some other exception, so the token is looked at as well as the
        // type. The bare throw passes the original exception on.
        if (token.stop_requested() || dynamic_cast<const CancelledError*>(&failure) != nullptr) {
            throw;
        }
        const auto chain = LauncherFailures::DescribeChain(&failure);
        Logger::Warning(fmt::format("Patch for {} not used ({}); downloading the whole file", path,
                                    chain.empty() ? MessageOrPlaceholder(failure) : chain.front()));
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
