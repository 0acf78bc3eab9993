/*
 * Judges an installed game client against the active profile and a release, and holds the rules on
 * its update servers and game server address. Client paths go through NormalizeRelativePath before
 * they are compared, so slashes and letter case may differ between callers, release entries and
 * the fixed lists. CheckClientIdentity reads game.manifest and turns each outcome into a status
 * with a reason. CollectKeyFileMismatches compares the folder with the release by file size alone,
 * without hashing, and returns the entries to repair. The methods keep no state between calls, so
 * they need no order.
 */
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"

#include <algorithm>
#include <array>
#include <exception>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Utils/SafePath.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Entries must be written in normalised form, with backslashes and no leading one, because only
// the path being looked up is normalised. The count must equal the number of entries: a larger one
// would leave empty items at the end, and those match an empty path.
constexpr std::array<std::string_view, 14> kKeyClientFiles = {
    "data\\domain.data", "data\\domain2.data", "data\\domain2_cross.data", "data\\ridazars.data",
    "data\\tasks.data",  "data\\gshop.data",   "data\\gshop1.data",        "maps\\world\\world_targets.txt",
    "ridazarskill.dll",  "d3dx9_43.dll",       "speedtreert.dll",          "ftdriver.dll",
    "msvcp140.dll",      "vcruntime140.dll"};

// Same form as the list above. CollectKeyFileMismatches looks these names up only among the
// release's pckContainers, not among its plain files.
constexpr std::array<std::string_view, 15> kKeyArchives = {
    "configs.pck",    "facedata.pck", "gfx.pck",    "grasses.pck",   "help\\script.pck",
    "interfaces.pck", "building.pck", "models.pck", "sfx.pck",       "shaders.pck",
    "surfaces.pck",   "textures.pck", "trees.pck",  "litmodels.pck", "loddata.pck"};

constexpr std::array<std::string_view, 3> kSelectionFiles = {
    "userdata\\currentserver.ini", "userdata\\server\\e8f24c91.dat", "userdata\\server\\serverlist.txt"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view path) {
    // Only letter case is ignored here, so the caller normalises first: "data/tasks.data" would
    // not match "data\tasks.data".
    return std::any_of(set.begin(), set.end(),
                       [path](std::string_view item) { return EqualsIgnoringAsciiCase(item, path); });
}

// The size of a client file; nothing when it is missing, cannot be read or is not a path
// inside the folder.
std::optional<std::uintmax_t> TryGetLocalSize(const fs::path& gameFolder, std::string_view relativePath) {
    // An exception for one path becomes "no size", which the callers below count as a mismatch, so
    // a bad entry does not stop the check of the rest.
    try {
        const fs::path path = ResolveUnderRoot(gameFolder, relativePath);
        std::error_code error;
        // The error_code form reports a failed check as false instead of throwing; a folder with
        // the file's name is also rejected here.
        if (!fs::is_regular_file(path, error)) {
            return std::nullopt;
        }
        return Platform::FileSize(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string TrimServerUrl(std::string_view url) {
    std::string_view text = Trim(url);
    // Removes every trailing slash, not just one: " host/patch// " becomes "host/patch", and a
    // text of slashes alone becomes empty.
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

std::string ClientIdentityGuard::NormalizeRelativePath(std::optional<std::string_view> path) {
    std::string text(path.value_or(std::string_view()));
    std::replace(text.begin(), text.end(), '/', '\\');
    // For an empty text or one of backslashes only, the search gives npos, and min turns that into
    // "erase everything". "/data/tasks.data" becomes "data\tasks.data"; doubled separators further
    // inside stay as they are.
    text.erase(0, std::min(text.find_first_not_of('\\'), text.size()));
    return text;
}

ClientManifestIdentityResult ClientIdentityGuard::CheckClientIdentity(const fs::path& gameFolder,
                                                                      const ServerProfile& profile,
                                                                      std::int32_t expectedVersion) {
    const fs::path manifestPath = gameFolder / GameManifest::FileName;
    std::error_code error;
    if (!fs::is_regular_file(manifestPath, error)) {
        return {ClientManifestIdentityStatus::Invalid, std::nullopt, "game.manifest is missing"};
    }
    std::optional<GameManifest> manifest;
    // The read is bounded by MaxManifestBytes (1 MiB). Both a read and a parse failure end as
    // Invalid without a manifest, the message carrying the cause.
    try {
        const std::string text = JsonDocumentText(Platform::ReadFile(manifestPath, MaxManifestBytes));
        manifest = P2PJsonContext::Deserialize<GameManifest>(text);
    } catch (const std::exception& failure) {
        return {ClientManifestIdentityStatus::Invalid, std::nullopt,
                std::string("game.manifest cannot be read: ") + failure.what()};
    }
    const GameManifestIdentity identity =
        CheckGameManifestIdentity(manifest, profile.GameExecutable, profile.Id, expectedVersion);
    // A manifest that was read but rejected is still returned, so the caller can see what the
    // folder holds. The access through manifest-> below relies on acceptance implying that a
    // manifest was parsed.
    if (!identity.Accepted) {
        return {ClientManifestIdentityStatus::Invalid, manifest, identity.Reason};
    }
    // An accepted manifest with no server id is usable but names no profile yet, hence the
    // separate status.
    const bool legacy = IsBlank(Json::Text(manifest->serverId));
    return {legacy ? ClientManifestIdentityStatus::NeedsProfileBinding : ClientManifestIdentityStatus::Valid,
            manifest, identity.Reason};
}

// The result points into release.files, so it is valid only while that list lives unchanged; null
// means no match.
const FileEntry* ClientIdentityGuard::FindManifestFile(const ChunkManifest& release,
                                                       std::string_view relativePath) {
    const std::string wanted = NormalizeRelativePath(relativePath);
    for (const FileEntry& file : Json::Items(release.files)) {
        if (EqualsIgnoringAsciiCase(NormalizeRelativePath(Json::Text(file.path)), wanted)) {
            return &file;
        }
    }
    return nullptr;
}

bool ClientIdentityGuard::IsKeyClientFile(std::string_view relativePath) {
    return Contains(kKeyClientFiles, NormalizeRelativePath(relativePath));
}

bool ClientIdentityGuard::IsKeyArchive(std::string_view relativePath) {
    return Contains(kKeyArchives, NormalizeRelativePath(relativePath));
}

std::vector<FileHashInfo> ClientIdentityGuard::CollectKeyFileMismatches(const fs::path& gameFolder,
                                                                        const ChunkManifest& release,
                                                                        const FileEntry* executableEntry) {
    std::vector<FileHashInfo> mismatches;
    for (const FileEntry& file : Json::Items(release.files)) {
        const std::string path = NormalizeRelativePath(Json::Text(file.path));
        // The executable is recognised by address, so executableEntry must point into this same
        // release, as FindManifestFile's result does. A pointer to a copy, or null, matches
        // nothing.
        if (&file != executableEntry && !IsKeyClientFile(path)) {
            continue;
        }
        const std::optional<std::uintmax_t> size = TryGetLocalSize(gameFolder, path);
        // The sign is tested before the cast, since -1 would turn into a huge unsigned number. An
        // entry with a negative size is therefore reported whatever is on disk.
        if (size && file.size >= 0 && *size == static_cast<std::uintmax_t>(file.size)) {
            continue;
        }
        mismatches.push_back(FileHashInfo::From(file));
    }
    for (const PckContainerEntry& container : Json::Items(release.pckContainers)) {
        const std::string path = NormalizeRelativePath(Json::Text(container.path));
        if (!IsKeyArchive(path)) {
            continue;
        }
        const std::optional<std::uintmax_t> size = TryGetLocalSize(gameFolder, path);
        // Unlike the plain files, an archive passes with any size above 0; a missing one has no
        // size and falls through to the report.
        if (size && *size != 0) {
            continue;
        }
        mismatches.push_back(FileHashInfo::From(container));
    }
    return mismatches;
}

bool ClientIdentityGuard::NormalizeSettings(SettingsModel& settings, const ServerProfile& profile) {
    return ApplyProductionSettingsRule(settings, profile);
}

bool ClientIdentityGuard::IsAllowedGameUpdateServer(const ServerProfile& profile, std::string_view url) {
    if (IsBlank(url)) {
        return false;
    }
    // A developer profile that does list patch servers skips this branch and is held to its list
    // like the others.
    if (profile.IsDev && profile.PatchServers.empty()) {
        return Uri::Parse(Trim(url)).has_value();
    }
    const std::string wanted = TrimServerUrl(url);
    // With an empty list any_of gives false, so a profile that is not a developer one and has no
    // patch servers allows nothing.
    return std::any_of(
        profile.PatchServers.begin(), profile.PatchServers.end(),
        [&](const std::string& server) { return EqualsIgnoringAsciiCase(TrimServerUrl(server), wanted); });
}

bool ClientIdentityGuard::IsServerSelectionFile(std::string_view relativePath) {
    return Contains(kSelectionFiles, NormalizeRelativePath(relativePath));
}

std::string ClientIdentityGuard::ResolveGameServerAddress(const ServerProfile& profile, bool useMirror) {
    // Both conditions are needed: a production profile with an address of its own keeps it,
    // whatever useMirror says. The built-in list is read at 0 or, for the mirror, at 1, so it must
    // hold at least two entries.
    if (EqualsIgnoringAsciiCase(profile.Id, ServerProfile::ProductionId) &&
        ServerProfile::IsBuiltInGameServer(profile.GameServerAddress)) {
        return ServerProfile::BuiltInGameServers()[useMirror ? 1 : 0];
    }
    return profile.GameServerAddress;
}

}  // namespace QuendaLauncher
