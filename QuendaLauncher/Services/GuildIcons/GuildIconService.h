#pragma once
// The guild-icon atlas: two inner files of surfaces.pck that the service's web site publishes
// apart from the game releases. The sync copies the site's current atlas into the installed
// archive whenever it changed; release checks leave the two files alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Services/Pck/GuildIconPaths.h"

namespace QuendaLauncher {

class IDownloadService;
class IPckPatchService;
class TimerQueue;

enum class GuildIconSyncResult : std::int32_t {
    UpToDate = 0,     // the installed atlas matches, or the site's manifest is unusable
    Updated = 1,      // the atlas was written
    Unavailable = 2,  // skipped: no folder, feature off, no archive, site unreachable, bad bytes
};

class IGuildIconService {
public:
    virtual ~IGuildIconService() = default;
    // Failures of the archive write and the caller's cancellation are raised; every other
    // failure ends in a result.
    virtual GuildIconSyncResult Sync(const std::filesystem::path& gameFolder, std::stop_token token) = 0;
};

struct GuildIconServiceOptions {
    // The site's base address, no trailing "/".
    std::string SiteUrl;
    // The site features switch; off in the product.
    bool SiteFeaturesEnabled = false;
    // The folder of the state file: the active profile's verify folder, else the data folder's
    // ".cache"; created when missing.
    std::function<std::filesystem::path()> StateFolder;
    // One budget for the manifest and both atlas downloads.
    std::chrono::milliseconds SiteBudget{10000};
};

class GuildIconService final : public IGuildIconService {
public:
    static constexpr std::string_view ArchiveName = GuildIconPaths::ArchiveName;
    static constexpr std::string_view ImagePath = GuildIconPaths::ImagePath;
    static constexpr std::string_view IndexPath = GuildIconPaths::IndexPath;
    static constexpr std::string_view ManifestPath = "/api/guild_icons.php?action=manifest";
    static constexpr std::string_view StateFileName = "guild-icons-state.json";

    struct GuildAtlasManifest {
        std::int32_t Version = 0;
        std::string ImageHash;
        std::string ImageUrl;
        std::string IndexHash;
        std::string IndexUrl;
    };

    struct GuildAtlasState {
        std::int32_t Version = 0;
        std::string ImageHash;
        std::string IndexHash;
        std::string ArchiveStamp;

        friend bool operator==(const GuildAtlasState&, const GuildAtlasState&) = default;
    };

    // timers: ends the site requests once their budget is spent, on the queue's clock.
    GuildIconService(std::shared_ptr<IDownloadService> downloads, std::shared_ptr<IPckPatchService> patches,
                     TimerQueue& timers, GuildIconServiceOptions options);

    GuildIconSyncResult Sync(const std::filesystem::path& gameFolder, std::stop_token token) override;

    // Nothing for text that is no JSON object or names no image or index URL.
    static std::optional<GuildAtlasManifest> ParseManifest(std::string_view text);
    // Never fails: a missing or unreadable state is the empty state.
    static GuildAtlasState LoadState(const std::filesystem::path& path);
    // Never fails: a state (or its folder) that cannot be written is logged.
    static void SaveState(const std::filesystem::path& path, const GuildAtlasState& state);
    // "<length>:<last write time in UTC ticks since 0001-01-01>".
    static std::string StampOf(const std::filesystem::path& file);

    // The state file; its folder is made when the state is saved.
    std::filesystem::path StatePath() const;

private:
    std::shared_ptr<IDownloadService> downloads_;
    std::shared_ptr<IPckPatchService> patches_;
    TimerQueue& timers_;
    GuildIconServiceOptions options_;
};

}  // namespace QuendaLauncher
