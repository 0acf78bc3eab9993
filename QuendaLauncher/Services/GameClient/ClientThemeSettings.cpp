/*
 * Merges Theme=0 into the UI section of a settings file, then reads the file again and raises an
 * error unless the value comes back as "0".
 */
#include "QuendaLauncher/Services/GameClient/ClientThemeSettings.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"

namespace QuendaLauncher {

void ClientThemeSettings::EnforceThemeZero(const std::filesystem::path& settingsFile) {
    IniSections updates;
    updates["UI"].Set("Theme", "0");
    const IniFileService ini;
    ini.Merge(settingsFile, updates);
    // Checks what reached the file, not the map in memory; a missing section or key fails like a
    // wrong value.
    const IniSections written = ini.Read(settingsFile);
    const IniKeys* ui = written.Find("UI");
    const std::string* theme = ui ? ui->Find("Theme") : nullptr;
    if (theme == nullptr || *theme != "0") {
        throw IoError("Interface settings could not be saved with Theme=0.");
    }
}

}  // namespace QuendaLauncher
