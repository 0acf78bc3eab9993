/*
 * Maps the two release lists to JSON and looks up the build id of a wanted version. Both lookups
 * share one search template, which differs only in how a version is compared. The launcher's list
 * has an extra step before parsing that sorts out an HTML page, so callers can tell "no list
 * served" from a damaged list, which raises an error.
 */
#include "QuendaLauncher/Models/VersionsInfo.h"

#include <algorithm>

namespace QuendaLauncher {

using Json::Check;

// A build id becomes part of a manifest's name on the origin and in the cache.
TARNESK_JSON_CONTRACT(VersionEntry, JsonField(VersionEntry, version),
                      JsonField(VersionEntry, buildId, Check::FileNameComponent),
                      JsonField(VersionEntry, released))

TARNESK_JSON_CONTRACT(VersionsInfo, JsonField(VersionsInfo, latest), JsonField(VersionsInfo, minimum),
                      JsonField(VersionsInfo, versions))

TARNESK_JSON_CONTRACT(LauncherVersionEntry, JsonField(LauncherVersionEntry, version),
                      JsonField(LauncherVersionEntry, buildId, Check::FileNameComponent),
                      JsonField(LauncherVersionEntry, released))

TARNESK_JSON_CONTRACT(LauncherVersionsInfo, JsonField(LauncherVersionsInfo, latest),
                      JsonField(LauncherVersionsInfo, minimum), JsonField(LauncherVersionsInfo, versions))

namespace {

// Searches in list order, so of two entries with the same version the first one decides.
template <class Entry, class Version>
std::optional<std::string> FindIn(const Json::List<Entry>& versions, const Version& wanted) {
    const auto entries = Json::Items(versions);
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        // Game versions are plain integers, launcher versions are texts that may be null; the
        // choice is made at compile time because each comparison compiles for its own entry type
        // only. An entry with a null version matches nothing.
        if constexpr (std::is_same_v<Version, std::int32_t>) {
            return entry.version == wanted;
        } else {
            return entry.version.has_value() && *entry.version == wanted;
        }
    });
    if (found == entries.end()) {
        return std::nullopt;
    }
    // A listed entry gives a text in any case, so an empty result means that the version is not
    // listed.
    return std::string(Json::Text(found->buildId));
}

}  // namespace

std::optional<std::string> VersionsInfo::FindBuildId(std::int32_t version) const {
    return FindIn(versions, version);
}

std::optional<std::string> LauncherVersionsInfo::FindBuildId(std::string_view version) const {
    return FindIn(versions, version);
}

std::optional<LauncherVersionsInfo> LauncherVersionsInfo::ReadServed(std::string_view text) {
    // Must come before the parser, which would raise an error for a page.
    if (IsHtmlPage(text)) {
        return std::nullopt;
    }
    return P2PJsonContext::Deserialize<LauncherVersionsInfo>(text);
}

}  // namespace QuendaLauncher
