#pragma once
// The client's interface theme is kept at 0: other themes do not fit the service's interface files.

#include <filesystem>

namespace QuendaLauncher {

class ClientThemeSettings {
public:
    // Merges UI/Theme = 0 into the client settings file and reads it back; fails with IoError
    // "Interface settings could not be saved with Theme=0." when the value read is not exactly "0".
    static void EnforceThemeZero(const std::filesystem::path& settingsFile);
};

}  // namespace QuendaLauncher
