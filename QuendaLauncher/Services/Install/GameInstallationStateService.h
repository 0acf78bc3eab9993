#pragma once
// The one place that decides which folder holds the game client, whether a client is installed
// there and which release it holds, and the only writer of that folder's "game.manifest".
//
// Every query first runs the installation migrations and, for an installed folder, makes sure
// the client's default character presets exist. game.manifest is replaced whole through a
// temporary sibling: a crash leaves the old record or the new one. A manifest that cannot be read
// counts as an installation of unknown release; the save that replaces it first keeps a copy of
// it under a new name ("game.manifest.damaged-<UTC stamp>-<random>"), so it is never lost.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Install/GameInstallationState.h"
#include "QuendaLauncher/Services/Install/IGameInstallationMigration.h"

namespace QuendaLauncher {

class ISettingsService;
class IGameClientDefaultPresetsService;

class IGameInstallationStateService {
public:
    virtual ~IGameInstallationStateService() = default;
    // Every operation takes the explicit game folder first; none (or blank) means the folder of
    // the settings.
    virtual std::filesystem::path ResolveGamePath(const std::optional<std::string>& explicitPath) = 0;
    virtual std::filesystem::path GetManifestPath(const std::optional<std::string>& explicitPath) = 0;
    virtual GameInstallationState LoadState(const std::optional<std::string>& explicitPath) = 0;
    // Records the installed release and answers the state it makes; raises what kept
    // game.manifest from being written.
    virtual GameInstallationState SaveManifest(const std::optional<std::string>& explicitPath,
                                               std::int32_t version, std::int32_t totalFiles,
                                               std::int64_t totalSize,
                                               const std::optional<std::string>& buildId) = 0;
    // The same, none when game.manifest was not written (logged).
    virtual std::optional<GameInstallationState> TrySaveManifest(
        const std::optional<std::string>& explicitPath, std::int32_t version, std::int32_t totalFiles,
        std::int64_t totalSize, const std::optional<std::string>& buildId) = 0;
};

class GameInstallationStateService final : public IGameInstallationStateService {
public:
    // The longest game.manifest that is read; a larger one is damaged.
    static constexpr std::uintmax_t MaxManifestBytes = 1024 * 1024;

    // activeProfile gives the process's active server profile, as the service configuration
    // holds it.
    GameInstallationStateService(std::shared_ptr<ISettingsService> settings,
                                 std::shared_ptr<IGameInstallationMigrationService> migrations,
                                 std::shared_ptr<IGameClientDefaultPresetsService> presets,
                                 std::function<ServerProfile()> activeProfile, const IClock& clock);

    std::filesystem::path ResolveGamePath(const std::optional<std::string>& explicitPath) override;
    std::filesystem::path GetManifestPath(const std::optional<std::string>& explicitPath) override;
    GameInstallationState LoadState(const std::optional<std::string>& explicitPath) override;
    GameInstallationState SaveManifest(const std::optional<std::string>& explicitPath, std::int32_t version,
                                       std::int32_t totalFiles, std::int64_t totalSize,
                                       const std::optional<std::string>& buildId) override;
    std::optional<GameInstallationState> TrySaveManifest(const std::optional<std::string>& explicitPath,
                                                         std::int32_t version, std::int32_t totalFiles,
                                                         std::int64_t totalSize,
                                                         const std::optional<std::string>& buildId) override;

    // Version, build id, file count and size all given.
    static bool IsCanonicalManifest(const GameManifest& manifest);
    // The record in a game.manifest file; none for the literal null. Raises what reading or
    // parsing raises.
    static std::optional<GameManifest> ReadManifest(const std::filesystem::path& manifestPath);

private:
    static GameInstallationState CreateState(const std::filesystem::path& gamePath,
                                             const std::filesystem::path& manifestPath, bool isInstalled,
                                             std::int32_t version, bool hasCanonicalManifest);
    GameInstallationMigrationContext CreateMigrationContext(const std::optional<std::string>& requestedPath,
                                                            const std::filesystem::path& gamePath,
                                                            const std::filesystem::path& manifestPath);
    void EnsureDefaultPresetsBestEffort(const std::filesystem::path& gamePath, bool isInstalled,
                                        const char* reason);
    // Refuses a read-only manifest, and keeps a copy of a damaged one under a new name before it
    // is replaced.
    void PrepareReplacement(const std::filesystem::path& manifestPath) const;

    std::shared_ptr<ISettingsService> settings_;
    std::shared_ptr<IGameInstallationMigrationService> migrations_;
    std::shared_ptr<IGameClientDefaultPresetsService> presets_;
    std::function<ServerProfile()> activeProfile_;
    const IClock& clock_;
};

}  // namespace QuendaLauncher
