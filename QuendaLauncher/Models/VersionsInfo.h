#pragma once
// The two "versions.json" lists the service publishes: the game's releases (integer versions)
// and the launcher's releases (version texts), each with the build id that names its manifest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct VersionEntry {
    std::int32_t version = 0;
    Json::String buildId = std::string();
    Json::String released = std::string();

    friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};
TARNESK_JSON_RECORD(VersionEntry);

// The game's "versions.json".
struct VersionsInfo {
    std::int32_t latest = 0;
    std::int32_t minimum = 0;
    Json::List<VersionEntry> versions = std::vector<VersionEntry>();

    // The build id of the first listed entry of that version; nothing when it is not listed.
    std::optional<std::string> FindBuildId(std::int32_t version) const;

    friend bool operator==(const VersionsInfo&, const VersionsInfo&) = default;
};
TARNESK_JSON_RECORD(VersionsInfo);

struct LauncherVersionEntry {
    Json::String version = std::string();
    Json::String buildId = std::string();
    Json::String released = std::string();

    friend bool operator==(const LauncherVersionEntry&, const LauncherVersionEntry&) = default;
};
TARNESK_JSON_RECORD(LauncherVersionEntry);

// The launcher's "versions.json".
struct LauncherVersionsInfo {
    Json::String latest = std::string();
    Json::String minimum = std::string();
    Json::List<LauncherVersionEntry> versions = std::vector<LauncherVersionEntry>();

    // The build id of the first entry whose version text is exactly the given one (no trimming,
    // case-sensitive); nothing when it is not listed.
    std::optional<std::string> FindBuildId(std::string_view version) const;

    // Reads the served text of the launcher's list. A text that, after white space, begins with
    // '<' is an HTML page served in place of the file: no list (and no read error). Other text
    // that is not a valid list fails with InvalidDataError.
    static std::optional<LauncherVersionsInfo> ReadServed(std::string_view text);
    // Whether a served text is an HTML page: after white space it begins with '<'.
    static bool IsHtmlPage(std::string_view text) { return Trim(text).starts_with('<'); }

    friend bool operator==(const LauncherVersionsInfo&, const LauncherVersionsInfo&) = default;
};
TARNESK_JSON_RECORD(LauncherVersionsInfo);

}  // namespace QuendaLauncher
