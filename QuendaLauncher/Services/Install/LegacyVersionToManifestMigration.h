#pragma once
// Older installations recorded their release in a plain "version" file; this migration writes
// game.manifest from it (no file count or size, so not canonical) and leaves the old file.

#include "QuendaLauncher/Services/Install/IGameInstallationMigration.h"

namespace QuendaLauncher {

class LegacyVersionToManifestMigration final : public IGameInstallationMigration {
public:
    static constexpr std::string_view LegacyFileName = "version";

    std::string Id() const override { return "legacy-version-to-game-manifest"; }
    std::int32_t Order() const override { return 100; }
    std::optional<GameInstallationState> TryMigrate(const GameInstallationMigrationContext& context) override;

    // The release number of a legacy file's text: a 32-bit decimal integer, a leading sign and
    // white space around it allowed; none when it is not one or is 0 or less.
    static std::optional<std::int32_t> ParseLegacyVersion(std::string_view text);
};

}  // namespace QuendaLauncher
