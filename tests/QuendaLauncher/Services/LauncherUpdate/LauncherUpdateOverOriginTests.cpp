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
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/LauncherTrees.h"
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

    // Version discovery as an installed launcher 1.0.25+b7 runs it.
    std::shared_ptr<LauncherVersionDiscovery> Discovery() {
        if (!downloads_) {
            downloads_ = bed_.Service();
        }
        LauncherVersionDiscoveryOptions options;
        options.DevChannelBase = SiteUrl();
        options.ReleaseBase = SiteUrl();
        options.ExecutablePath = Launcher() / "tarnesk.exe";
        options.Identity = {"1.0.25", "b7"};
        options.ManifestRootFile = folder_.Path() / "data/.cache/launcher-manifest-root.txt";
        return std::make_shared<LauncherVersionDiscovery>(*downloads_, settings_, bed_.Clock, options);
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
    std::unique_ptr<DownloadService> downloads_;
    FakeSettingsService settings_;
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
    struct Starter final : Platform::IProcessStarter {
        int Starts = 0;
        std::int32_t Start(const Platform::ProcessStartInfo&) override { return ++Starts + 100; }
    };
    auto starter = std::make_shared<Starter>();
    std::vector<int> exits;
    LauncherUpdateInstaller installer(Discovery(), MakeCoordinator(), OriginClient(), starter,
                                      SiteUrl() + "/", Cache(), bed_.Clock,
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

// The names of the two trees whose content or mode differ, for a failure message (the programs'
// bytes are too long to print).
std::string DifferingNames(const std::map<std::string, std::string>& actual,
                           const std::map<std::string, std::string>& expected) {
    std::string names;
    for (const auto* tree : {&actual, &expected}) {
        for (const auto& [name, value] : *tree) {
            const auto other = (tree == &actual ? expected : actual).find(name);
            if ((other == (tree == &actual ? expected : actual).end() || other->second != value) &&
                names.find(" " + name + ";") == std::string::npos) {
                names += " " + name + ";";
            }
        }
    }
    return names;
}

// The whole chain with real processes: the served build is found and staged as the launcher does,
// a launcher process hands it over, the installed updater (the real program; the build brings
// none of its own) replaces the launcher's files, starts the new launcher, a stand-in that records
// its starts, and sees it stay up. The installed launcher is then the published build, byte for
// byte and mode for mode. A build that fails its check is not staged, and the hand-over starts
// nothing.
TEST_F(LauncherUpdateOverOriginTest, TheUpdaterInstallsTheServedBuildAndItsNewLauncherStaysUp) {
    fs::remove_all(Content());
    files_.clear();
    fs::create_directories(Content());
    fs::copy_file(HelperProgram("LauncherStandIn"), Content() / "tarnesk.exe");
    Put("core.dll", PatternContent(3'000, 5));
    Put("docs/notes.txt", "notes of the new build\n");
    for (const char* data : {"core.dll", "docs/notes.txt"}) {
        fs::permissions(
            Content() / data,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
            fs::perm_options::replace);
    }
    const auto published = TreeOf(Content());
    ASSERT_EQ(published.at("tarnesk.exe mode"), "0755");
    const fs::path data = folder_.Path() / "xdg";
    const std::map<std::string, std::string> environment = {{"XDG_DATA_HOME", data.string()},
                                                            {"TMPDIR", folder_.Path().string()}};
    const auto updaterLogs = [&] {
        std::string logs;
        std::error_code error;
        for (auto entry = fs::recursive_directory_iterator(data, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            if (entry->path().filename() == "TarneskUpdater.log") {
                logs += Platform::ReadFile(entry->path(), 1 << 20);
            }
        }
        return logs;
    };

    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "a build that passes its check" : "a build that fails its check");
        // Also ends the new launcher of the case before, which runs while its folder is there.
        fs::remove_all(Launcher());
        fs::remove_all(Site());
        fs::remove_all(Cache());
        fs::remove_all(data);
        WriteProgram(Launcher() / "tarnesk.exe", "previous launcher");
        fs::copy_file(TARNESK_UPDATER_PROGRAM, Launcher() / "TarneskUpdater.exe");
        WriteText(Launcher() / "core.dll", "previous core");
        WriteText(Launcher() / "docs" / "notes.txt", "previous notes");
        const auto previous = TreeOf(Launcher());
        LauncherBuildOptions build;
        if (!checked) {
            build.MisstatedFile = "core.dll";
        }
        Publish(build);

        LauncherUpdateInstaller installer(Discovery(), MakeCoordinator(), OriginClient(),
                                          std::make_shared<Platform::ProcessStarter>(), SiteUrl() + "/",
                                          Cache(), bed_.Clock);
        const auto served = installer.Discovery().GetServerVersion({});
        ASSERT_EQ(served, "1.0.26");
        EXPECT_TRUE(installer.Discovery().IsUpdateAvailable(*served));
        EXPECT_EQ(installer.DownloadUpdate(nullptr, {}), checked) << installer.LastError().value_or("");

        // The launcher hands over and ends; the updater waits for that before it touches a file.
        // Its output goes to a file: the processes it starts outlive it and keep what it writes to.
        const fs::path output = folder_.Path() / "hand-over.txt";
        const ChildResult handOver =
            RunChild("/bin/sh",
                     {"-c", "exec \"$0\" \"$1\" > \"$2\" 2>&1",
                      HelperProgram("LauncherHandOverChild").string(), Launcher().string(), output.string()},
                     environment);
        const std::string said = Platform::ReadFile(output, 1 << 20);
        if (!checked) {
            EXPECT_EQ(handOver.ExitCode, 3) << said;
            EXPECT_NE(said.find(LauncherUpdateTexts::StagedLauncherMissing), std::string::npos) << said;
            EXPECT_EQ(updaterLogs(), "") << "no updater was started";
            EXPECT_FALSE(fs::exists(Launcher() / "launcher-calls.txt")) << "no launcher was started";
            const auto tree = TreeOf(Launcher());
            EXPECT_TRUE(tree == previous) << DifferingNames(tree, previous);
            continue;
        }
        EXPECT_EQ(handOver.ExitCode, 0) << said;
        // The updater's last step after the new launcher stayed up and refreshed: the backup goes.
        ASSERT_TRUE(WaitUntil([&] {
            return !fs::exists(Launcher() / "tarnesk.exe.backup") &&
                   fs::exists(Launcher() / "launcher-calls.txt") &&
                   Platform::ReadFile(Launcher() / "launcher-calls.txt", 1 << 20)
                           .find("--refresh-installation") != std::string::npos;
        })) << updaterLogs();
        const std::string logs = updaterLogs();
        EXPECT_NE(logs.find("Updated launcher survived health check"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("FATAL"), std::string::npos) << logs;
        EXPECT_FALSE(fs::exists(Launcher() / ".update-rollback"));

        auto installed = TreeOf(Launcher());
        // Beside the build: the installed updater, left as it was, the build's identity, copied from
        // the staging, and the stand-in's record of its starts.
        EXPECT_EQ(installed.at("TarneskUpdater.exe mode"), previous.at("TarneskUpdater.exe mode"));
        EXPECT_TRUE(installed.at("TarneskUpdater.exe") == previous.at("TarneskUpdater.exe"));
        EXPECT_EQ(installed.at("buildid.txt"), "1.0.26+b8");
        for (const char* extra : {"TarneskUpdater.exe", "buildid.txt", "launcher-calls.txt"}) {
            installed.erase(extra);
            installed.erase(std::string(extra) + " mode");
        }
        EXPECT_TRUE(installed == published) << DifferingNames(installed, published);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
