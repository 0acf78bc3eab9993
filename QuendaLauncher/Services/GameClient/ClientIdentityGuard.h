#pragma once
// Keeps a game folder bound to this service: whether the installed client belongs to the active
// profile, which of its key files a launch needs repaired, which update servers the profile
// allows, and the game server address that the client's server selection names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Models/SettingsModel.h"

namespace QuendaLauncher {

enum class ClientManifestIdentityStatus { Valid = 0, NeedsProfileBinding = 1, Invalid = 2 };

struct ClientManifestIdentityResult {
    ClientManifestIdentityStatus Status = ClientManifestIdentityStatus::Invalid;
    std::optional<GameManifest> Manifest;
    std::string Reason;

    friend bool operator==(const ClientManifestIdentityResult&,
                           const ClientManifestIdentityResult&) = default;
};

class ClientIdentityGuard {
public:
    static constexpr std::uintmax_t MaxManifestBytes = 1024 * 1024;

    // "/" becomes "\" and leading "\" go: the form in which client paths are compared.
    static std::string NormalizeRelativePath(std::optional<std::string_view> path);

    // Never fails: a missing, unreadable or malformed game.manifest is Invalid with its reason.
    // expectedVersion is the service's current release, 0 or less when it is not known.
    static ClientManifestIdentityResult CheckClientIdentity(const std::filesystem::path& gameFolder,
                                                            const ServerProfile& profile,
                                                            std::int32_t expectedVersion);

    // The first file of the release whose path equals relativePath (normalised, ignoring case).
    static const FileEntry* FindManifestFile(const ChunkManifest& release, std::string_view relativePath);

    // Whether a client-relative path ("/" or "\" separated, any case) names a key client file
    // (checked by exact size) or a key archive (which must exist and not be empty).
    static bool IsKeyClientFile(std::string_view relativePath);
    static bool IsKeyArchive(std::string_view relativePath);

    // The key files (and the executable's own entry) that are missing or of the wrong size, then
    // the key archives that are missing or empty, in the release's order.
    static std::vector<FileHashInfo> CollectKeyFileMismatches(const std::filesystem::path& gameFolder,
                                                              const ChunkManifest& release,
                                                              const FileEntry* executableEntry);

    // The production profile's fixed settings; true when one changed.
    static bool NormalizeSettings(SettingsModel& settings, const ServerProfile& profile);

    // A developer profile without patch servers takes any absolute URL; every other profile only
    // its own patch servers (trimmed, trailing "/" removed, letter case ignored).
    static bool IsAllowedGameUpdateServer(const ServerProfile& profile, std::string_view url);

    // The three selection files that the launcher writes whole (and verification leaves alone).
    static bool IsServerSelectionFile(std::string_view relativePath);

    // The production profile on a built-in game server follows the origin in use; every other
    // profile names its own address.
    static std::string ResolveGameServerAddress(const ServerProfile& profile, bool useMirror);
};

}  // namespace QuendaLauncher
