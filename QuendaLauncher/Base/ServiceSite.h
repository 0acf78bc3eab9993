#pragma once
// The service's addresses: the base addresses (no trailing "/") of its web site and of its mirror
// site, and the hosts of its game servers. Deployment settings, chosen when the launcher is built
// (TARNESK_SERVICE_SITE, TARNESK_MIRROR_SITE, TARNESK_GAME_HOST, TARNESK_MIRROR_GAME_HOST).

#include <string_view>

namespace QuendaLauncher {

inline constexpr std::string_view ServiceSiteBaseUrl = TARNESK_SERVICE_SITE;
inline constexpr std::string_view MirrorSiteBaseUrl = TARNESK_MIRROR_SITE;
inline constexpr std::string_view GameServerHost = TARNESK_GAME_HOST;
inline constexpr std::string_view MirrorGameServerHost = TARNESK_MIRROR_GAME_HOST;

}  // namespace QuendaLauncher
