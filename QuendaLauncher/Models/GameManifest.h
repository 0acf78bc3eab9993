#pragma once
// The installed-game record: "game.manifest" in the client folder's root says which release
// is installed there, for which service profile, and with which client executable.

#include <cstdint>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct GameManifest {
    static constexpr std::string_view FileName = "game.manifest";

    Json::String serverId;  // Id of the service profile; blank in records from before profiles
    std::int32_t version = 0;
    Json::String buildId;
    DateTime installedAt;  // moment of writing, in UTC
    std::int32_t totalFiles = 0;
    std::int64_t totalSize = 0;
    Json::String gameExecutable;  // file name of the client executable

    // A record stamped now (UTC). A blank build id becomes "yyyy-MM-dd-<version>" of today's
    // UTC date.
    static GameManifest Create(std::int32_t version, std::int32_t totalFiles, std::int64_t totalSize,
                               std::string_view gameExecutable, std::string_view buildId,
                               std::string_view serverId, const IClock& clock);

    // Version, build id, file count and size all given.
    bool IsComplete() const;

    std::int32_t Version() const { return version; }
    std::string_view BuildId() const { return Json::Text(buildId); }

    friend bool operator==(const GameManifest&, const GameManifest&) = default;
};
TARNESK_JSON_RECORD(GameManifest);

// Whether an installation's record belongs to the active profile and the service's release.
struct GameManifestIdentity {
    bool Accepted = false;
    std::string Reason;  // why it was refused, or how it was accepted
};

// Checks a read "game.manifest" (no value: the document was the literal null) against the
// active profile's client executable and id and the service's current version (0: unknown).
GameManifestIdentity CheckGameManifestIdentity(const std::optional<GameManifest>& manifest,
                                               std::string_view expectedExecutable,
                                               std::string_view expectedServerId,
                                               std::int32_t serviceVersion);

}  // namespace QuendaLauncher
