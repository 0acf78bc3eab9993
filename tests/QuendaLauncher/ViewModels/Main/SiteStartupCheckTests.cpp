// The start-up check against a site that nginx serves over HTTPS: the served launcher version,
// the served game version, the news and the changelog fetched by the real services side by side
// and applied to the view model, and the launcher update that the served build starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "ReleaseServiceBed.h"
#include "ServedLauncherUpdates.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* NewsDocument =
    R"({"items":[{"title":"Winter season","date":"27 Dec","body":"The snow fields open.",)"
    R"("url":"https://site.example/news/winter"},{"title":"Maintenance","body":"Tuesday, two hours."}]})";
constexpr const char* Changelog = "\nRelease 41\n- faster installs\n";

const std::vector<NewsEntry> ServedNews = {
    {"Winter season", "27 Dec", "The snow fields open.", "https://site.example/news/winter"},
    {"Maintenance", "", "Tuesday, two hours.", std::nullopt}};

// The four documents of the start-up check on one site: the launcher version file that the
// publisher writes with a launcher build, the game's release 41, the news and the changelog.
// Release 40 is installed and the launcher runs 1.0.25+b7. One document can be held back: it is
// then read from the fault server instead, which answers it with the site's own bytes once the
// test lets it go.
class SiteStartupCheckTest : public ReleaseServiceBed {
protected:
    enum class Document { LauncherVersion, GameVersion, News, Changelog };

    void SetUp() override {
        ReleaseServiceBed::SetUp();
        if (IsSkipped()) {
            return;
        }
        WriteText(bed.temp / "content/ZorazedIviduz.exe", "client 41");
        Publish(bed.temp / "content", 41, "b41");
        PublishLauncher("1.0.25", "b7");
        WriteText(Site() / "api/news.json", NewsDocument);
        WriteText(Site() / "launcher/changelog.txt", Changelog);
        Serve();
        // The running launcher, without the updater program beside it.
        WriteText(bed.temp / "launcher/tarnesk.exe", "launcher 1.0.25");
        fs::create_directories(Game());
        bed.service.SaveManifest(std::nullopt, 40, 1, 9, "b40");
        net.Server().SetHandler([this](const FaultRequest& request) { return AnswerWhenReleased(request); });
        Hold(std::nullopt);
    }

    ~SiteStartupCheckTest() override {
        Release();
        model.reset();
        net.Server().Stop();
    }

    MainViewModelServices Services() override {
        MainViewModelServices services = ReleaseServiceBed::Services();
        const ServedLauncherUpdates::Places places{Origin(), bed.temp / "launcher",
                                                   bed.temp / "launcher-data",
                                                   held_ == Document::LauncherVersion ? Held() : ""};
        services.LauncherUpdates =
            launcherUpdates_.Installer(places, std::make_shared<Platform::ProcessStarter>());
        services.SiteDownloads = std::shared_ptr(net.Service());
        return services;
    }

    PublishedLauncherBuild PublishLauncher(const std::string& version, const std::string& buildId) {
        WriteText(bed.temp / "launcher-content/tarnesk.exe", "launcher " + version);
        LauncherBuildOptions build;
        build.Version = version;
        build.BuildId = buildId;
        return ReleasePublisher(Site() / "_game").PublishLauncherBuild(bed.temp / "launcher-content", build);
    }

    // Reads the document from the fault server, held until Release; none: every one from nginx.
    // Takes effect for the next view model.
    void Hold(std::optional<Document> document) {
        {
            std::lock_guard lock(gateMutex_);
            released_ = !document;
        }
        held_ = document;
        const auto from = [&](Document d) { return held_ == d ? Held() : Origin(); };
        realEngine->InitializeUpdateSources({from(Document::GameVersion) + "/_game"});
        configuration.ApplyDiscoveredEndpoints(std::nullopt, from(Document::Changelog),
                                               from(Document::News) + "/api/news.json", std::nullopt,
                                               std::nullopt);
    }
    void Release() {
        {
            std::lock_guard lock(gateMutex_);
            released_ = true;
        }
        gate_.notify_all();
    }
    std::string Held() const { return net.Url(""); }

    // Whether nginx answered each path with 200 since it had answered `since` requests.
    bool ServedSince(std::size_t since, const std::vector<std::string>& paths) const {
        const std::vector<std::string> served = Nginx().ServedRequests();
        for (const std::string& path : paths) {
            if (std::find(served.begin() + static_cast<std::ptrdiff_t>(std::min(since, served.size())),
                          served.end(), path + " 200") == served.end()) {
                return false;
            }
        }
        return true;
    }

    ServedLauncherUpdates launcherUpdates_{net};

private:
    FaultResponse AnswerWhenReleased(const FaultRequest& request) {
        {
            std::unique_lock lock(gateMutex_);
            gate_.wait(lock, [this] { return released_; });
        }
        const fs::path file = Site() / request.Target.substr(1, request.Target.find('?') - 1);
        return fs::is_regular_file(file) ? Reply(200, ReadText(file)) : Reply(404, "missing");
    }

    std::optional<Document> held_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool released_ = true;
};

// A newer launcher build served: the check applies all four documents, then starts the launcher
// update, which fetches the served build from the site; with no updater beside the launcher the
// hand-over fails, and the start-up trigger stops for this session.
TEST_F(SiteStartupCheckTest, TheCheckAppliesTheFourServedDocumentsAndStartsTheLauncherUpdate) {
    const PublishedLauncherBuild build = PublishLauncher("1.0.26", "b8");
    Logger::SetMinimumLevel(LogLevel::Debug);
    LogRecorder log;
    std::vector<std::string> statuses;
    MainViewModel& vm = Model();
    QObject::connect(&vm, &MainViewModel::statusTextChanged,
                     [&] { statuses.push_back(vm.StatusText().toStdString()); });
    ASSERT_TRUE(ProcessEventsUntil([&] { return vm.LauncherAutoUpdateFailed(); }, std::chrono::seconds(60)))
        << vm.StatusText().toStdString();
    Drain();

    EXPECT_EQ(log.Count(LogLevel::Debug, "Version results: server=41, launcher=1.0.26, local=40"), 1);
    EXPECT_EQ(vm.LocalVersion(), 40);
    EXPECT_EQ(vm.ServerVersion(), 41);
    EXPECT_TRUE(vm.HasUpdates());
    EXPECT_EQ(vm.ServerLauncherVersion(), "1.0.26");
    EXPECT_TRUE(vm.LauncherUpdateAvailable());
    EXPECT_EQ(vm.NewsEntries(), ServedNews);
    EXPECT_EQ(vm.NewsText(), "Winter season · 27 Dec\r\n\r\nThe snow fields open.");
    EXPECT_EQ(vm.ChangelogText(), "Release 41\n- faster installs");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Update available");

    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update available: 1.0.25 (b7) -> 1.0.26 (b8)"), 1);
    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher auto-update triggered"), 1);
    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update attempt (automatic): 1.0.25 -> 1.0.26"), 1);
    EXPECT_TRUE(ServedSince(0, {"/" + build.ManifestPath, "/" + build.CdnChunkPaths.front()}));
    EXPECT_EQ(vm.StatusText().toStdString(), LauncherUpdateTexts::UpdaterMissing(Origin()));
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    // The launcher update comes first: no advance download, no game download.
    EXPECT_EQ(log.Count(LogLevel::Debug, "Version checks completed"), 0);
}

// The four fetches run side by side: while any one of them is held back, the other three are
// answered, and nothing is applied until the last one is in. Then all four are.
TEST_F(SiteStartupCheckTest, AHeldDocumentDoesNotHoldUpTheOtherFetches) {
    struct Case {
        const char* Name;
        Document Held;
    };
    const Case cases[] = {
        {"the launcher version held", Document::LauncherVersion},
        {"the game version held", Document::GameVersion},
        {"the news held", Document::News},
        {"the changelog held", Document::Changelog},
    };
    const std::vector<std::pair<Document, std::string>> paths = {
        {Document::LauncherVersion, "/launcher/version.txt"},
        {Document::GameVersion, "/_game/version.txt"},
        {Document::News, "/api/news.json"},
        {Document::Changelog, "/launcher/changelog.txt"},
    };
    Logger::SetMinimumLevel(LogLevel::Debug);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        model.reset();
        Hold(c.Held);
        std::vector<std::string> others;
        std::string heldPath;
        for (const auto& [document, path] : paths) {
            if (document == c.Held) {
                heldPath = path;
            } else {
                others.push_back(path);
            }
        }
        const std::size_t served = Nginx().ServedRequests().size();
        const std::size_t asked = net.Server().Requests().size();
        LogRecorder log;

        MainViewModel& vm = Model();
        ASSERT_TRUE(ProcessEventsUntil(
            [&] { return net.Server().Requests().size() > asked && ServedSince(served, others); }));
        Drain();
        EXPECT_EQ(net.Server().Requests().back().Target, heldPath);
        EXPECT_EQ(vm.State(), LauncherState::Checking);
        EXPECT_EQ(vm.ServerVersion(), 0);
        EXPECT_EQ(vm.ServerLauncherVersion(), "");
        EXPECT_TRUE(vm.NewsEntries().empty());
        EXPECT_EQ(vm.ChangelogText(), "");
        EXPECT_EQ(log.Count(LogLevel::Debug, "Version results:"), 0);

        Release();
        ASSERT_TRUE(
            ProcessEventsUntil([&] { return log.Count(LogLevel::Debug, "Version checks completed") == 1; }));
        EXPECT_EQ(vm.State(), LauncherState::Idle);
        EXPECT_EQ(vm.ServerVersion(), 41);
        EXPECT_EQ(vm.ServerLauncherVersion(), "1.0.25");
        EXPECT_FALSE(vm.LauncherUpdateAvailable());
        EXPECT_EQ(vm.StatusText(), "Update available");
        EXPECT_EQ(vm.NewsEntries(), ServedNews);
        EXPECT_EQ(vm.ChangelogText(), "Release 41\n- faster installs");
        EXPECT_FALSE(ServedSince(served, {heldPath}));
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
