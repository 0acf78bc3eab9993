#pragma once
// The service's web site: the base address (no trailing "/") of its pages, downloads and
// documents. A deployment setting, chosen when the launcher is built (TARNESK_SERVICE_SITE).

#include <string_view>

namespace QuendaLauncher {

inline constexpr std::string_view ServiceSiteBaseUrl = TARNESK_SERVICE_SITE;

}  // namespace QuendaLauncher
