// The window-less update run over the launcher's own services against releases served by nginx
// over HTTPS: what the client folder becomes, the exit code of each way a run ends, and the
// result document it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/Modes/HeadlessUpdateSelfTest.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "fixtures/InstantClock.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/TestPki.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Lays out the two files of a release. Callers vary the contents to decide which files differ
// between versions.
void WriteRelease(const fs::path& folder, const std::string& a, const std::string& b) {
    WriteText(folder / "a.bin", a);
    WriteText(folder / "data" / "b.txt", b);
}

// Two sites: a sound one serving v1 and v2 (v2 the served version) and one whose only release
// names a wrong hash for "a.bin".
class ServedReleases {
public:
    // The static local is built on the first call and then reused, so the certificates, releases
    // and nginx are set up once per test process. Tests may only read from it, since a change
    // would reach the tests that follow.
    static ServedReleases& Shared() {
        static ServedReleases releases;
        return releases;
    }

    const TestPki& Pki() const { return pki_; }
    // The site number is the index in the list of roots given to nginx: 0 is the sound site, 1 the
    // faulty one.
    std::string GameTree(std::size_t site) const {
        return "https://localhost:" + std::to_string(nginx_->Port(site)) + "/_game";
    }

private:
    // The certificates are created inside folder_, which works because folder_ is declared before
    // pki_. The releases are published before nginx starts over them.
    ServedReleases() : pki_(TestPki::Create(folder_ / "pki", {"localhost"})) {
        ReleasePublisher sound(folder_ / "sound" / "_game");
        WriteRelease(folder_ / "v1", "first a", "first b");
        ReleaseOptions first;
        first.Version = 1;
        first.BuildId = "b1";
        sound.Publish(folder_ / "v1", first);
        // Only a.bin changes from v1 to v2. The prefetch test counts on this when it expects
        // exactly one object.
        WriteRelease(folder_ / "v2", "second a", "first b");
        ReleaseOptions second;
        second.Version = 2;
        second.BuildId = "b2";
        // Published last into the same site, which leaves v2 as the version a run gets when it
        // names none.
        sound.Publish(folder_ / "v2", second);

        ReleasePublisher faulty(folder_ / "faulty" / "_game");
        // Copies version 1 and its build id, so the fault is the sole difference from the sound
        // release.
        ReleaseOptions wrong = first;
        wrong.Faults.WrongHash = {"a.bin"};
        faulty.Publish(folder_ / "v1", wrong);

        // Declared as the last member, so the server is destroyed before the certificates and the
        // folder it serves.
        nginx_ = std::make_unique<NginxServer>(folder_.Path(), pki_,
                                               std::vector<fs::path>{folder_ / "sound", folder_ / "faulty"});
    }

    TempDirectory folder_;
    TestPki pki_;
    std::unique_ptr<NginxServer> nginx_;
};

// One machine: its own known folders and data folder, and the launcher's services over the given
// update servers.
class SelfTestMachine {
public:
    // Takes the update servers that the profile will offer. root_ is built from home_ and is in
    // place before the constructor body creates the services.
    explicit SelfTestMachine(std::vector<std::string> servers) : root_(home_ / "home") {
        LauncherServices::Options options;
        // The server's certificate comes from the test's own authority, which the HTTPS client
        // would not otherwise know.
        options.Http.ExtraCaFile = ServedReleases::Shared().Pki().CaCertificate;
        options.DataRoot = home_ / "data";
        // Accepts whatever server it is asked about, so localhost addresses with changing ports
        // are not turned down.
        options.IsAllowedServer = [](const ServerProfile&, const std::string&) { return true; };
        // The services are given clock_, which is declared before them and therefore outlives
        // them.
        services_ = std::make_unique<LauncherServices>(clock_, std::move(options));
        profile_.Id = "selftest";
        profile_.Name = "Self-test";
        profile_.ProfilePath = (home_ / "profile").string();
        profile_.PatchServers = std::move(servers);
        profile_.IsDev = true;
    }

    fs::path Client() const { return home_ / "client"; }
    fs::path ResultPath() const { return home_ / "results" / "run" / "result.json"; }

    // Performs one update run on this machine and returns its exit code. Runs share the client
    // folder and the result path, so a later run builds on what an earlier one installed, and
    // Result() shows the latest document.
    int Run(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"--selftest-update", Client().string(), "--result",
                                              ResultPath().string()};
        // Extra switches go last. As the first "--result" wins, an extra one could not redirect
        // the document.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // A run sets up the process's log as the launcher's does; the tests after it keep their level.
        const LogLevel level = Logger::MinimumLevel();
        // The callback hands over this machine's profile and ignores the registry it is given.
        const auto exitCode = HeadlessUpdateSelfTest::TryRun(arguments, *services_,
                                                             [this](LauncherRegistry&) { return profile_; });
        Logger::SetMinimumLevel(level);
        EXPECT_TRUE(exitCode.has_value());
        // No exit code means the run was not recognised. That is already reported as a failure
        // above, and -1 stands in so the caller's comparison fails as well.
        return exitCode.value_or(-1);
    }

    Json Result() const { return Json::parse(ReadText(ResultPath())); }

private:
    TempDirectory home_;
    Platform::ScopedKnownFolderRoot root_;
    // Retry pauses pass at once.
    InstantClock clock_;
    std::unique_ptr<LauncherServices> services_;
    ServerProfile profile_;
};

// Lists the member names in document order. This needs the ordered JSON type, as the default
// nlohmann type would sort them by name.
std::vector<std::string> Keys(const Json& document) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) {
        keys.push_back(key);
    }
    return keys;
}

TEST(HeadlessUpdateSelfTest, ReadsItsSwitchesExactlyAndFallsBackOnMissingValues) {
    using Arguments = HeadlessUpdateSelfTest::Arguments;
    struct Case {
        std::vector<std::string> Line;
        // Empty where the command line does not ask for the self-test at all.
        std::optional<Arguments> Expected;
    };
    // The switch must match in case. A target version that is missing or not a number becomes 0,
    // the first of two "--result" switches counts, and without one the document goes to
    // selftest-result.json in the client folder.
    const std::vector<Case> cases = {
        {{"--play"}, std::nullopt},
        {{"--SELFTEST-UPDATE", "c"}, std::nullopt},
        {{"--selftest-update"}, Arguments{"", fs::path("") / "selftest-result.json", 0, false}},
        {{"--selftest-update", "c", "--target-version", "7", "--prefetch-next"},
         Arguments{"c", fs::path("c") / "selftest-result.json", 7, true}},
        {{"--selftest-update", "c", "--target-version", "seven", "--result", "r.json"},
         Arguments{"c", "r.json", 0, false}},
        {{"--result", "first.json", "--selftest-update", "c", "--result", "second.json", "--target-version"},
         Arguments{"c", "first.json", 0, false}},
    };
    for (const auto& test : cases) {
        const auto parsed = HeadlessUpdateSelfTest::Parse(test.Line);
        ASSERT_EQ(parsed.has_value(), test.Expected.has_value()) << test.Line.front();
        if (parsed) {
            EXPECT_EQ(parsed->ClientFolder, test.Expected->ClientFolder);
            EXPECT_EQ(parsed->ResultPath, test.Expected->ResultPath);
            EXPECT_EQ(parsed->TargetVersion, test.Expected->TargetVersion);
            EXPECT_EQ(parsed->PrefetchNext, test.Expected->PrefetchNext);
        }
    }
}

TEST(HeadlessUpdateSelfTest, RoundsSecondsToATenthHalfToEven) {
    // 0.25 lies halfway between 2 and 3 tenths and goes to the even 2, while 0.35 goes up to the
    // even 4. 1.04 is no tie and simply rounds down.
    for (const auto& [seconds, expected] :
         std::vector<std::pair<double, double>>{{0.25, 0.2}, {0.35, 0.4}, {1.04, 1.0}, {12.0, 12.0}}) {
        EXPECT_DOUBLE_EQ(HeadlessUpdateSelfTest::RoundToTenth(seconds), expected) << seconds;
    }
}

TEST(HeadlessUpdateSelfTest, InstallsTheServedReleaseAndThenUpdatesAnOlderOne) {
    SelfTestMachine machine({ServedReleases::Shared().GameTree(0)});

    // Names version 1 although the site serves 2, which gives the second run an older release to
    // update. It is asserted because the rest of the test builds on it.
    ASSERT_EQ(machine.Run({"--target-version", "1"}), 0) << machine.Result().dump(2);
    EXPECT_EQ(ReadText(machine.Client() / "a.bin"), "first a");
    EXPECT_EQ(machine.Result()["targetBuild"], "b1");

    // The word is not a version number, and the run ends at the served release, 2.
    EXPECT_EQ(machine.Run({"--target-version", "latest"}), 0);
    EXPECT_EQ(ReadText(machine.Client() / "a.bin"), "second a");
    EXPECT_EQ(ReadText(machine.Client() / "data" / "b.txt"), "first b");
    // The manifest left in the client folder records which release is installed there.
    const auto installed =
        P2PJsonContext::Deserialize<GameManifest>(ReadText(machine.Client() / "game.manifest"));
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->version, 2);
    EXPECT_EQ(installed->BuildId(), "b2");
    EXPECT_EQ(installed->totalFiles, 2);

    const Json result = machine.Result();
    // Compares names and order together. A good run has no "failure" member, so a stray one would
    // break the match.
    EXPECT_EQ(Keys(result),
              (std::vector<std::string>{"launcherVersion", "clientDir", "startedUtc", "verifyPath", "stage",
                                        "updateServers", "targetVersion", "targetBuild", "syncSeconds",
                                        "syncOk", "verifySeconds", "mismatches", "mismatchSample", "exitCode",
                                        "elapsedSeconds", "logTail"}));
    EXPECT_EQ(result["clientDir"], machine.Client().string());
    EXPECT_EQ(result["stage"], "done");
    EXPECT_EQ(result["updateServers"], Json::array({ServedReleases::Shared().GameTree(0)}));
    EXPECT_EQ(result["targetVersion"], 2);
    EXPECT_EQ(result["syncOk"], true);
    EXPECT_EQ(result["mismatches"], 0);
    EXPECT_EQ(result["mismatchSample"], Json::array());
    EXPECT_EQ(result["exitCode"], 0);
    EXPECT_TRUE(result["logTail"].is_array());
    // The start time varies, so just its length is checked: 28 characters, with seven fraction
    // digits and a closing Z.
    EXPECT_EQ(result["startedUtc"].get<std::string>().size(),
              std::string("2026-12-16T08:05:00.1234567Z").size());
}

TEST(HeadlessUpdateSelfTest, RepairsADamagedFolder) {
    SelfTestMachine machine({ServedReleases::Shared().GameTree(0)});
    ASSERT_EQ(machine.Run(), 0);
    // One file is altered and one removed, while the manifest still names version 2. The run must
    // therefore examine the files and not stop at an equal version number.
    WriteText(machine.Client() / "a.bin", "damaged");
    fs::remove(machine.Client() / "data" / "b.txt");

    EXPECT_EQ(machine.Run(), 0);
    EXPECT_EQ(ReadText(machine.Client() / "a.bin"), "second a");
    EXPECT_EQ(ReadText(machine.Client() / "data" / "b.txt"), "first b");
    EXPECT_EQ(machine.Result()["mismatches"], 0);
}

TEST(HeadlessUpdateSelfTest, EndsEachFailedRunWithItsCodeAndAFailureEntry) {
    ClosedLoopbackPort closed;
    struct Case {
        std::string Name;
        std::string Server;
        std::vector<std::string> Extra;
        int ExitCode;
        std::string Stage;
        std::string DetailPart;
    };
    // Code 4 goes with the stage "crash", where the origin or the wanted manifest cannot be had.
    // Code 2 goes with "sync", where the manifest is there but a file does not match its hash.
    const std::vector<Case> cases = {
        {"unreachable origin",
         "https://localhost:" + std::to_string(closed.Port()) + "/_game",
         {},
         4,
         "crash",
         ""},
        {"wrong hash", ServedReleases::Shared().GameTree(1), {}, 2, "sync", ""},
        {"missing release",
         ServedReleases::Shared().GameTree(0),
         {"--target-version", "9"},
         4,
         "crash",
         "Manifest v9 is not available"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        // A new machine for each case, so the manifest check below speaks of this run alone.
        SelfTestMachine machine({test.Server});
        EXPECT_EQ(machine.Run(test.Extra), test.ExitCode);
        const Json result = machine.Result();
        EXPECT_EQ(result["stage"], test.Stage);
        EXPECT_EQ(result["exitCode"], test.ExitCode);
        // Asserted before the lookup, because operator[] on a const JSON value requires the member
        // to exist.
        ASSERT_TRUE(result.contains("failure")) << result.dump(2);
        EXPECT_NE(result["failure"]["detail"].get<std::string>().find(test.DetailPart), std::string::npos)
            << result["failure"].dump(2);
        // A failed run must not leave a manifest, or the folder would look like an installed
        // release.
        EXPECT_FALSE(fs::exists(machine.Client() / "game.manifest"));
    }
}

TEST(HeadlessUpdateSelfTest, WithPrefetchTheUpdateUsesEveryPrefetchedObject) {
    SelfTestMachine machine({ServedReleases::Shared().GameTree(0)});
    // Installs the older release first, since prefetching starts from an installed one.
    ASSERT_EQ(machine.Run({"--target-version", "1"}), 0);

    ASSERT_EQ(machine.Run({"--prefetch-next"}), 0) << machine.Result().dump(2);
    EXPECT_EQ(ReadText(machine.Client() / "a.bin"), "second a");
    const Json result = machine.Result();
    // The prefetch members stand where their phase ran: the download figures before the sync, the
    // counts of objects left and used after it.
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"launcherVersion",
                                                      "clientDir",
                                                      "startedUtc",
                                                      "verifyPath",
                                                      "stage",
                                                      "updateServers",
                                                      "targetVersion",
                                                      "targetBuild",
                                                      "prefetchSeconds",
                                                      "prefetchItems",
                                                      "prefetchBytes",
                                                      "prefetchComplete",
                                                      "prefetchObjectsOnDisk",
                                                      "syncSeconds",
                                                      "syncOk",
                                                      "prefetchObjectsLeft",
                                                      "prefetchObjectsUsed",
                                                      "verifySeconds",
                                                      "mismatches",
                                                      "mismatchSample",
                                                      "exitCode",
                                                      "elapsedSeconds",
                                                      "logTail"}));
    EXPECT_EQ(result["prefetchItems"], 1);
    // Eight bytes, the plain size of the new a.bin; b.txt is the same in both releases and adds
    // nothing.
    EXPECT_EQ(result["prefetchBytes"], std::string("second a").size());
    EXPECT_EQ(result["prefetchComplete"], true);
    EXPECT_EQ(result["prefetchObjectsOnDisk"], 1);
    // One object was on disk before the sync and none remains after it, which agrees with the one
    // counted as used.
    EXPECT_EQ(result["prefetchObjectsLeft"], 0);
    EXPECT_EQ(result["prefetchObjectsUsed"], 1);

    // A new folder has no installed release to prefetch from: the run says nothing was used.
    SelfTestMachine fresh({ServedReleases::Shared().GameTree(0)});
    // The installation itself succeeds, as the stage and a.bin show, yet the run ends with its own
    // code because the prefetch gave it nothing to use.
    EXPECT_EQ(fresh.Run({"--prefetch-next"}), HeadlessUpdateSelfTest::PrefetchNotUsed);
    EXPECT_EQ(fresh.Result()["stage"], "done");
    EXPECT_EQ(fresh.Result()["prefetchItems"], 0);
    EXPECT_EQ(fresh.Result()["prefetchComplete"], false);
    EXPECT_EQ(ReadText(fresh.Client() / "a.bin"), "second a");
}

TEST(HeadlessUpdateSelfTest, AMissingClientFolderIsACrashWithItsReason) {
    // This machine is not run. It is kept for its scoped folder root, which stays in force while
    // the services below are built and used.
    SelfTestMachine machine({ServedReleases::Shared().GameTree(0)});
    TempDirectory results;
    // The switch comes last and so has no folder after it. The result path is given explicitly,
    // because the default one depends on the client folder. The temporary services live until the
    // full expression ends, so they outlast the call.
    const auto exitCode =
        HeadlessUpdateSelfTest::TryRun({"--result", (results / "r.json").string(), "--selftest-update"},
                                       *std::make_unique<LauncherServices>(IClock::System()));
    ASSERT_EQ(exitCode, 4);
    const Json result = Json::parse(ReadText(results / "r.json"));
    EXPECT_EQ(result["clientDir"], "");
    EXPECT_EQ(result["stage"], "crash");
    EXPECT_EQ(result["failure"]["detail"], "client directory is required");
    // Besides the detail text, a failure carries a chain with at least one entry.
    EXPECT_FALSE(result["failure"]["chain"].empty());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
