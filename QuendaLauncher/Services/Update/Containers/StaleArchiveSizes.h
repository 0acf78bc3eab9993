#pragma once
// The exact sizes of the archives of a known stale client build. An archive of exactly such a
// size may hold that build's content under a current-looking mark, so it is read in full once.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace QuendaLauncher {

class StaleArchiveSizes {
public:
    struct Row {
        std::string_view FileName;
        std::int64_t PckBytes;
        std::int64_t PkxBytes;  // 0: the build had no .pkx
    };

    // The table in its fixed order.
    static std::span<const Row> Rows();
    // Whether the file name of path ("\" or "/" separators, any case) has a row whose two sizes
    // are the given ones.
    static bool Matches(std::string_view path, std::int64_t pckBytes, std::int64_t pkxBytes);
    // Matches with the lengths of the .pck and its .pkx (0 when absent); false without a .pck.
    static bool MatchesFile(const std::filesystem::path& pckPath);
};

}  // namespace QuendaLauncher
