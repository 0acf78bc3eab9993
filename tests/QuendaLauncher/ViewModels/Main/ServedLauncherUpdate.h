#pragma once
// The launcher's own update service as the composition root builds it, for a launcher 1.0.25+b7
// installed in a folder of the test's, over a site that nginx serves (the test publisher's
// launcher builds under "launcher/"), with the processes that stand for the running launcher.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "fixtures/FakeSettingsService.h"
#include "tests/QuendaLauncher/Services/Chunks/ChunkTestSupport.h"

namespace QuendaLauncher::Testing {

// A process that stands for the running launcher until the test ends it.
inline pid_t StartSleeper() {
    pid_t pid = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "120";
    char* arguments[] = {program, seconds, nullptr};
    return ::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) == 0 ? pid : -1;
}

inline void EndAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Starts the updater as the launcher does, naming the stand-in of the running launcher (the test
// process must not be waited for) as the launcher to wait for.
class HandOverStarter final : public Platform::IProcessStarter {
public:
    explicit HandOverStarter(pid_t running) : running_(running) {}
    std::int32_t Start(const Platform::ProcessStartInfo& info) override {
        Platform::ProcessStartInfo started = info;
        for (std::size_t i = 0; i + 1 < started.Arguments.size(); ++i) {
            if (started.Arguments[i] == "--pid") {
                started.Arguments[i + 1] = std::to_string(running_);
            }
        }
        return real_.Start(started);
    }

private:
    pid_t running_;
    Platform::ProcessStarter real_;
};

class ServedLauncherUpdate {
public:
    // site: the served site's address; launcher: the installed launcher's folder; data: the
    // launcher's data folder (its ".cache").
    ServedLauncherUpdate(std::string site, std::filesystem::path launcher, std::filesystem::path data)
        : site_(std::move(site)), launcher_(std::move(launcher)), data_(std::move(data)) {}

    std::filesystem::path Cache() const { return data_ / ".cache/data"; }

    std::shared_ptr<LauncherUpdateInstaller> Installer(std::shared_ptr<Platform::IProcessStarter> starter,
                                                       std::function<void(int)> exit) {
        downloads_ = net_.Service();
        LauncherVersionDiscoveryOptions options;
        options.DevChannelBase = site_;
        options.ReleaseBase = site_;
        options.ExecutablePath = launcher_ / "tarnesk.exe";
        options.Identity = {"1.0.25", "b7"};
        options.ManifestRootFile = data_ / ".cache/launcher-manifest-root.txt";
        auto discovery =
            std::make_shared<LauncherVersionDiscovery>(*downloads_, launcherSettings_, net_.Clock, options);
        CurlHandlerOptions curl = OriginTestBed::Shared().Options();
        curl.AutomaticDecompression = false;
        const std::string site = site_;
        CdnChunkSourceOptions cdn;
        cdn.Connection = std::make_shared<CurlHttpHandler>(curl);
        cdn.Origin = &net_.Origin();
        const std::string probe = site + "/launcher/version.txt";
        auto coordinator = std::make_shared<ChunkDownloadCoordinator>(4, 262144, Cache(), stats_, stepping_);
        coordinator->AddSource(std::make_shared<CdnChunkSource>(
            "LauncherCDN", [site] { return site + "/launcher"; }, [probe] { return probe; }, 30, 3, stepping_,
            steppingTimers_, cdn));
        auto origin =
            CreateOriginHttpClient(net_.Origin(), std::make_shared<CurlHttpHandler>(curl), net_.Timers);
        return std::make_shared<LauncherUpdateInstaller>(std::move(discovery), std::move(coordinator),
                                                         std::move(origin), std::move(starter), site + "/",
                                                         Cache(), net_.Clock, std::move(exit));
    }

private:
    std::string site_;
    std::filesystem::path launcher_;
    std::filesystem::path data_;
    DownloadTestBed net_;
    std::unique_ptr<DownloadService> downloads_;
    FakeSettingsService launcherSettings_;
    SteppingClock stepping_;
    TimerQueue steppingTimers_{stepping_};
    SessionStats stats_;
};

}  // namespace QuendaLauncher::Testing
