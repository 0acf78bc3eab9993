#pragma once
// The launcher's update service as the composition root builds it, for a launcher 1.0.25+b7,
// over a site that a test server serves: the version discovery, the chunk CDN under
// "<site>/launcher" and the origin client, and the hand-over to the updater through the starter
// given. It keeps what the services it builds run on, so it outlives them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "fixtures/FakeSettingsService.h"
#include "tests/QuendaLauncher/Services/Chunks/ChunkTestSupport.h"

namespace QuendaLauncher::Testing {

class ServedLauncherUpdates {
public:
    struct Places {
        std::string Site;                      // the site's address, without a trailing "/"
        std::filesystem::path LauncherFolder;  // where the running launcher is installed
        std::filesystem::path DataFolder;      // the per-installation data folder
        // Where the launcher version file is read from; the site when empty.
        std::string VersionBase;
    };

    explicit ServedLauncherUpdates(DownloadTestBed& net) : net_(net), downloads_(net.Service()) {}

    std::shared_ptr<LauncherUpdateInstaller> Installer(const Places& places,
                                                       std::shared_ptr<Platform::IProcessStarter> starter,
                                                       std::function<void(int)> exit = {}) {
        LauncherVersionDiscoveryOptions options;
        options.DevChannelBase = places.VersionBase.empty() ? places.Site : places.VersionBase;
        options.ReleaseBase = places.Site;
        options.ExecutablePath = places.LauncherFolder / "tarnesk.exe";
        options.Identity = {"1.0.25", "b7"};
        options.ManifestRootFile = places.DataFolder / ".cache/launcher-manifest-root.txt";
        auto discovery =
            std::make_shared<LauncherVersionDiscovery>(*downloads_, settings_, net_.Clock, options);
        CurlHandlerOptions curl = OriginTestBed::Shared().Options();
        curl.AutomaticDecompression = false;
        const std::string site = places.Site;
        CdnChunkSourceOptions cdn;
        cdn.Connection = std::make_shared<CurlHttpHandler>(curl);
        cdn.Origin = &net_.Origin();
        const std::string probe = site + "/launcher/version.txt";
        const std::filesystem::path cache = Cache(places);
        auto coordinator = std::make_shared<ChunkDownloadCoordinator>(4, 262144, cache, stats_, stepping_);
        coordinator->AddSource(std::make_shared<CdnChunkSource>(
            "LauncherCDN", [site] { return site + "/launcher"; }, [probe] { return probe; }, 30, 3, stepping_,
            steppingTimers_, cdn));
        auto origin =
            CreateOriginHttpClient(net_.Origin(), std::make_shared<CurlHttpHandler>(curl), net_.Timers);
        return std::make_shared<LauncherUpdateInstaller>(std::move(discovery), std::move(coordinator),
                                                         std::move(origin), std::move(starter), site + "/",
                                                         cache, net_.Clock, std::move(exit));
    }

    // The chunk cache of the launcher's downloads.
    static std::filesystem::path Cache(const Places& places) { return places.DataFolder / ".cache/data"; }

    // The launcher's settings, where its block records are kept.
    FakeSettingsService& Settings() { return settings_; }

private:
    DownloadTestBed& net_;
    std::unique_ptr<DownloadService> downloads_;
    FakeSettingsService settings_;
    SteppingClock stepping_;
    TimerQueue steppingTimers_{stepping_};
    SessionStats stats_;
};

}  // namespace QuendaLauncher::Testing
