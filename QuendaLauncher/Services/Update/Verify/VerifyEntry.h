#pragma once
// The public verify operation of the update engine: picks the release to check against (the
// given one, else the current one from the update sources) and runs the engine's verification
// over the client folder.

#include <stop_token>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class GameUpdateService;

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

    explicit VerifyEntry(GameUpdateService& engine);

    // The verification's findings, unchanged. InvalidOperationError while a client of the folder
    // runs, with NotInstalledText when no manifest is given and no release is installed, and with
    // NoCurrentManifestText when the current release cannot be had.
    std::vector<FileHashInfo> Run(IProgress<DualProgress>* progress, std::stop_token token,
                                  const ChunkManifest* manifest, bool fullCheck);

private:
    GameUpdateService& engine_;
};

}  // namespace QuendaLauncher
