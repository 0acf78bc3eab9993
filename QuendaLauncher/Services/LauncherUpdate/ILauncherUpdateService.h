#pragma once
// The launcher's self-update as the view models drive it: the version check against the served
// build, the staging of that build and the hand-over to the updater.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class ILauncherUpdateService {
public:
    virtual ~ILauncherUpdateService() = default;

    // The running launcher's version and build id.
    virtual const std::string& CurrentVersion() const = 0;
    virtual const std::optional<std::string>& CurrentBuildId() const = 0;
    // The build id the last GetServerVersion read, or none.
    virtual std::optional<std::string> ServerBuildId() const = 0;
    // The served version on the settings' update channel; none when the answer is not one.
    virtual std::optional<std::string> GetServerVersion(std::stop_token token) = 0;
    virtual bool IsUpdateAvailable(std::string_view serverVersion) = 0;
    virtual bool IsBlockedByWindows(std::string_view serverVersion) = 0;

    // The player-facing text of the last failed step.
    virtual const std::optional<std::string>& LastError() const = 0;
    // Stages the served build; false with LastError set when it could not.
    virtual bool DownloadUpdate(IProgress<DownloadProgress>* progress, std::stop_token token) = 0;
    // Does not return when the updater starts; false with LastError set otherwise.
    virtual bool ApplyUpdateAndRestart() = 0;
    virtual void CleanupOldVersion() = 0;
};

}  // namespace QuendaLauncher
