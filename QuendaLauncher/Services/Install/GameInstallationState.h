#pragma once
// What an installation-state query answers about a game folder, and what the installation
// migrations are given to bring an older folder up to date during such a query.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace QuendaLauncher {

// One answer of the installation state service; made anew for every answer.
struct GameInstallationState {
    std::filesystem::path GamePath;
    std::filesystem::path ManifestPath;  // "game.manifest" in GamePath
    bool IsInstalled = false;
    std::int32_t Version = 0;  // 0 when the manifest is missing or damaged
    bool HasCanonicalManifest = false;
};

// Built for each state query and handed to every installation migration.
struct GameInstallationMigrationContext {
    // The explicit game folder as the caller of the query gave it.
    std::optional<std::string> RequestedPath;
    std::filesystem::path GamePath;
    std::filesystem::path ManifestPath;
    // Whether ManifestPath existed when the context was built.
    bool ManifestExists = false;
    // Saves game.manifest for RequestedPath with (version, totalFiles, totalSize) and no build id;
    // the new state, or none when the file was not written.
    std::function<std::optional<GameInstallationState>(std::int32_t, std::int32_t, std::int64_t)>
        SaveManifest;
    // A state of this folder with (isInstalled, version) and no canonical manifest.
    std::function<GameInstallationState(bool, std::int32_t)> MakeState;
};

}  // namespace QuendaLauncher
