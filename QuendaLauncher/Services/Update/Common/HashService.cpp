/*
 * Produces SHA-256 hashes as hex text; for a file it opens a descriptor and feeds the content
 * block by block to one hasher until a read returns nothing.
 */
#include "QuendaLauncher/Services/Update/Common/HashService.h"

#include <memory>
#include <span>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher {

std::string HashService::ComputeFileHash(const std::filesystem::path& path, std::stop_token token) {
    ThrowIfStopRequested(token);
    Platform::Descriptor file = Platform::OpenFile(path, Platform::OpenMode::Read);
    return ComputeStreamHash(file.Get(), path, std::move(token));
}

std::string HashService::ComputeHash(std::string_view bytes) {
    return Sha256Hex(bytes);
}

std::string HashService::ComputeStreamHash(int fd, const std::filesystem::path& path, std::stop_token token) {
    Sha256Hasher hasher;
    const auto buffer = std::make_unique<char[]>(BufferSize);
    for (;;) {
        // Tested before each block, so a stop request ends the hashing of a large file after at
        // most one more read.
        ThrowIfStopRequested(token);
        const std::size_t read = Platform::ReadSome(fd, buffer.get(), BufferSize, path);
        // An empty file ends here on the first pass and gets the hash of zero bytes.
        if (read == 0) {
            return hasher.FinishHex();
        }
        hasher.Add(std::span(reinterpret_cast<const std::uint8_t*>(buffer.get()), read));
    }
}

}  // namespace QuendaLauncher
