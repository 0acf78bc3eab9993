/*
 * Reads a release number from the legacy file and saves it as a manifest, but only while the
 * context reports no manifest. A missing, oversized, unreadable or malformed file leads to
 * nullopt, so the caller sees no state from this migration.
 */
#include "QuendaLauncher/Services/Install/LegacyVersionToManifestMigration.h"

#include <filesystem>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace {

// A release number needs a few bytes; anything far larger is not a version file.
constexpr std::uintmax_t kMaxLegacyFileBytes = 4096;

}  // namespace

std::optional<std::int32_t> LegacyVersionToManifestMigration::ParseLegacyVersion(std::string_view text) {
    const std::optional<std::int32_t> value = ParseInt32(text);
    // A negative number parses but is dropped here: "-3" gives nullopt, just as "0" and "abc" do.
    return value && *value > 0 ? value : std::nullopt;
}

std::optional<GameInstallationState> LegacyVersionToManifestMigration::TryMigrate(
    const GameInstallationMigrationContext& context) {
    if (context.ManifestExists) {
        return std::nullopt;
    }
    const std::filesystem::path legacy = context.GamePath / LegacyFileName;
    std::error_code error;
    // With the error code, a path that cannot be queried counts as no legacy file instead of
    // throwing.
    if (!std::filesystem::is_regular_file(legacy, error)) {
        return std::nullopt;
    }
    try {
        const std::string text = JsonDocumentText(Platform::ReadFile(legacy, kMaxLegacyFileBytes));
        const std::optional<std::int32_t> version = ParseLegacyVersion(text);
        if (!version) {
            return std::nullopt;
        }
        Logger::Info("Legacy version file found: v" + std::to_string(*version) +
                     ", migrating to game.manifest");
        // A state returned by SaveManifest takes precedence; without one, the state is built from
        // the version just read.
        if (auto saved = context.SaveManifest(*version, 0, 0)) {
            return saved;
        }
        return context.MakeState(true, *version);
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Failed to migrate legacy version file: ") + failure.what());
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
