/*
 * Tests an inner path against the two guild-icon file names on a normalised copy; no path or an
 * empty one is no match.
 */
#include "QuendaLauncher/Services/Update/GuildIconService.h"

#include <algorithm>
#include <string>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

bool GuildIconService::IsGuildIconPath(std::optional<std::string_view> innerPath) {
    if (!innerPath || innerPath->empty()) {
        return false;
    }
    std::string path(*innerPath);
    std::replace(path.begin(), path.end(), '/', '\\');
    // For a path of separators only, the search gives npos; min caps it at the size, so substr
    // yields an empty view instead of throwing.
    const std::string_view trimmed =
        std::string_view(path).substr(std::min(path.find_first_not_of('\\'), path.size()));
    return EqualsIgnoringAsciiCase(trimmed, "surfaces\\iconset\\iconlist_guild.dds") ||
           EqualsIgnoringAsciiCase(trimmed, "surfaces\\iconset\\iconlist_guild.txt");
}

}  // namespace QuendaLauncher
