#include "QuendaLauncher/Services/Update/Verify/VerifyEntry.h"

#include <optional>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

VerifyEntry::VerifyEntry(GameUpdateService& engine) : engine_(engine) {}

std::vector<FileHashInfo> VerifyEntry::Run(IProgress<DualProgress>* progress, std::stop_token token,
                                           const ChunkManifest* manifest, bool fullCheck) {
    ThrowIfStopRequested(token);
    GameClientProcessGuard::EnsureCanModifyFiles(engine_.GameDirectory());

    const std::int32_t installedVersion = engine_.Metadata().ReadLocalGameVersion();
    if (installedVersion == 0 && manifest == nullptr) {
        Logger::Warning("VerifyAsync: local version unknown, cannot verify");
        throw InvalidOperationError(std::string(NotInstalledText));
    }

    if (progress != nullptr) {
        DualProgress first;
        first.Message = std::string(manifest == nullptr     ? DownloadingManifestText
                                    : installedVersion == 0 ? CheckingExistingFilesText
                                                            : PreparingText);
        progress->Report(first);
    }

    std::optional<ChunkManifest> current;
    if (manifest == nullptr) {
        current = engine_.GetCurrentManifest(token, progress);
        if (!current) {
            Logger::Warning("VerifyAsync: current manifest not available");
            throw InvalidOperationError(std::string(NoCurrentManifestText));
        }
        manifest = &*current;
    }

    ManifestVerifyOptions options;
    options.Phase = DualProgress::PhaseVerifying;
    options.FullCheck = fullCheck;
    return engine_.VerifyAgainstManifest(*manifest, progress, std::move(token), options);
}

}  // namespace QuendaLauncher
