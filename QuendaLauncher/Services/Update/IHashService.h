#pragma once
// Content hashes of files and buffers: the lower-case hexadecimal SHA-256 that release manifests
// name files by. Stateless; safe to call from any number of threads at once.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class IHashService {
public:
    virtual ~IHashService() = default;

    // The hash of the whole file, read block by block. Failures to open or read it, and a stop
    // request, reach the caller; the file is closed first.
    virtual std::string ComputeFileHash(const std::filesystem::path& path, std::stop_token token) = 0;
    // The hash of the buffer.
    virtual std::string ComputeHash(std::string_view bytes) = 0;
};

}  // namespace QuendaLauncher
