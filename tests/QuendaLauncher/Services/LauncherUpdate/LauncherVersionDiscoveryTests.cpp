/*
 * These tests run launcher version discovery against a real nginx that serves a folder of the
 * test's own. A test writes version files or publishes builds into that folder, makes a discovery
 * object and checks its answers and its log lines. GetServerVersion and LookupRelease read the
 * server, and the questions about build, block and update are then answered from what was read, so
 * a lookup has to come first. Two further tests need no server: they cover the remembered manifest
 * root and the running launcher's own identity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written as a site file, this page is served with a success status despite its text, so only the
// body can show that it is no version or manifest.
const std::string Html = "<!DOCTYPE html><html><body>404 Not Found</body></html>";

class LauncherVersionDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once, so server_ and downloads_ stay null, and googletest does
        // not run the test body.
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        WriteText(folder_ / "build/tarnesk.exe", "new launcher");
        WriteText(folder_ / "build/TarneskUpdater.exe", "new updater");
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{Site()});
        downloads_ = bed_.Service();
        // The minimum level is shared by the whole process, so the old one is saved before it is
        // changed and TearDown puts it back for the tests that follow.
        previousLevel_ = Logger::MinimumLevel();
        Logger::SetMinimumLevel(LogLevel::Debug);
    }
    void TearDown() override { Logger::SetMinimumLevel(previousLevel_); }

    fs::path Site() const { return folder_ / "site"; }
    fs::path Launcher() const { return folder_ / "install"; }
    void ServeVersion(const std::string& text) { WriteText(Site() / "launcher/version.txt", text); }

    // Each call publishes the same two files from the build folder, so builds differ by version,
    // build id and manifest root. It also makes version.txt name the new build, so a test that
    // wants another text there calls ServeVersion afterwards.
    PublishedLauncherBuild Publish(const std::string& version, const std::string& buildId,
                                   const std::string& root = "releases") {
        LauncherBuildOptions options;
        options.Version = version;
        options.BuildId = buildId;
        options.ManifestRoot = root;
        return ReleasePublisher(Site() / "_game").PublishLauncherBuild(folder_ / "build", options);
    }

    // Each call gives a new object with nothing read yet, but the manifest root file, the settings
    // and the clock are shared by all objects of one test. A build id of nullopt means that the
    // running build is unknown.
    std::unique_ptr<LauncherVersionDiscovery> Discovery(const std::string& version,
                                                        std::optional<std::string> buildId) {
        LauncherVersionDiscoveryOptions options;
        options.DevChannelBase = "https://localhost:" + std::to_string(server_->Port(0)) + "/";
        // DevChannelBase already ends in a slash, so this one ends in two, and requests built on
        // it must still reach the files under Site().
        options.ReleaseBase = options.DevChannelBase + "/";
        options.ExecutablePath = Launcher() / "tarnesk.exe";
        options.Identity = {version, std::move(buildId)};
        options.ManifestRootFile = folder_ / "data/.cache/launcher-manifest-root.txt";
        return std::make_unique<LauncherVersionDiscovery>(*downloads_, settings_, clock_, std::move(options));
    }

    // Declared first because root_ is initialised from it. Members are destroyed in reverse order,
    // so the download service and the server go before the folder they work with.
    TempDirectory folder_;
    Platform::ScopedKnownFolderRoot root_{folder_ / "home"};
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    std::unique_ptr<DownloadService> downloads_;
    FakeSettingsService settings_;
    ManualClock clock_;
    // googletest calls TearDown after a skipped SetUp as well. The level was not saved in that
    // case, and this Info is what gets set.
    LogLevel previousLevel_ = LogLevel::Info;
};

// The served version and build against the running one: a newer version is an update, an older
// one never is, and the same version is one only when both builds are known and differ.
TEST_F(LauncherVersionDiscoveryTest, VersionAndBuildDecisions) {
    const struct {
        std::string Served;
        std::string Version;
        std::optional<std::string> Build;
        std::optional<std::string> ServerVersion;
        std::optional<std::string> ServerBuild;
        bool Update;
    } cases[] = {
        {"1.0.26\n", "1.0.25", "b7", "1.0.26", std::nullopt, true},
        {"1.0.24", "1.0.25", "b7", "1.0.24", std::nullopt, false},
        {"1.0.24+b9", "1.0.25", "b7", "1.0.24", "b9", false},
        {"0.9.99+b7", "1.0.25", std::nullopt, "0.9.99", "b7", false},
        {"1.0.25+b8", "1.0.25", "b7", "1.0.25", "b8", true},
        {"1.0.25+b8", "1.0.25", std::nullopt, "1.0.25", "b8", false},
        {"1.0.25+b7", "1.0.25", "b7", "1.0.25", "b7", false},
        {" 1.0.25+ ", "1.0.25", "b7", "1.0.25", "", false},
        {"2.1+b2", "2.1.0", "b1", "2.1", "b2", true},
        {"2.1.0.9+b1", "2.1", "b1", "2.1.0.9", "b1", false},
        {"1.0.x", "1.0.25", "b7", "1.0.x", std::nullopt, true},
        {"1.0.26-rc1+b3", "1.0.25", "b7", "1.0.26-rc1", "b3", true},
    };
    for (const auto& c : cases) {
        ServeVersion(c.Served);
        auto discovery = Discovery(c.Version, c.Build);
        // This call stores the served build id, which ServerBuildId and IsUpdateAvailable use
        // below, so it has to come before them.
        const auto served = discovery->GetServerVersion({});
        EXPECT_EQ(served, c.ServerVersion) << c.Served;
        EXPECT_EQ(discovery->ServerBuildId(), c.ServerBuild) << c.Served;
        if (served) {
            EXPECT_EQ(discovery->IsUpdateAvailable(*served), c.Update) << c.Served << " over " << c.Version;
        }
    }
}

TEST_F(LauncherVersionDiscoveryTest, UnusableVersionFilesAnswerNothingWithTheirWarning) {
    // One digit and 50 zeros make 51 characters, one more than a version may have. The warnings
    // quote at most the first 40 characters of a bad text.
    const std::string longVersion = "1" + std::string(50, '0');
    const struct {
        std::optional<std::string> Served;  // none: no file at all
        std::string Line;
    } cases[] = {
        {"v1.0.26", "Unexpected launcher version format: 'v1.0.26'"},
        {"", "Unexpected launcher version format: ''"},
        {longVersion + "+b1", "Unexpected launcher version format: '" + longVersion.substr(0, 40) + "'"},
        // The build id is held to what names a release: short, and no path or URL of its own.
        {"1.0.26+" + std::string(5000, 'b'),
         "Unexpected launcher build id format: '" + std::string(40, 'b') + "'"},
        {"1.0.26+../../other", "Unexpected launcher build id format: '../../other'"},
        {"1.0.26+b7?x=1", "Unexpected launcher build id format: 'b7?x=1'"},
        {Html, "Launcher version endpoint returned HTML instead of version string — file missing on server"},
        {"1.0<!doctype html>",
         "Launcher version endpoint returned HTML instead of version string — file missing on server"},
        {std::nullopt, "Launcher version.txt not found on server — no launcher update available"},
    };
    for (const auto& c : cases) {
        // Removing a file that is not there is no error, so the first round passes too. Without
        // the removal, the case with no file would read the text of the case before it.
        fs::remove(Site() / "launcher/version.txt");
        if (c.Served) {
            ServeVersion(*c.Served);
        }
        auto discovery = Discovery("1.0.25", "b7");
        // The recorder is made anew for each case, so the count of one below covers this lookup
        // alone.
        LogRecorder log;
        EXPECT_EQ(discovery->GetServerVersion({}), std::nullopt);
        EXPECT_EQ(log.Containing(c.Line).size(), 1u) << c.Line;
    }
}

TEST_F(LauncherVersionDiscoveryTest, DevChannelReadsItsOwnVersionFileOnlyWhenNamedExactly) {
    // This supplies the ordinary version.txt with 1.0.25, which any channel name other than the
    // exact "dev" falls back to, including "Dev" and the empty one.
    Publish("1.0.25", "b7");
    WriteText(Site() / "launcher/version-dev.txt", "1.0.27+d1");
    const struct {
        std::string Channel;
        std::string Version;
    } cases[] = {{"dev", "1.0.27"}, {"Dev", "1.0.25"}, {"stable", "1.0.25"}, {"", "1.0.25"}};
    for (const auto& c : cases) {
        settings_.UpdateSettings(
            [&](SettingsModel& settings) { settings.launcherUpdateChannel = c.Channel; });
        EXPECT_EQ(Discovery("1.0.0", std::nullopt)->GetServerVersion({}), c.Version) << c.Channel;
    }
}

TEST_F(LauncherVersionDiscoveryTest, ReleaseLookupFindsTheBuildAndRemembersTheManifestRoot) {
    Publish("1.0.25", "b7");
    const PublishedLauncherBuild build = Publish("1.0.26", "b8", "manifests");
    ServeVersion("1.0.26+");  // no build id: versions.json names it
    // The page stands where the manifest would be under releases, the root tried first. The lookup
    // must reject it and go on to manifests, where b8 was published.
    WriteText(Site() / "launcher/releases/v1.0.26-b8.json", Html);
    auto discovery = Discovery("1.0.25", "b7");
    {
        LogRecorder log;
        const LauncherRelease release = discovery->LookupRelease({});
        EXPECT_EQ(release.Error, "");
        EXPECT_EQ(release.BuildId, "b8");
        ASSERT_TRUE(release.Manifest.has_value());
        EXPECT_EQ(*release.Manifest, build.Manifest);
        EXPECT_EQ(
            log.Containing("launcher/releases/v1.0.26-b8.json returned HTML — file missing on server").size(),
            1u);
        EXPECT_EQ(ReadText(folder_ / "data/.cache/launcher-manifest-root.txt"), "manifests");
    }
    {
        LogRecorder log;
        EXPECT_TRUE(discovery->LookupRelease({}).Manifest.has_value());
        EXPECT_TRUE(log.Containing("returned HTML").empty()) << "manifests is tried first now";
    }
    // Served again under releases: found there, and the preference follows.
    fs::remove_all(Site() / "launcher/manifests");
    // This replaces the HTML page at the same path. With manifests removed above, the lookup would
    // otherwise find no usable manifest under either root.
    Publish("1.0.26", "b8");
    EXPECT_TRUE(discovery->LookupRelease({}).Manifest.has_value());
    EXPECT_EQ(ReadText(folder_ / "data/.cache/launcher-manifest-root.txt"), "releases");

    // Each row fails one step further or earlier in the chain of version, build id and manifest.
    // 1.0.27 has no build in versions.json, 1.0.27+b9 brings its build but has no manifest, and
    // "<html>" already fails as a version.
    const struct {
        std::string Served;
        std::string Error;
    } failures[] = {
        {"1.0.27", "Could not get buildId for version 1.0.27 — add it to version.txt as 'version+buildId'"},
        {"1.0.27+b9", "Could not get launcher manifest"},
        {"<html>", "Could not get server version"},
    };
    for (const auto& c : failures) {
        ServeVersion(c.Served);
        EXPECT_EQ(discovery->LookupRelease({}).Error, c.Error) << c.Served;
    }
    // The same version was resolved to b8 earlier in this test. Without versions.json it must
    // fail, so a build id from an earlier lookup is not reused.
    fs::remove(Site() / "launcher/versions.json");
    ServeVersion("1.0.26");
    EXPECT_EQ(discovery->LookupRelease({}).Error,
              "Could not get buildId for version 1.0.26 — add it to version.txt as 'version+buildId'");
}

TEST(LauncherManifestPathMigrationTest, StateFileChoosesWhichRootIsTriedFirst) {
    TempDirectory folder;
    const struct {
        std::optional<std::string> File;
        std::string First;
    } cases[] = {{std::nullopt, "releases"},
                 {" MANIFESTS\n", "manifests"},
                 {"elsewhere", "releases"},
                 {"", "releases"}};
    for (const auto& c : cases) {
        const fs::path file = folder / ".cache/launcher-manifest-root.txt";
        fs::remove(file);
        if (c.File) {
            WriteText(file, *c.File);
        }
        // The file's text is trimmed and compared without regard to case, so " MANIFESTS\n"
        // selects manifests. An empty or unknown name gives releases, as a missing file does.
        LauncherManifestPathMigration roots(file);
        EXPECT_EQ(roots.GetRootCandidates()[0], c.First);
        // Success of the root that is already first writes nothing. The check below can fail only
        // in the case without a file, where a write would create one.
        roots.MarkSuccess(c.First);
        EXPECT_EQ(fs::exists(file), c.File.has_value()) << "the preferred root is not written again";
    }
}

TEST_F(LauncherVersionDiscoveryTest, BlockedBuildIsNotOfferedForADayAndWarnsOnce) {
    Publish("1.0.26", "b8");
    // The record belongs to the install folder that holds the discovery's ExecutablePath, and it
    // names version and build together.
    LauncherUpdateBlock::Record(Launcher(), "1.0.26+b8", 4551, clock_);
    clock_.Advance(2h);
    auto discovery = Discovery("1.0.25", "b7");
    LogRecorder log(LogLevel::Warning);
    const auto served = discovery->GetServerVersion({});
    ASSERT_EQ(served, "1.0.26");
    EXPECT_TRUE(discovery->IsBlockedByWindows(*served));
    EXPECT_FALSE(discovery->IsUpdateAvailable(*served));
    const auto skipped = log.StartingWith("Skipping launcher update 1.0.26+b8: Windows blocked it at ");
    ASSERT_EQ(skipped.size(), 1u) << "one warning per build";
    EXPECT_NE(skipped[0].find(" (Win32 4551); retry after "), std::string::npos);
    EXPECT_TRUE(skipped[0].ends_with("Z. Smart App Control: n/a"));

    // The version is the same but the build is not, so the block no longer applies. The questions
    // below pass only "1.0.26" and take the build from the latest GetServerVersion call.
    ServeVersion("1.0.26+b9");
    ASSERT_EQ(discovery->GetServerVersion({}), "1.0.26");
    EXPECT_FALSE(discovery->IsBlockedByWindows("1.0.26"));
    EXPECT_TRUE(discovery->IsUpdateAvailable("1.0.26"));

    ServeVersion("1.0.26+b8");
    ASSERT_EQ(discovery->GetServerVersion({}), "1.0.26");
    // With the two hours above this makes 24 since the record. No new lookup follows, so the
    // expiry is judged when the question is asked.
    clock_.Advance(22h);
    EXPECT_TRUE(discovery->IsUpdateAvailable("1.0.26")) << "the record expired";
}

// The start-up check and the long poll ask at the same time: each sees a whole served build,
// and a blocked build is warned about once between them.
TEST_F(LauncherVersionDiscoveryTest, OverlappingChecksSeeWholeBuildsAndWarnOnce) {
    const PublishedLauncherBuild build = Publish("1.0.26", "b8");
    LauncherUpdateBlock::Record(Launcher(), "1.0.26+b8", 4551, clock_);
    auto discovery = Discovery("1.0.25", "b7");
    LogRecorder log(LogLevel::Warning);
    constexpr int Rounds = 4;
    // Between its lookups each thread asks the questions that touch no network, many times, so
    // that they run while the other thread's lookup stores what it read.
    constexpr int Questions = 50;
    // Both threads wait here until the other has arrived, so neither finishes its rounds before
    // the other begins.
    std::latch start(2);
    const auto check = [&] {
        start.arrive_and_wait();
        for (int round = 0; round < Rounds; ++round) {
            const LauncherRelease release = discovery->LookupRelease({});
            EXPECT_EQ(release.Error, "");
            EXPECT_EQ(release.BuildId, "b8");
            const auto served = discovery->GetServerVersion({});
            // Inside the lambda a failed ASSERT ends only this thread's work; the other thread
            // goes on and both are still joined.
            ASSERT_EQ(served, "1.0.26");
            // Two questions about the blocked build, 50 times in 4 rounds on 2 threads, make 800
            // chances to warn, of which one may be used.
            for (int question = 0; question < Questions; ++question) {
                EXPECT_EQ(discovery->ServerBuildId(), "b8");
                EXPECT_TRUE(discovery->IsBlockedByWindows(*served));
                EXPECT_FALSE(discovery->IsUpdateAvailable(*served));
            }
        }
    };
    std::thread startUp(check);
    std::thread longPoll(check);
    // Both joins come before the log is counted, and before the objects that the lambda holds by
    // reference go out of scope.
    startUp.join();
    longPoll.join();
    EXPECT_EQ(log.StartingWith("Skipping launcher update 1.0.26+b8: ").size(), 1u);
    // A block stops the offer, not the lookup: the manifest of the blocked build is still
    // returned.
    EXPECT_EQ(discovery->LookupRelease({}).Manifest, build.Manifest);
}

TEST(LauncherIdentityTest, BuildIdFileSuppliesTheBuildOfTheSameVersionOnly) {
    TempDirectory folder;
    // The file's build id wins only when its version equals the product's: 1.0.25+b9 replaces b7,
    // while 1.0.24+b9 is ignored. A file without a build id leaves b7 in place, and an empty
    // product text gives 1.0.0 with no build.
    const struct {
        std::string Product;
        std::optional<std::string> File;
        std::string Version;
        std::optional<std::string> Build;
    } cases[] = {
        {"1.0.25+b7", std::nullopt, "1.0.25", "b7"},   {"1.0.25", std::nullopt, "1.0.25", std::nullopt},
        {"1.0.25+b7", " 1.0.25+b9\n", "1.0.25", "b9"}, {"1.0.25", "1.0.25+b9", "1.0.25", "b9"},
        {"1.0.25+b7", "1.0.24+b9", "1.0.25", "b7"},    {"1.0.25+b7", "1.0.25", "1.0.25", "b7"},
        {"", std::nullopt, "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(folder / "buildid.txt");
        if (c.File) {
            WriteText(folder / "buildid.txt", *c.File);
        }
        const auto identity = LauncherIdentity::Read(c.Product, folder.Path());
        EXPECT_EQ(identity.Version, c.Version) << c.Product;
        EXPECT_EQ(identity.BuildId, c.Build) << c.Product << " with " << c.File.value_or("no file");
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
