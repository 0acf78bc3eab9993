#pragma once
// The updater's main flow: parse the command line, open the log, then either remove an
// installation folder or replace the launcher with the staged build. Every failure ends in an
// exit code: 0 done, 1 failed (with one message box in update mode), 2 the new launcher did not
// stay up and the previous one was started again.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaUpdater {

inline constexpr std::string_view FailureCaption = "Tarnesk \u2014 launcher update failed";

struct UpdaterSettings {
    QuendaLauncher::IClock* Clock = &QuendaLauncher::IClock::System();
    // Shows the failure message; the platform's message box by default.
    std::function<void(const std::string& message)> ShowFailure;
    // Ends the hints of the failure message, with a trailing slash.
    std::string SiteAddress;
};

UpdaterSettings DefaultUpdaterSettings();

// Runs the updater on the arguments after the program name; returns the exit code.
int RunUpdater(const std::vector<std::string>& arguments,
               const UpdaterSettings& settings = DefaultUpdaterSettings());

// Fails with the reason the update cannot start: equal paths (ignoring case), a missing source
// file (NotFoundError), a missing target folder (NotFoundError).
void ValidateUpdatePaths(const std::filesystem::path& source, const std::filesystem::path& target);

// The text of the failure message box; siteAddress is where the access-denied reason sends the user.
std::string BuildFailureMessage(const std::exception& failure, const std::optional<std::string>& affectedPath,
                                const std::string& hint, const std::optional<std::filesystem::path>& logPath,
                                const std::string& siteAddress);

}  // namespace QuendaUpdater
