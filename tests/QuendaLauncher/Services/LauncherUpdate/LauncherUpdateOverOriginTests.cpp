// A launcher build published by the release publisher, served by nginx, staged through the real
// chunk coordinator with its CDN source and the origin's chunk folder behind it, then handed over.
#include <gtest/gtest.h>

#include "../Chunks/ChunkTestSupport.h"
#include "LauncherUpdateTestSupport.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateDownload.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateHandOver.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/ReleasePublisher.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

class LauncherUpdateOverOriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        std::string notes;
        for (int i = 0; i < 3000; ++i) {
            notes += "line " + std::to_string(i % 11) + "\n";
        }
        Put("tarnesk.exe", PatternContent(200'000, 9));
        Put("TarneskUpdater.exe", PatternContent(50'000, 8));
        Put("docs/notes.txt", notes);
        Put("empty.dat", "");
        nginx_ = std::make_unique<NginxServer>(folder_.Path() / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{Site()});
    }

    void Put(const std::string& relative, const std::string& content) {
        const fs::path path = Content() / relative;
        fs::create_directories(path.parent_path());
        Platform::WriteNewFile(path, content, false);
        files_[relative] = content;
    }

    PublishedLauncherBuild Publish(LauncherBuildOptions options) {
        options.Version = "1.0.26";
        options.BuildId = "b8";
        options.ChunkSize = 65536;
        return ReleasePublisher(Site() / "_game").PublishLauncherBuild(Content(), options);
    }

    std::string SiteUrl() const { return "https://localhost:" + std::to_string(nginx_->Port(0)); }

    std::shared_ptr<ChunkDownloadCoordinator> MakeCoordinator() {
        CurlHandlerOptions curl = OriginTestBed::Shared().Options();
        curl.AutomaticDecompression = false;
        const std::string site = SiteUrl();
        CdnChunkSourceOptions cdnOptions;
        cdnOptions.Connection = std::make_shared<CurlHttpHandler>(curl);
        cdnOptions.Origin = &bed_.Origin();
        const std::string probe = site + "/launcher/version.txt";
        auto coordinator =
            std::make_shared<ChunkDownloadCoordinator>(4, 262144, Cache(), stats_, coordinatorClock_);
        coordinator->AddSource(std::make_shared<CdnChunkSource>(
            "LauncherCDN", [site] { return site + "/launcher"; }, [probe] { return probe; }, 30, 3,
            coordinatorClock_, coordinatorTimers_, cdnOptions));
        return coordinator;
    }

    std::shared_ptr<HttpClient> OriginClient() {
        CurlHandlerOptions curl = OriginTestBed::Shared().Options();
        curl.AutomaticDecompression = false;
        return CreateOriginHttpClient(bed_.Origin(), std::make_shared<CurlHttpHandler>(curl), bed_.Timers);
    }

    bool Stage(const ChunkManifest& manifest, std::string& lastError) {
        auto coordinator = MakeCoordinator();
        LauncherUpdateDownload download({SiteUrl(), Staging(), Cache(), SiteUrl()}, *coordinator,
                                        OriginClient(), bed_.Clock);
        return download.Stage("1.0.26", "b8", manifest, nullptr, {}, lastError);
    }

    void ExpectStagedBuild() const {
        for (const auto& [relative, content] : files_) {
            EXPECT_EQ(Platform::ReadFile(Staging() / relative, 1 << 20), content) << relative;
        }
        EXPECT_EQ(Platform::ReadFile(Staging() / "buildid.txt", 100), "1.0.26+b8");
    }

    fs::path Content() const { return folder_.Path() / "content"; }
    fs::path Site() const { return folder_.Path() / "site"; }
    fs::path Launcher() const { return folder_.Path() / "launcher"; }
    fs::path Staging() const { return Launcher() / ".update"; }
    fs::path Cache() const { return folder_.Path() / "data/.cache/data"; }

    TempDirectory folder_;
    std::map<std::string, std::string> files_;
    std::unique_ptr<NginxServer> nginx_;
    DownloadTestBed bed_;
    SteppingClock coordinatorClock_;
    TimerQueue coordinatorTimers_{coordinatorClock_};
    SessionStats stats_;
};

TEST_F(LauncherUpdateOverOriginTest, StagesFromTheCdnOrTheOriginAndHandsTheBuildOver) {
    struct Case {
        const char* Name;
        bool CdnChunks, CompressChunks;
    };
    for (const auto& c :
         std::vector<Case>{{"CDN, zlib chunks", true, true}, {"origin only, stored chunks", false, false}}) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Cache());
        fs::remove_all(Site());
        LauncherBuildOptions options;
        options.CdnChunks = c.CdnChunks;
        options.CompressChunks = c.CompressChunks;
        const auto build = Publish(options);
        LogRecorder log;
        std::string lastError;
        ASSERT_TRUE(Stage(build.Manifest, lastError)) << lastError;
        ExpectStagedBuild();
        EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update: origin supplied "), c.CdnChunks ? 0 : 1);
    }

    // The staged build passes the pre-flight and its own updater is started with its arguments.
    Platform::WriteNewFile(Launcher() / "tarnesk.exe", "running", false);
    struct Starter final : Platform::IProcessStarter {
        std::vector<Platform::ProcessStartInfo> Starts;
        std::int32_t Start(const Platform::ProcessStartInfo& info) override {
            Starts.push_back(info);
            return 99;
        }
    } starter;
    int exits = 0;
    LauncherUpdateHandOver handOver({Launcher() / "tarnesk.exe",
                                     Launcher(),
                                     Staging(),
                                     "https://site.test",
                                     {},
                                     [&](int code) { exits += code == 0; }},
                                    starter, bed_.Clock);
    std::string lastError;
    EXPECT_TRUE(handOver.ApplyUpdateAndRestart(lastError)) << lastError;
    EXPECT_EQ(exits, 1);
    ASSERT_EQ(starter.Starts.size(), 1u);
    EXPECT_EQ(starter.Starts[0].Program, Staging() / "TarneskUpdater.exe");
}

// The whole run as the launcher makes it: the served build looked up, staged, handed over, and
// the staging folder gone at the next start.
TEST_F(LauncherUpdateOverOriginTest, InstallerLooksUpStagesHandsOverAndCleansUp) {
    Publish({});
    fs::create_directories(Launcher());
    Platform::WriteNewFile(Launcher() / "tarnesk.exe", "running", false);
    auto downloads = bed_.Service();
    FakeSettingsService settings;
    LauncherVersionDiscoveryOptions options;
    options.DevChannelBase = SiteUrl();
    options.ReleaseBase = SiteUrl();
    options.ExecutablePath = Launcher() / "tarnesk.exe";
    options.Identity = {"1.0.25", "b7"};
    options.ManifestRootFile = folder_.Path() / "data/.cache/launcher-manifest-root.txt";
    struct Starter final : Platform::IProcessStarter {
        int Starts = 0;
        std::int32_t Start(const Platform::ProcessStartInfo&) override { return ++Starts + 100; }
    };
    auto starter = std::make_shared<Starter>();
    std::vector<int> exits;
    LauncherUpdateInstaller installer(
        std::make_shared<LauncherVersionDiscovery>(*downloads, settings, bed_.Clock, options),
        MakeCoordinator(), OriginClient(), starter, SiteUrl() + "/", Cache(), bed_.Clock,
        [&](int code) { exits.push_back(code); });

    ASSERT_TRUE(installer.DownloadUpdate(nullptr, {})) << installer.LastError().value_or("");
    EXPECT_EQ(installer.LastError(), std::nullopt);
    ExpectStagedBuild();
    EXPECT_TRUE(installer.ApplyUpdateAndRestart()) << installer.LastError().value_or("");
    EXPECT_EQ(starter->Starts, 1);
    EXPECT_EQ(exits, std::vector<int>{0});

    fs::remove(Site() / "launcher/version.txt");
    EXPECT_FALSE(installer.DownloadUpdate(nullptr, {}));
    EXPECT_EQ(installer.LastError(), "Could not get server version");

    installer.CleanupOldVersion();
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(installer.ApplyUpdateAndRestart());
    EXPECT_EQ(installer.LastError(), std::string(LauncherUpdateTexts::StagedLauncherMissing));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
