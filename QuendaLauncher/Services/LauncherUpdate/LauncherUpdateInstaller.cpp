/*
 * Ties discovery, download and hand-over into one update run. DownloadUpdate asks discovery for
 * the served release and has a download object stage it under the launcher folder;
 * ApplyUpdateAndRestart then works on that same folder, so it needs a completed staging first. The
 * download and hand-over objects are built for each call from the members here, and a failed step
 * leaves its text in lastError_.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"

namespace QuendaLauncher {

// The site address loses its trailing slashes here because the failure texts append their own "/"
// to it.
LauncherUpdateInstaller::LauncherUpdateInstaller(std::shared_ptr<LauncherVersionDiscovery> discovery,
                                                 std::shared_ptr<ChunkDownloadCoordinator> coordinator,
                                                 std::shared_ptr<HttpClient> originClient,
                                                 std::shared_ptr<Platform::IProcessStarter> starter,
                                                 std::string siteAddress,
                                                 std::filesystem::path chunkCacheFolder, IClock& clock,
                                                 std::function<void(int)> exitProcess)
    : discovery_(std::move(discovery)),
      coordinator_(std::move(coordinator)),
      originClient_(std::move(originClient)),
      starter_(std::move(starter)),
      siteAddress_(LauncherVersionDiscovery::TrimTrailingSlash(siteAddress)),
      chunkCacheFolder_(std::move(chunkCacheFolder)),
      clock_(clock),
      exitProcess_(std::move(exitProcess)) {}

LauncherUpdateInstaller::~LauncherUpdateInstaller() {
    // Runs before the members are released, so the pointer is still valid; whoever else holds the
    // coordinator finds it disposed from here on.
    coordinator_->Dispose();
}

std::filesystem::path LauncherUpdateInstaller::StagingFolder() const {
    return discovery_->LauncherFolder() / StagingFolderName;
}

bool LauncherUpdateInstaller::DownloadUpdate(IProgress<DownloadProgress>* progress, std::stop_token token) {
    // Cleared first, so that a text from an earlier attempt cannot outlive a later success.
    lastError_.reset();
    const LauncherRelease release = discovery_->LookupRelease(token);
    // LookupRelease sets Error on each path that leaves Manifest empty, so this one test covers a
    // missing version, build id or manifest.
    if (!release.Manifest) {
        lastError_ = release.Error;
        return false;
    }
    LauncherUpdateDownload download(
        {discovery_->DevChannelBase(), StagingFolder(), chunkCacheFolder_, siteAddress_}, *coordinator_,
        originClient_, clock_);
    std::string lastError;
    const bool staged =
        download.Stage(release.Version, release.BuildId, *release.Manifest, progress, token, lastError);
    if (!staged) {
        lastError_ = lastError;
    }
    return staged;
}

// The result refers to the starter and the clock held by this installer and must not outlive it.
// The empty braces leave RecordBlock unset, which selects the default recorder.
LauncherUpdateHandOver LauncherUpdateInstaller::HandOver() const {
    return LauncherUpdateHandOver({discovery_->ExecutablePath(),
                                   discovery_->LauncherFolder(),
                                   StagingFolder(),
                                   siteAddress_,
                                   {},
                                   exitProcess_},
                                  *starter_, clock_);
}

bool LauncherUpdateInstaller::ApplyUpdateAndRestart() {
    lastError_.reset();
    std::string lastError;
    const bool started = HandOver().ApplyUpdateAndRestart(lastError);
    if (!started) {
        lastError_ = lastError;
    }
    return started;
}

void LauncherUpdateInstaller::CleanupOldVersion() {
    HandOver().CleanupOldVersion();
}

}  // namespace QuendaLauncher
