#pragma once
// The guild-icon atlas: two inner files of surfaces.pck that the launcher keeps in step with the
// game server on its own schedule, so container checks leave them alone.

#include <optional>
#include <string_view>

namespace QuendaLauncher {

class GuildIconService {
public:
    // Whether an inner path names one of the two guild-icon files ("/" or "\" separators, leading
    // separators ignored, any letter case).
    static bool IsGuildIconPath(std::optional<std::string_view> innerPath);
};

}  // namespace QuendaLauncher
