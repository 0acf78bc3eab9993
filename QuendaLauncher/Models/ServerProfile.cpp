/*
 * Supplies the built-in production profile and works out where a profile's client and cache live
 * on disk. Game server addresses are assembled in one place, which serves both the built-in
 * profile and the test for a built-in address. The path methods build on each other: the profile
 * root is resolved first, then a key made from that root names the cache folder, so profiles with
 * the same root text share a cache.
 */
#include "QuendaLauncher/Models/ServerProfile.h"

#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameServerPort = "29030";

// Judges the text alone, without asking the file system: "/games", "\games" and "D:\games" are
// rooted, "tarnesk" and an empty text are not. The length test keeps the drive check inside the
// text.
bool IsRooted(std::string_view path) {
    if (path.starts_with('/') || path.starts_with('\\')) {
        return true;
    }
    const bool driveLetter = path.size() >= 2 && path[1] == ':' &&
                             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return driveLetter;
}

}  // namespace

const std::vector<ServerProfile>& ServerProfile::BuiltIn() {
    static const std::vector<ServerProfile> profiles = [] {
        ServerProfile production;
        production.Id = std::string(ProductionId);
        production.Name = "Tarnesk";
        production.DisplayName = "Tarnesk";
        production.LanguageCode = "EN";
        production.ProfilePath = "tarnesk";
        production.BrandText = "Tarnesk";
        production.ServerListTitle = "Tarnesk";
        production.PatchServers = {std::string(ServiceSiteBaseUrl) + "/_game",
                                   std::string(MirrorSiteBaseUrl) + "/_game"};
        // Takes the first address, the production host; the order in BuiltInGameServers therefore
        // decides the default, with the mirror second.
        production.GameServerAddress = BuiltInGameServers()[0];
        return std::vector<ServerProfile>{production};
    }();
    return profiles;
}

std::array<std::string, 2> ServerProfile::BuiltInGameServers() {
    return {std::string(kGameServerPort) + ":" + std::string(GameServerHost),
            std::string(kGameServerPort) + ":" + std::string(MirrorGameServerHost)};
}

bool ServerProfile::IsBuiltInGameServer(std::string_view address) {
    for (const std::string& builtIn : BuiltInGameServers()) {
        if (EqualsIgnoringAsciiCase(address, builtIn)) {
            return true;
        }
    }
    return false;
}

fs::path ServerProfile::GetProfileRoot() const {
    return GetProfileRoot(LauncherUserDataPaths::LauncherDirectory());
}

fs::path ServerProfile::GetProfileRoot(const fs::path& launcherDirectory) const {
    if (IsRooted(ProfilePath)) {
        return fs::path(ProfilePath);
    }
    // An empty ProfilePath ends up here and means the launcher's own folder.
    return launcherDirectory / ProfilePath;
}

fs::path ServerProfile::GetCacheDirectory() const {
    return GetCacheDirectory(LauncherUserDataPaths::LauncherDirectory());
}

fs::path ServerProfile::GetCacheDirectory(const fs::path& launcherDirectory) const {
    // The key comes from the resolved root, so a relative ProfilePath gives another cache when the
    // launcher's folder differs.
    const std::string key =
        LauncherUserDataPaths::GetDirectoryKey(GetProfileRoot(launcherDirectory).string());
    return LauncherUserDataPaths::GetRoot(launcherDirectory) / ".cache" / "profiles" / key;
}

}  // namespace QuendaLauncher
