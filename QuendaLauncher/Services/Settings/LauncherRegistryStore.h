#pragma once
// The owner of launcher.json, the profile registry in the per-installation data folder. The
// launcher only reads it: the player or a developer writes it, and a file that cannot be read is
// left as it is.

#include <filesystem>
#include <string_view>

#include "QuendaLauncher/Models/LauncherRegistry.h"

namespace QuendaLauncher {

class LauncherRegistryStore {
public:
    static constexpr std::string_view FileName = "launcher.json";

    // The registry in the data folder of the running launcher.
    LauncherRegistryStore();
    // dataRoot is the per-installation data folder.
    explicit LauncherRegistryStore(const std::filesystem::path& dataRoot);

    // Reads the registry; a missing file or folder gives a new registry. Any other failure (an
    // unreadable file, invalid JSON, a registry that is null, a developer profile whose id is not
    // a single file-name component) is raised as IoError "Your launcher profiles could not be
    // read. The profile file has been preserved." with the cause inside.
    LauncherRegistry Load() const;

    const std::filesystem::path& RegistryPath() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace QuendaLauncher
