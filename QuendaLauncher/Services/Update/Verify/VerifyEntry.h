#pragma once
// The public verify operation of the update engine: picks the release to check against (the
// given one, else the current one from the update sources) and runs the engine's verification
// over the client folder.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class ManifestVerification;
class ReleaseMetadata;

class VerifyEntry {
public:
    static constexpr std::string_view NotInstalledText =
        "Game is not installed. Please download the game first.";
    static constexpr std::string_view NoCurrentManifestText =
        "Current manifest not available from server. Check your connection.";
    // The first report, by what the run starts from.
    static constexpr std::string_view CheckingExistingFilesText = "Checking existing files...";
    static constexpr std::string_view PreparingText = "Preparing verification...";
    static constexpr std::string_view DownloadingManifestText = "Downloading current manifest...";

    // The installed release and the current one come from the metadata, the findings from the
    // verification, over the client folder read at each run.
    VerifyEntry(ReleaseMetadata& metadata, ManifestVerification& verification,
                std::function<std::filesystem::path()> clientFolder);

    // The verification's findings, unchanged. InvalidOperationError while a client of the folder
    // runs, with NotInstalledText when no manifest is given and no release is installed, and with
    // NoCurrentManifestText when the current release cannot be had.
    std::vector<FileHashInfo> Run(const GameVerifyOptions& options, IProgress<DualProgress>* progress,
                                  std::stop_token token);

private:
    ReleaseMetadata& metadata_;
    ManifestVerification& verification_;
    std::function<std::filesystem::path()> clientFolder_;
};

}  // namespace QuendaLauncher
