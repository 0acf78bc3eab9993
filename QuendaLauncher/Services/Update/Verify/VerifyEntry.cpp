/*
 * Settles which manifest to check against, then leaves the comparison to the verification. Run
 * looks at the stop request and the running client, reads the installed version, sends one first
 * report, and fetches the current manifest only when the options bring none.
 */
#include "QuendaLauncher/Services/Update/Verify/VerifyEntry.h"

#include <optional>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Verify/ManifestVerification.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

VerifyEntry::VerifyEntry(ReleaseMetadata& metadata, ManifestVerification& verification,
                         std::function<std::filesystem::path()> clientFolder)
    : metadata_(metadata), verification_(verification), clientFolder_(std::move(clientFolder)) {}

std::vector<FileHashInfo> VerifyEntry::Run(const GameVerifyOptions& options,
                                           IProgress<DualProgress>* progress, std::stop_token token) {
    ThrowIfStopRequested(token);
    // Placed before the metadata read and the manifest fetch, so a running client ends the run
    // before either.
    GameClientProcessGuard::EnsureCanModifyFiles(clientFolder_());

    const ChunkManifest* manifest = options.Manifest;
    const std::int32_t installedVersion = metadata_.ReadLocalGameVersion();
    // Version 0 means no known installation; a given manifest still lets the run go on, since it
    // says what to compare.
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

    // Keeps a fetched manifest alive to the end of the function, because the manifest pointer then
    // refers into it.
    std::optional<ChunkManifest> current;
    if (manifest == nullptr) {
        current = metadata_.GetCurrentManifest(token, progress);
        if (!current) {
            Logger::Warning("VerifyAsync: current manifest not available");
            throw InvalidOperationError(std::string(NoCurrentManifestText));
        }
        manifest = &*current;
    }

    // Scope stays absent, so the whole manifest is checked.
    ManifestVerifyOptions check;
    check.Phase = DualProgress::PhaseVerifying;
    check.FullCheck = options.FullCheck;
    return verification_.Run(*manifest, progress, std::move(token), check);
}

}  // namespace QuendaLauncher
