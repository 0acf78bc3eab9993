/*
 * Normalizes separators and strips leading ones, then compares the result with the two known paths
 * without regard to ASCII case.
 */
#include "QuendaLauncher/Services/Pck/GuildIconPaths.h"

#include <algorithm>
#include <string>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

bool GuildIconPaths::IsGuildIconPath(std::optional<std::string_view> innerPath) {
    if (!innerPath || innerPath->empty()) {
        return false;
    }
    std::string path(*innerPath);
    std::replace(path.begin(), path.end(), '/', '\\');
    // A path of separators alone yields npos; min turns it into an empty view instead of an
    // exception.
    const std::string_view trimmed =
        std::string_view(path).substr(std::min(path.find_first_not_of('\\'), path.size()));
    return EqualsIgnoringAsciiCase(trimmed, ImagePath) || EqualsIgnoringAsciiCase(trimmed, IndexPath);
}

}  // namespace QuendaLauncher
