#pragma once
// The quick check before a launch of the entries the client's main menu is drawn from: the
// window layouts of "interfaces.pck" and the menu-state images of "surfaces.pck", compared with
// the installed release and repaired through the container repair when they differ. A stamp of
// the two archives is kept after a passing check, so that an unchanged installation is not read
// again.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"

namespace QuendaLauncher {

class ReleaseMetadata;

// What the main-menu check uses of the engine.
struct MainMenuAssetCheckContext {
    // The installed release's record, the cached copy of its manifest and the current release.
    ReleaseMetadata& Metadata;
    // Repairs the menu entries that differ. Its archive service reads the menu entries of the
    // archives, and its clock waits between attempts.
    PckContainerInstallContext Install;
};

// What a passing check was made against; equal stamps mean nothing the check reads has changed.
struct MenuAssetStamp {
    std::filesystem::path Installation;
    std::int32_t Version = 0;
    std::string BuildId;
    std::optional<std::int64_t> Interfaces;  // none when the archive is missing
    std::optional<std::int64_t> Surfaces;

    friend bool operator==(const MenuAssetStamp&, const MenuAssetStamp&) = default;
};

class MainMenuAssetCheck {
public:
    static constexpr std::string_view InterfacesArchive = "interfaces.pck";
    static constexpr std::string_view SurfacesArchive = "surfaces.pck";
    static constexpr std::string_view SurfacesMenuFolder = "surfaces/tarnesk/u52-hud/menu-state/";
    // Installed releases before this one do not carry the menu entries the check knows.
    static constexpr std::int32_t MinimumVersion = 55;
    static constexpr int MaxAttempts = 3;

    explicit MainMenuAssetCheck(MainMenuAssetCheckContext context);

    // True when the menu entries match the installed release (after a repair if needed) or the
    // check does not apply; false when it could not finish. Cancellation and failures the check
    // does not expect propagate.
    bool EnsureMenuAssets(std::stop_token token);
    // One full check and repair against the installed record; raises what went wrong.
    void VerifyAndRepairMenu(const GameManifest& installed, std::stop_token token);
    // The menu entries of the archives (by archive name) that are missing or differ.
    std::vector<FileHashInfo> VerifyMenuMembers(const PckContainerMap& containers, std::stop_token token);

    MenuAssetStamp CreateMenuAssetStamp(const GameManifest& installed) const;
    std::optional<MenuAssetStamp> LastVerifiedStamp() const;
    // Makes the next check run in full, as when nothing has passed yet.
    void ForgetLastVerifiedStamp();

    static bool IsMenuArchiveName(std::string_view name);
    static bool IsManifestForInstalledRelease(const std::optional<ChunkManifest>& release,
                                              const GameManifest& installed);
    // Whether an inner path ("/" separated, no leading "/") is a menu entry of the archive.
    static bool IsMenuEntry(std::string_view archiveName, std::string_view innerPath);
    // A time-out, or an HTTP failure without a status or with one that asks to try again,
    // anywhere in the failure's chain.
    static bool IsTransientMenuFailure(const std::exception& failure);
    // The archive stamp of a .pck and its .pkx from one stat of each; none when the .pck is missing.
    static std::optional<std::int64_t> GetMenuArchiveStamp(const std::filesystem::path& pckPath);

private:
    std::optional<ChunkManifest> FindInstalledReleaseManifest(const GameManifest& installed,
                                                              std::stop_token token);
    void SetLastVerifiedStamp(std::optional<MenuAssetStamp> stamp);

    MainMenuAssetCheckContext context_;
    mutable std::mutex mutex_;
    std::optional<MenuAssetStamp> lastVerified_;
};

}  // namespace QuendaLauncher
