#pragma once
// The game client's first installation into a folder the player chooses: loading the current
// release for the install window, then checking the folder and the drive, reusing files already
// there, synchronising and verifying the folder, and recording the installation (server
// selection, game.manifest, shortcuts).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IGameUpdateService;
class IGameIntegrityService;
class IGameInstallationStateService;
class ISettingsService;
class ServerSelectionService;

// The stage of an installation the window shows; the values of DualProgress's phases.
enum class GameInstallationPhase : std::int32_t {
    Preparing = DualProgress::PhasePreparing,
    CheckingExistingFiles = DualProgress::PhaseCheckingExistingFiles,
    Downloading = DualProgress::PhaseDownloading,
    Installing = DualProgress::PhaseInstalling,
    Verifying = DualProgress::PhaseVerifying,
};

struct GameInstallationProgress {
    DualProgress Progress;
    GameInstallationPhase Phase = GameInstallationPhase::Preparing;
};

struct GameInstallationResult {
    std::int32_t Version = 0;
    std::string BuildId;
    std::int32_t TotalFiles = 0;
    std::int64_t TotalSize = 0;
    // The folder already matched the release and nothing was synchronised.
    bool ReusedExistingFiles = false;

    friend bool operator==(const GameInstallationResult&, const GameInstallationResult&) = default;
};

// Creates the launcher's shortcuts for a game installation: the running launcher's executable
// (empty when unknown) and the active profile's name.
using GameShortcutCreator =
    std::function<void(const std::string& launcherExecutable, const std::string& profileName)>;

class IGameInstallationWorkflowService {
public:
    virtual ~IGameInstallationWorkflowService() = default;
    // The current release, checked to list files and a size. The update servers are asked three
    // times, 10 s and then 20 s apart, before it fails with NetworkError.
    virtual ChunkManifest Prepare(IProgress<GameInstallationProgress>* progress, std::stop_token token) = 0;
    // Installs the release of Prepare into the folder the player chose. transferListener (may be
    // null) learns of the first downloaded byte.
    virtual GameInstallationResult Install(const std::string& installPath, const ChunkManifest& manifest,
                                           IProgress<GameInstallationProgress>* progress,
                                           std::stop_token token, std::function<void()> transferListener) = 0;
};

struct GameInstallationWorkflowOptions {
    std::function<ServerProfile()> ActiveProfile;
    std::shared_ptr<ServerSelectionService> ServerSelection;
    // None: no shortcuts are made (logged at Warning).
    GameShortcutCreator CreateGameShortcuts;
    // The bytes the user may still write on the drive of a folder; raises when it cannot be
    // told. Platform::AvailableSpace when null.
    std::function<std::uintmax_t(const std::filesystem::path&)> AvailableSpace;
    // The running launcher's program; Platform::CurrentExecutablePath when null.
    std::function<std::filesystem::path()> LauncherExecutable;
};

class GameInstallationWorkflowService final : public IGameInstallationWorkflowService {
public:
    static constexpr int ManifestAttempts = 3;
    static constexpr std::chrono::seconds RetryStep{10};
    // Direct entries of a folder that do not make it hold existing files.
    static constexpr std::string_view IgnoredExistingNames[] = {".cache", "game.manifest"};

    // engine and integrity are the update engine's two faces (usually one object). The waits
    // between attempts of Prepare run on clock.
    GameInstallationWorkflowService(std::shared_ptr<IGameUpdateService> engine,
                                    std::shared_ptr<IGameIntegrityService> integrity,
                                    std::shared_ptr<IGameInstallationStateService> states,
                                    std::shared_ptr<ISettingsService> settings, IClock& clock,
                                    GameInstallationWorkflowOptions options);

    ChunkManifest Prepare(IProgress<GameInstallationProgress>* progress, std::stop_token token) override;
    GameInstallationResult Install(const std::string& installPath, const ChunkManifest& manifest,
                                   IProgress<GameInstallationProgress>* progress, std::stop_token token,
                                   std::function<void()> transferListener) override;

    // The game folder the chosen text stands for; ArgumentError (parameter "installPath") with
    // the player's message when it is blank, not a usable path, or a drive root.
    static std::filesystem::path ValidateInstallPath(const std::string& installPath);
    // Whether the folder has a direct entry outside IgnoredExistingNames.
    static bool HasExistingFiles(const std::filesystem::path& gamePath);
    // Whether game.manifest or the client's executable is directly in the folder.
    static bool HasInstalledClient(const std::filesystem::path& gamePath);

    // Raises IoError (disk full) when the drive has less free space than the release still
    // needs; a drive whose free space cannot be read is not checked (logged at Warning).
    void EnsureEnoughDiskSpace(const std::filesystem::path& gamePath, const ChunkManifest& manifest) const;

private:
    std::vector<FileHashInfo> VerifyInstalledClient(const ChunkManifest& manifest,
                                                    IProgress<GameInstallationProgress>* progress,
                                                    std::stop_token token);
    GameInstallationResult Finish(const std::filesystem::path& gamePath, const ChunkManifest& manifest,
                                  bool reused);
    void RecordInstallation(const std::filesystem::path& gamePath, const ChunkManifest& manifest);
    void CreateShortcuts();

    std::shared_ptr<IGameUpdateService> engine_;
    std::shared_ptr<IGameIntegrityService> integrity_;
    std::shared_ptr<IGameInstallationStateService> states_;
    std::shared_ptr<ISettingsService> settings_;
    GameInstallationWorkflowOptions options_;
    IClock& clock_;
};

}  // namespace QuendaLauncher
