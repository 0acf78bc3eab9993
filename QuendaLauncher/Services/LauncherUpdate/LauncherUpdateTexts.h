#pragma once
// The player-facing texts of a launcher update that failed to download, stage or hand over.

#include <exception>
#include <string>
#include <string_view>

namespace QuendaLauncher::LauncherUpdateTexts {

// The text the main window recognises to keep the current launcher running for a day.
std::string BlockedNewVersion();
// "The launcher updater is missing. …", naming the site to reinstall from.
std::string UpdaterMissing(std::string_view siteAddress);

inline constexpr std::string_view StagedLauncherMissing =
    "The downloaded launcher is missing. Retry the update to download it again.";

// "Could not <stage> the launcher update." and a detail chosen by the kind of failure (denied,
// disk full, in use, blocked start, application-control block, or the failure's own message).
std::string DescribeUpdateFailure(const std::exception& failure, std::string_view stage,
                                  std::string_view siteAddress);

}  // namespace QuendaLauncher::LauncherUpdateTexts
