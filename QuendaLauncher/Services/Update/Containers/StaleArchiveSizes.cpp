/*
 * Compares an archive's name and exact byte sizes with a fixed table. MatchesFile reads the sizes
 * from disk and hands them to Matches, which reduces the path to its file name and looks for its
 * row. Only names and lengths are compared; no archive content is read.
 */
#include "QuendaLauncher/Services/Update/Containers/StaleArchiveSizes.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Text.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

constexpr std::array<StaleArchiveSizes::Row, 7> Table{{
    {"configs.pck", 1712611, 0},
    {"facedata.pck", 198609165, 0},
    {"gfx.pck", 349349283, 0},
    {"interfaces.pck", 6623958, 0},
    {"models.pck", 2147483392, 1900924739},
    {"shaders.pck", 10362549, 0},
    {"surfaces.pck", 265867018, 0},
}};

}  // namespace

std::span<const StaleArchiveSizes::Row> StaleArchiveSizes::Rows() {
    return Table;
}

bool StaleArchiveSizes::Matches(std::string_view path, std::int64_t pckBytes, std::int64_t pkxBytes) {
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    const auto slash = normal.find_last_of('/');
    // A view into the local copy, so that string must stay alive and unchanged through the loop.
    const std::string_view name =
        slash == std::string::npos ? std::string_view(normal) : std::string_view(normal).substr(slash + 1);
    for (const Row& row : Table) {
        if (EqualsIgnoringAsciiCase(name, row.FileName)) {
            // Each name has one row, so the first name match decides. For "data\GFX.PCK", sizes
            // 349349283 and 0 match, while any .pkx bytes make it false.
            return row.PckBytes == pckBytes && row.PkxBytes == pkxBytes;
        }
    }
    return false;
}

bool StaleArchiveSizes::MatchesFile(const fs::path& pckPath) {
    std::error_code error;
    if (!fs::is_regular_file(pckPath, error)) {
        return false;
    }
    const auto pckBytes = fs::file_size(pckPath);
    const fs::path pkx = Quenda::Data::Pck::PckPathUtils::GetPkxPath(pckPath);
    // An absent .pkx counts as 0, the value the rows hold for archives without one.
    const std::int64_t pkxBytes =
        fs::is_regular_file(pkx, error) ? static_cast<std::int64_t>(fs::file_size(pkx)) : 0;
    return Matches(pckPath.generic_string(), static_cast<std::int64_t>(pckBytes), pkxBytes);
}

}  // namespace QuendaLauncher
