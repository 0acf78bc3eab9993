#pragma once
// What the launcher's self-update knows before it downloads anything: the running build's
// version and build id, the version and build served on the player's update channel, whether
// that is an update (never a downgrade, never a build the system refused to run within the
// last day), and the served build's release manifest.
//
// Served under the site: "/launcher/version.txt" ("version-dev.txt" on the "dev" channel)
// holding "<version>[+<build id>]", "/launcher/versions.json", and the manifests at
// "/launcher/<releases|manifests>/v<version>-<build id>.json". Every lookup answers nothing
// instead of raising.

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/VersionsInfo.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherManifestPathMigration.h"

namespace QuendaLauncher {

class IDownloadService;
class ISettingsService;

// The running build: "<version>[+<build id>]" split at its first "+".
struct LauncherIdentity {
    std::string Version;
    std::optional<std::string> BuildId;

    // From the product version text; a "buildid.txt" beside the executable naming the same
    // version supplies the build id (an unreadable file is ignored).
    static LauncherIdentity Read(std::string_view productVersion,
                                 const std::filesystem::path& launcherFolder);
};

// The served build found for an update, or the reason there is none.
struct LauncherRelease {
    std::string Version;
    std::string BuildId;
    std::optional<ChunkManifest> Manifest;
    std::string Error;  // set when Manifest is empty
};

struct LauncherVersionDiscoveryOptions {
    std::string DevChannelBase;  // trailing "/" removed
    std::string ReleaseBase;     // trailing "/" removed
    std::filesystem::path ExecutablePath;
    LauncherIdentity Identity;
    // "launcher-manifest-root.txt" in the per-installation data folder's ".cache".
    std::filesystem::path ManifestRootFile;
};

class LauncherVersionDiscovery {
public:
    // The block records' ages are taken on clock.
    LauncherVersionDiscovery(IDownloadService& downloads, const ISettingsService& settings, IClock& clock,
                             LauncherVersionDiscoveryOptions options);

    const std::string& CurrentVersion() const { return options_.Identity.Version; }
    const std::optional<std::string>& CurrentBuildId() const { return options_.Identity.BuildId; }
    // A copy: the start-up check and the long poll replace it from their own threads.
    std::optional<std::string> ServerBuildId() const;
    // The settings' launcher update channel, read anew on every call.
    std::optional<std::string> UpdateChannel() const;
    const std::string& DevChannelBase() const { return options_.DevChannelBase; }
    const std::filesystem::path& ExecutablePath() const { return options_.ExecutablePath; }
    // The folder of the executable, "." when it has none.
    std::filesystem::path LauncherFolder() const;

    // The served version of the current channel; also sets ServerBuildId. Calls may overlap:
    // the last one to read the version file sets it.
    std::optional<std::string> GetServerVersion(std::stop_token token);
    bool IsUpdateAvailable(std::string_view serverVersion);
    // Whether a block record younger than a day names the served version and build; warns once
    // per version and build.
    bool IsBlockedByWindows(std::string_view serverVersion);

    std::optional<LauncherVersionsInfo> GetVersionsInfo(std::stop_token token);
    // Tries the manifest roots in their preferred order and remembers the one that served it.
    std::optional<ChunkManifest> GetManifest(const std::string& version, const std::string& buildId,
                                             std::stop_token token);
    std::optional<ChunkManifest> TryGetManifest(const std::string& root, const std::string& version,
                                                const std::string& buildId, std::stop_token token);
    // The served version, its build id (from the version file, else from versions.json) and
    // its manifest; Error holds the player-facing reason when one is missing.
    LauncherRelease LookupRelease(std::stop_token token);

    static std::string TrimTrailingSlash(std::string_view base);

private:
    // The served version with the build id read together with it.
    struct ServedVersion {
        std::optional<std::string> Version;
        std::optional<std::string> BuildId;
    };
    ServedVersion ReadServedVersion(std::stop_token token);
    bool IsBlocked(std::string_view serverVersion, const std::optional<std::string>& serverBuildId);

    IDownloadService& downloads_;
    const ISettingsService& settings_;
    LauncherVersionDiscoveryOptions options_;
    LauncherManifestPathMigration manifestRoots_;
    IClock& clock_;
    // Guards the two fields below, which overlapping checks read and replace.
    mutable std::mutex mutex_;
    std::optional<std::string> serverBuildId_;
    std::optional<std::string> lastLoggedBlockKey_;
};

}  // namespace QuendaLauncher
