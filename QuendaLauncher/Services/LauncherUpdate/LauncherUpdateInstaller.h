#pragma once
// The launcher's self-update after discovery: downloads and stages the served build, hands it
// to the updater (ending the launcher) and removes the staging folder at the next start. Keeps
// the player-facing text of the last failed step.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateDownload.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateHandOver.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"

namespace QuendaLauncher {

class LauncherUpdateInstaller final : public ILauncherUpdateService {
public:
    static constexpr std::string_view StagingFolderName = ".update";

    // The coordinator and starter are shared with the installer for its whole life; the
    // coordinator is disposed with it. ExitProcess as LauncherUpdateHandOverSettings has it.
    LauncherUpdateInstaller(std::shared_ptr<LauncherVersionDiscovery> discovery,
                            std::shared_ptr<ChunkDownloadCoordinator> coordinator,
                            std::shared_ptr<HttpClient> originClient,
                            std::shared_ptr<Platform::IProcessStarter> starter, std::string siteAddress,
                            std::filesystem::path chunkCacheFolder, IClock& clock,
                            std::function<void(int)> exitProcess = {});
    ~LauncherUpdateInstaller();
    LauncherUpdateInstaller(const LauncherUpdateInstaller&) = delete;
    LauncherUpdateInstaller& operator=(const LauncherUpdateInstaller&) = delete;

    LauncherVersionDiscovery& Discovery() const { return *discovery_; }
    const std::optional<std::string>& LastError() const override { return lastError_; }

    // The version check, answered by Discovery.
    const std::string& CurrentVersion() const override { return discovery_->CurrentVersion(); }
    const std::optional<std::string>& CurrentBuildId() const override { return discovery_->CurrentBuildId(); }
    std::optional<std::string> ServerBuildId() const override { return discovery_->ServerBuildId(); }
    std::optional<std::string> GetServerVersion(std::stop_token token) override {
        return discovery_->GetServerVersion(std::move(token));
    }
    bool IsUpdateAvailable(std::string_view serverVersion) override {
        return discovery_->IsUpdateAvailable(serverVersion);
    }
    bool IsBlockedByWindows(std::string_view serverVersion) override {
        return discovery_->IsBlockedByWindows(serverVersion);
    }
    std::filesystem::path StagingFolder() const;

    // Looks the served build up and stages it; false with LastError set when it could not.
    bool DownloadUpdate(IProgress<DownloadProgress>* progress, std::stop_token token) override;
    // Does not return when the updater starts; false with LastError set otherwise.
    bool ApplyUpdateAndRestart() override;
    void CleanupOldVersion() override;

private:
    LauncherUpdateHandOver HandOver() const;

    std::shared_ptr<LauncherVersionDiscovery> discovery_;
    std::shared_ptr<ChunkDownloadCoordinator> coordinator_;
    std::shared_ptr<HttpClient> originClient_;
    std::shared_ptr<Platform::IProcessStarter> starter_;
    std::string siteAddress_;
    std::filesystem::path chunkCacheFolder_;
    IClock& clock_;
    std::function<void(int)> exitProcess_;
    std::optional<std::string> lastError_;
};

}  // namespace QuendaLauncher
