/*
 * Writes the game client's settings file on its first run, with values sized to the player's
 * screen, and holds the theme at 0 for one profile. GetDefaultScreenSize supplies the size, a
 * GameSettingsModel turns it into ini sections, and the sections are merged into the file's path.
 * A file that is already there ends the work before the screen is asked.
 * TryEnsureDefaultSystemSettings wraps the same path for callers that must go on whatever happens.
 * Nothing is remembered between calls: the file's presence alone decides.
 */
#include "QuendaLauncher/ViewModels/Main/DefaultClientSettings.h"

#include <exception>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/GameClient/ClientThemeSettings.h"
#include "QuendaLauncher/Services/GameClient/GameSettingsModel.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

bool IsProductionProfile(std::string_view activeProfileId) {
    return activeProfileId == ServerProfile::ProductionId;
}

std::string_view TrueFalse(bool value) {
    return value ? "True" : "False";
}

}  // namespace

ScreenSize DefaultClientSettings::GetDefaultScreenSize(const ScreenWorkingAreaSource& screen) {
    if (!screen) {
        return FallbackScreenSize;
    }
    try {
        const std::optional<ScreenSize> area = screen();
        // Both sides must be positive. An area of 1920x0 counts as no answer, and the whole
        // fallback is taken rather than the one usable side.
        if (area && area->Width > 0 && area->Height > 0) {
            return *area;
        }
    } catch (...) {
        // A screen that cannot be asked is no screen.
    }
    return FallbackScreenSize;
}

void DefaultClientSettings::EnsureDefaultSystemSettings(const fs::path& gameFolder, bool smartDefault,
                                                        std::string_view activeProfileId,
                                                        const ScreenWorkingAreaSource& screen) {
    const bool production = IsProductionProfile(activeProfileId);
    try {
        const fs::path path = TarneskClientSettings::GetSystemSettingsPath(gameFolder);
        // This call throws when the file's presence cannot be determined, which goes to the
        // handler below, so nothing is written over a file that might be there.
        if (fs::exists(path)) {
            if (production) {
                ClientThemeSettings::EnforceThemeZero(path);
            }
            return;
        }
        const ScreenSize size = GetDefaultScreenSize(screen);
        GameSettingsModel model;
        model.ApplyFirstRunDefaults(size.Width, size.Height);
        IniFileService().Merge(path, model.ToIniSections());
        if (production) {
            ClientThemeSettings::EnforceThemeZero(path);
        }
        // Reached only once the file is written and any theme change is done, so this line in the
        // log means the whole step succeeded.
        Logger::Info("Created " + std::string(smartDefault ? "smart default" : "launch fallback") +
                     " tarnesk-settings.ini (" + std::to_string(size.Width) + "x" +
                     std::to_string(size.Height) + " screen \u2192 " + std::to_string(model.RenderWid) + "x" +
                     std::to_string(model.RenderHei) +
                     ", fullscreen=" + std::string(TrueFalse(model.FullScreen)) + ", preset " +
                     std::to_string(model.Level) + ")");
    } catch (const std::exception& failure) {
        Logger::Error("Failed to create default tarnesk-settings.ini", &failure);
        // The plain throw passes on the original exception with its own type, after the Error line
        // is out.
        if (production) {
            throw;
        }
    }
}

void DefaultClientSettings::TryEnsureDefaultSystemSettings(const fs::path& gameFolder, bool smartDefault,
                                                           std::string_view activeProfileId,
                                                           const ScreenWorkingAreaSource& screen) noexcept {
    // The method is noexcept, so an escaping exception would end the process; the second handler
    // takes what does not derive from std::exception. A production failure leaves two log lines,
    // the Error from the inner call and the Warning here, while other profiles' standard
    // exceptions leave only the Error.
    try {
        EnsureDefaultSystemSettings(gameFolder, smartDefault, activeProfileId, screen);
    } catch (const std::exception& failure) {
        Logger::Warning("Default game settings not applied: " + BoundForMessage(failure.what(), 512));
    } catch (...) {
        Logger::Warning("Default game settings not applied: unknown failure");
    }
}

}  // namespace QuendaLauncher
