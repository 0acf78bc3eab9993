#pragma once
// The launcher's IHashService: streams files through SHA-256 in fixed-size blocks, never
// holding a whole file in memory.

#include <cstddef>

#include "QuendaLauncher/Services/Update/IHashService.h"

namespace QuendaLauncher {

class HashService final : public IHashService {
public:
    static constexpr std::size_t BufferSize = 81920;

    std::string ComputeFileHash(const std::filesystem::path& path, std::stop_token token) override;
    std::string ComputeHash(std::string_view bytes) override;

    // The hash of what the open descriptor holds from its current position to its end; path
    // only names it in failures. The descriptor stays open.
    static std::string ComputeStreamHash(int fd, const std::filesystem::path& path, std::stop_token token);
};

}  // namespace QuendaLauncher
