/*
 * Runs the launcher's self test in process against two local nginx servers and checks its exit
 * code and the JSON document it writes. The fixture publishes one site into a primary folder,
 * copies it to a mirror folder and serves both. Tests choose which origin can be reached by
 * handing Run either a server's port or a closed one. Run builds the options, starts the self test
 * and parses the result file, which the tests compare with what was published. Publishing has to
 * be complete before the copy, because the mirror is a snapshot that later edits to the primary do
 * not reach.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Modes/OriginSelfTest.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Both origins serve one published site: a game release with its install snapshot, a launcher
// build, news and a changelog.
class OriginSelfTestTest : public ::testing::Test {
protected:
    // Without nginx the skip returns before anything is published, so server_ stays null; the test
    // body does not run then.
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        WriteText(folder_ / "game/bin/game.cfg", "quality=high\n");
        PckFixtures::WriteFile(folder_ / "game/bin/client.dat", PckFixtures::Noise(100'000, 5));
        WriteText(folder_ / "launcher/tarnesk.exe", "launcher build");
        ReleasePublisher publisher(Primary() / "_game");
        ReleaseOptions release;
        release.Version = 7;
        release.BuildId = "g7";
        release.InstallSnapshot = true;
        // The returned manifest is needed in memory below, because an entry's object path is
        // computed from it and not from the JSON on disk.
        const PublishedRelease game = publisher.Publish(folder_ / "game", release);
        // The small file names its object, as the service's manifests do.
        const fs::path manifestPath = Primary() / "_game" / ReleasePublisher::ManifestPath(7, "g7");
        Json manifest = Json::parse(ReadText(manifestPath));
        // Entries are taken by reference so that the added key lands in the manifest itself. Only
        // bin/game.cfg gets a sourcePath; client.dat keeps its entry as published, so both forms
        // are served.
        for (Json& file : manifest["files"]) {
            if (file["path"] == "bin/game.cfg") {
                for (const FileEntry& entry : *game.Manifest.files) {
                    if (*entry.path == "bin/game.cfg") {
                        file["sourcePath"] = entry.ObjectPath();
                    }
                }
            }
        }
        WriteText(manifestPath, manifest.dump());
        LauncherBuildOptions launcher;
        // One step above the 1.0.25 that Run reports as the running launcher. Together with build
        // b8 it gives the manifest name v1.0.26-b8.json that the tests look for.
        launcher.Version = "1.0.26";
        launcher.BuildId = "b8";
        publisher.PublishLauncherBuild(folder_ / "launcher", launcher);
        WriteText(Primary() / "api/news.json", R"({"items":[]})");
        WriteText(Primary() / "launcher/changelog.txt", "1.0.26: fixes\n");
        fs::copy(Primary(), Mirror(), fs::copy_options::recursive);
        // The order of the roots fixes the port numbers the tests use: Port(0) serves the primary
        // folder and Port(1) the mirror.
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{Primary(), Mirror()});
    }

    fs::path Primary() const { return folder_ / "primary"; }
    fs::path Mirror() const { return folder_ / "mirror"; }
    // SetUp does not create the out folder, so the run has to be able to write its result into a
    // folder that is not there yet.
    fs::path Result() const { return folder_ / "out/result.json"; }

    // One run with the origins reached at the given ports; the parsed result document.
    Json Run(int primaryPort, int mirrorPort, int expectedExit, OriginState* origin = nullptr) {
        // Declared outside the branch because options keeps a pointer to it; an object local to
        // the if would be gone before the run starts.
        std::optional<OriginState> own;
        if (origin == nullptr) {
            // The state folder is the same for each call within a test, so a second Run starts
            // from what the first one stored, even though the OriginState object is new.
            own.emplace(IClock::System(), originTimers_,
                        TestOriginSettings(folder_ / "state", std::chrono::seconds(30)));
            origin = &*own;
        }
        OriginSelfTestOptions options;
        options.Origin = origin;
        options.Http = OriginTestBed::Shared().Options(primaryPort, mirrorPort);
        options.Site = std::string("https://") + PrimaryDomain;
        options.LauncherVersion = "1.0.25";
        options.Profile = ServerProfile::BuiltIn().front();
        // The switch and its path stand between other arguments, so each run also shows that the
        // switch is found away from the front and that a trailing argument does no harm.
        const auto exitCode = OriginSelfTest::TryRun({"--play", "--origin-self-test", Result().string(), "x"},
                                                     options, clock_, pool_, timers_);
        // The result is an optional, and an empty one equals no number, so a run that never
        // started fails here as well.
        EXPECT_EQ(exitCode, expectedExit);
        return Json::parse(ReadText(Result()));
    }

    // Keeps the order in which the checks ran, which lets the tests compare sequence and
    // completeness in one step.
    static std::vector<std::string> Operations(const Json& result) {
        std::vector<std::string> operations;
        for (const Json& check : result["checks"]) {
            operations.push_back(check["operation"]);
        }
        return operations;
    }

    // A run sets the process's log level as the program would; the tests after it keep theirs.
    void TearDown() override { Logger::SetMinimumLevel(previousLevel_); }

    // Members are destroyed in reverse order, so the pool and the timer queues end before the
    // clock they use, and the server before the folder it serves from. Keep clock_ above timers_,
    // which holds on to it from construction.
    TempDirectory folder_;
    std::unique_ptr<NginxServer> server_;
    RecordingClock clock_;
    TimerQueue timers_{clock_};
    ThreadPool pool_{2};
    TimerQueue originTimers_{IClock::System()};
    // Read while the fixture is constructed, before a run can change the level.
    LogLevel previousLevel_ = Logger::MinimumLevel();
};

// The position matters as well as the name: tests index the result by it, with 0 for the game
// version, 5 for the install archive and 7 for the launcher manifest.
const std::vector<std::string> AllChecks{"game-version",
                                         "game-versions",
                                         "game-manifest",
                                         "game-file-complete",
                                         "install-manifest",
                                         "game-install-archive",
                                         "launcher-self-update-version",
                                         "launcher-self-update-manifest",
                                         "news",
                                         "changelog"};

TEST_F(OriginSelfTestTest, HealthyPrimaryPassesEveryCheckAndKeepsTheRequestLogCallback) {
    OriginState origin(IClock::System(), originTimers_,
                       TestOriginSettings(folder_ / "state", std::chrono::seconds(30)));
    std::mutex mutex;
    std::vector<std::string> seen;
    // The lock allows for lines that arrive from other threads than the test's own. Both captured
    // objects outlive the run because they are locals of the test.
    origin.SetRequestLog([&](const std::string& line) {
        std::lock_guard lock(mutex);
        seen.push_back(line);
    });
    const Json result = Run(server_->Port(0), server_->Port(1), 0, &origin);

    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    // Comparing the key order works because ordered_json keeps insertion order, whereas the
    // library's default type would sort the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"launcherVersion", "exitCode", "mirror", "startedOnMirror",
                                              "firstMirrorSeconds", "error", "website", "gameServerAddress",
                                              "serverSelection", "checks", "requestLog"}));
    EXPECT_EQ(result["launcherVersion"], "1.0.25");
    EXPECT_EQ(result["exitCode"], 0);
    EXPECT_EQ(result["mirror"], false);
    EXPECT_EQ(result["startedOnMirror"], false);
    // Null and not zero: zero seconds would mean a switch at the very start.
    EXPECT_TRUE(result["firstMirrorSeconds"].is_null());
    EXPECT_TRUE(result["error"].is_null()) << result["error"];
    EXPECT_EQ(result["website"], std::string("https://") + PrimaryDomain + "/");
    EXPECT_EQ(Operations(result), AllChecks);
    for (const Json& check : result["checks"]) {
        EXPECT_TRUE(check["jsonStatus"].is_null());
        EXPECT_TRUE(check["path"].get<std::string>().starts_with("/")) << check;
        // Each check carries its own log line, so host and path must agree with the check's path
        // field.
        EXPECT_TRUE(check["request"].get<std::string>().starts_with(
            std::string("origin_request host=") + PrimaryDomain +
            " path=" + check["path"].get<std::string>()))
            << check;
        EXPECT_GT(check["bytes"].get<int>(), 0) << check;
    }
    EXPECT_EQ(result["checks"][0]["path"], "/_game/version.txt");
    EXPECT_EQ(result["checks"][0]["bytes"], 2);  // "7\n"
    // 206 is Partial Content, so the archive is requested by range and only its 1024 bytes are
    // transferred, not the whole file.
    EXPECT_EQ(result["checks"][5]["status"], 206);
    EXPECT_EQ(result["checks"][5]["bytes"], 1024);
    EXPECT_EQ(result["checks"][7]["path"], "/launcher/releases/v1.0.26-b8.json");

    const std::string address =
        ClientIdentityGuard::ResolveGameServerAddress(ServerProfile::BuiltIn().front(), false);
    EXPECT_EQ(result["gameServerAddress"], address);
    // Stops the test on a wrong size, since index 3 is read next.
    ASSERT_EQ(result["serverSelection"].size(), 4u);
    EXPECT_EQ(result["serverSelection"][3]["path"], "userdata/project.ini");
    // Takes what follows the first colon, so an address such as "1000:h" makes the search look for
    // "Host=h". Without a colon, find returns npos, adding 1 wraps to 0, and the whole address is
    // used.
    EXPECT_NE(result["serverSelection"][3]["text"].get<std::string>().find(
                  "Host=" + address.substr(address.find(':') + 1)),
              std::string::npos);
    EXPECT_TRUE(fs::exists(folder_ / "out/result-client/userdata/currentserver.ini"));

    {
        // The lock ends with this block because WriteRequestLog below calls the callback, which
        // takes the same mutex; a std::mutex must not be locked twice by one thread.
        std::lock_guard lock(mutex);
        EXPECT_EQ(result["requestLog"].get<std::vector<std::string>>(), seen)
            << "every line reached the earlier callback";
    }
    origin.WriteRequestLog("after the run");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.back(), "after the run") << "the earlier callback is back in place";
}

TEST_F(OriginSelfTestTest, FailingPrimaryMovesTheRunToTheMirror) {
    ClosedLoopbackPort closed;
    const Json result = Run(closed.Port(), server_->Port(1), 0);
    EXPECT_TRUE(result["error"].is_null()) << result["error"];
    EXPECT_EQ(result["mirror"], true);
    EXPECT_EQ(result["startedOnMirror"], false);
    // Tested before the value is read as a double, since reading null as a number would throw.
    EXPECT_TRUE(result["firstMirrorSeconds"].is_number()) << result["firstMirrorSeconds"];
    EXPECT_GE(result["firstMirrorSeconds"].get<double>(), 0.0);
    EXPECT_EQ(result["website"], std::string("https://") + MirrorDomain + "/");
    EXPECT_EQ(Operations(result), AllChecks);
    const auto log = result["requestLog"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& line) { return line.starts_with("origin_switch to="); }));
    EXPECT_NE(result["checks"].back()["request"].get<std::string>().find(MirrorDomain), std::string::npos);
    // The run waited for its report of the switch, which went to the mirror too.
    const auto telemetry = [](const Json& run) {
        std::vector<std::string> lines;
        // Copies each JSON element into a string. The space at the end of the prefix keeps out
        // other lines, such as the "origin_switch to=" line itself.
        for (const std::string line : run["requestLog"]) {
            if (line.starts_with("origin_switch_telemetry ")) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    const auto reported = telemetry(result);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].starts_with(std::string("origin_switch_telemetry host=") + MirrorDomain +
                                        " path=/api/analytics/events status="))
        << reported[0];
    EXPECT_NE(reported[0].find(" to=mirror reason="), std::string::npos) << reported[0];

    // The next process remembers the switch, and reports it once more as restored.
    const Json again = Run(closed.Port(), server_->Port(1), 0);
    // True only because both runs share the state folder; the second has its own OriginState and
    // learns of the mirror from disk.
    EXPECT_EQ(again["startedOnMirror"], true);
    EXPECT_EQ(again["mirror"], true);
    const auto restored = telemetry(again);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_TRUE(restored[0].ends_with(" to=mirror reason=state_file")) << restored[0];
}

TEST_F(OriginSelfTestTest, BothOriginsDownFailTheRunAndStillWriteTheResult) {
    ClosedLoopbackPort primary;
    ClosedLoopbackPort mirror;
    // Parsing the result inside Run already proves that a failed run writes the file.
    const Json result = Run(primary.Port(), mirror.Port(), 1);
    EXPECT_EQ(result["exitCode"], 1);
    EXPECT_TRUE(result["error"].is_string());
    EXPECT_FALSE(result["error"].get<std::string>().empty());
    EXPECT_TRUE(result["checks"].empty());
    EXPECT_TRUE(result["website"].is_null());
    EXPECT_TRUE(result["gameServerAddress"].is_null());
    EXPECT_TRUE(result["serverSelection"].empty());
}

// Content the run refuses ends it at that check; the checks done until then are kept.
TEST_F(OriginSelfTestTest, ServedContentThatIsWrongEndsTheRunAtItsCheck) {
    // Checks counts the refused check too: the game version is the first of AllChecks, the
    // launcher version the seventh and its manifest the eighth. The launcher version cases lack
    // the build, lack the version, or carry an "-rc" suffix.
    const struct {
        std::string File;
        std::string Content;
        std::size_t Checks;
    } cases[] = {
        {"_game/version.txt", "0", 1},
        {"_game/version.txt", "seven", 1},
        {"launcher/version.txt", "1.0.26", 7},
        {"launcher/version.txt", "+b8", 7},
        {"launcher/version.txt", "1.0.26-rc+b8", 7},
        {"launcher/releases/v1.0.26-b8.json", R"({"version":0})", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File + ": " + c.Content);
        const std::string original = ReadText(Primary() / c.File);
        WriteText(Primary() / c.File, c.Content);
        // Only the primary is altered and the mirror still serves good content, so exit code 1
        // also shows that wrong content does not send the run there.
        const Json result = Run(server_->Port(0), server_->Port(1), 1);
        EXPECT_EQ(result["error"], "InvalidDataError");
        EXPECT_EQ(result["checks"].size(), c.Checks);
        EXPECT_TRUE(result["website"].is_null());
        // Put back so that the next case fails for its own file and not for this one.
        WriteText(Primary() / c.File, original);
    }
    // A version file ending in "+" passes and asks for a manifest without a build in its name.
    WriteText(Primary() / "launcher/version.txt", " 1.0.26+ \n");
    // The text is trimmed and split at the "+", giving version 1.0.26 and an empty build, hence
    // the dash directly before ".json".
    WriteText(Primary() / "launcher/releases/v1.0.26-.json", R"({"files":[]})");
    EXPECT_EQ(Run(server_->Port(0), server_->Port(1), 0)["checks"][7]["path"],
              "/launcher/releases/v1.0.26-.json");
}

// An empty optional means the switch was not given, and a longer name that merely begins like it
// does not count. The switch without a path yields 2, distinct from the 1 of a failed run.
TEST(OriginSelfTestArguments, TheSwitchAloneOrAbsent) {
    OriginSelfTestOptions options;  // never reached: no run starts
    ManualClock clock;
    ThreadPool pool(1);
    TimerQueue timers(clock);
    EXPECT_EQ(OriginSelfTest::TryRun({"--play"}, options, clock, pool, timers), std::nullopt);
    EXPECT_EQ(OriginSelfTest::TryRun({"--origin-self-test-x", "a"}, options, clock, pool, timers),
              std::nullopt);
    EXPECT_EQ(OriginSelfTest::TryRun({"--play", "--origin-self-test"}, options, clock, pool, timers), 2);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
