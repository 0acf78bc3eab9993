#pragma once
// Where the game keeps its guild-icon atlas: two inner files of one archive that the service's
// web site publishes apart from the game releases. Release checks leave these two files alone,
// since the site may have replaced them since the release was made.

#include <optional>
#include <string_view>

namespace QuendaLauncher {

struct GuildIconPaths {
    static constexpr std::string_view ArchiveName = "surfaces.pck";
    static constexpr std::string_view ImagePath = "surfaces\\iconset\\iconlist_guild.dds";
    static constexpr std::string_view IndexPath = "surfaces\\iconset\\iconlist_guild.txt";

    // Whether an inner path names one of the two guild-icon files ("/" or "\" separators, leading
    // separators ignored, any letter case).
    static bool IsGuildIconPath(std::optional<std::string_view> innerPath);
};

}  // namespace QuendaLauncher
