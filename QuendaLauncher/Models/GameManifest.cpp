/*
 * Creates the installed-game record and decides whether one read from disk fits the active
 * profile. Create fills in the fields without judging them; IsComplete and
 * CheckGameManifestIdentity do that later. The identity check stops at the first mismatch, and its
 * reason text reports that one alone.
 */
#include "QuendaLauncher/Models/GameManifest.h"

#include <fmt/format.h>

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

using Json::Check;

TARNESK_JSON_CONTRACT(GameManifest, JsonField(GameManifest, serverId), JsonField(GameManifest, version),
                      JsonField(GameManifest, buildId, Check::FileNameComponent),
                      JsonField(GameManifest, installedAt), JsonField(GameManifest, totalFiles),
                      JsonField(GameManifest, totalSize), JsonField(GameManifest, gameExecutable))

namespace {

// "/" turned into "\", leading "\" removed, upper-cased: how executable names are compared.
std::string ExecutableKey(std::string_view name) {
    std::string key(name);
    std::replace(key.begin(), key.end(), '/', '\\');
    // "/bin/game.exe" becomes "BIN\GAME.EXE" in the end. The minimum covers a name that is empty
    // or all separators, where the search gives npos.
    key.erase(0, std::min(key.find_first_not_of('\\'), key.size()));
    return ToUpperInvariant(key);
}

}  // namespace

GameManifest GameManifest::Create(std::int32_t version, std::int32_t totalFiles, std::int64_t totalSize,
                                  std::string_view gameExecutable, std::string_view buildId,
                                  std::string_view serverId, const IClock& clock) {
    // Read once, so that the date in a generated build id and installedAt agree even around
    // midnight.
    const auto now = clock.UtcNow();
    GameManifest manifest;
    manifest.serverId = std::string(serverId);
    manifest.version = version;
    if (IsBlank(buildId)) {
        const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
        manifest.buildId =
            fmt::format("{:04}-{:02}-{:02}-{}", static_cast<int>(today.year()),
                        static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()), version);
    } else {
        manifest.buildId = std::string(buildId);
    }
    manifest.installedAt = DateTime::FromUtc(now);
    manifest.totalFiles = totalFiles;
    manifest.totalSize = totalSize;
    manifest.gameExecutable = std::string(gameExecutable);
    return manifest;
}

bool GameManifest::IsComplete() const {
    // Zero counts as not given, so a record with no files or no bytes is incomplete.
    return version > 0 && !IsBlank(Json::Text(buildId)) && totalFiles > 0 && totalSize > 0;
}

GameManifestIdentity CheckGameManifestIdentity(const std::optional<GameManifest>& manifest,
                                               std::string_view expectedExecutable,
                                               std::string_view expectedServerId,
                                               std::int32_t serviceVersion) {
    // Tested ahead of IsComplete, which also refuses such versions, so that a missing record or
    // version gets its own reason and the pointer-like access below has a value.
    if (!manifest || manifest->version <= 0) {
        return {false, "game.manifest has no valid version"};
    }
    if (!manifest->IsComplete()) {
        return {false, "game.manifest has incomplete build metadata"};
    }
    if (ExecutableKey(Json::Text(manifest->gameExecutable)) != ExecutableKey(expectedExecutable)) {
        // The name comes from the file and can be of any length, so the message takes a bounded
        // form of it; a null name shows as "<empty>".
        const std::string value = manifest->gameExecutable ? BoundForMessage(*manifest->gameExecutable, 200)
                                                           : std::string("<empty>");
        return {false,
                "game executable '" + value + "' does not match '" + std::string(expectedExecutable) + "'"};
    }
    const std::string_view serverId = Json::Text(manifest->serverId);
    // A blank server id is let through, and the accepting reason says so. One that is given must
    // match exactly, including case, unlike the executable name.
    const bool legacy = IsBlank(serverId);
    if (!legacy && serverId != expectedServerId) {
        return {false, "manifest server '" + BoundForMessage(serverId, 200) + "' does not match '" +
                           std::string(expectedServerId) + "'"};
    }
    // Only a newer local version is refused: with service version 6, local 5 and 6 pass and 7 does
    // not. Service version 0 skips the comparison.
    if (serviceVersion > 0 && manifest->version > serviceVersion) {
        return {false, fmt::format("local version {} is newer than Tarnesk version {}", manifest->version,
                                   serviceVersion)};
    }
    return {true, legacy ? "legacy manifest has no server identity" : "manifest is bound to Tarnesk"};
}

}  // namespace QuendaLauncher
