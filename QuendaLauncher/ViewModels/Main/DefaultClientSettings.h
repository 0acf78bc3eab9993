#pragma once
// The game client's settings file made from the launcher's defaults before the client first runs,
// so that it starts in a window that fits the player's screen rather than with its own defaults;
// for the production profile the client's interface theme is kept at 0.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace QuendaLauncher {

struct ScreenSize {
    int Width = 0;
    int Height = 0;

    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The working area of the screen that shows the application's main window; nothing when there is
// no main window or it is on no screen. It may throw: a failure counts as no screen.
using ScreenWorkingAreaSource = std::function<std::optional<ScreenSize>()>;

class DefaultClientSettings {
public:
    // What is taken when no screen tells its working area.
    static constexpr ScreenSize FallbackScreenSize{1920, 1040};

    // The source's working area, or FallbackScreenSize when it has none, names an empty area or
    // fails (an empty source counts as no main window).
    static ScreenSize GetDefaultScreenSize(const ScreenWorkingAreaSource& screen);

    // Creates "tarnesk-settings.ini" in the game folder's "userdata" from the launcher's defaults
    // when it is missing; an existing file is left as it is. For the production profile (the
    // active profile's id is exactly "tarnesk") the file's [UI] Theme is made 0 either way, and a
    // failure is logged and raised; for any other profile it is logged and swallowed. A smart
    // default is the one made at start-up and by an install, the other the launch's fallback: only
    // the log line tells them apart.
    static void EnsureDefaultSystemSettings(const std::filesystem::path& gameFolder, bool smartDefault,
                                            std::string_view activeProfileId,
                                            const ScreenWorkingAreaSource& screen);

    // The same, with every failure turned into a Warning: start-up and launches go on without it.
    static void TryEnsureDefaultSystemSettings(const std::filesystem::path& gameFolder, bool smartDefault,
                                               std::string_view activeProfileId,
                                               const ScreenWorkingAreaSource& screen) noexcept;
};

}  // namespace QuendaLauncher
