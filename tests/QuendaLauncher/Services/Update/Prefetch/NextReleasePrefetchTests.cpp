// The advance download of an announced release against releases served over HTTPS: the objects
// the update will need land in ".next" and the update then asks no source for any of them;
// damaged copies are fetched again; a running client slows it down; a full disk and bad
// announcements stop it before anything is fetched.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePrefetch.h"
#include "fixtures/FileTrees.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/RecordingDownloads.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Paths relative to a release's content folder, valid under the client folder as well.
constexpr const char* Models = "data/models.pck";
constexpr const char* Extra = "data/extra.pck";
constexpr std::int64_t Margin = NextReleasePrefetch::SpaceMargin;
// The exact text expected in ".next/next.json"; the tests compare it byte for byte.
const std::string StateText = R"({"version":2,"buildId":"b2"})";

// Release 1 is current and installed; release 2 is announced. It patches a regular file, adds
// one, changes two inner files of an archive to one new content, and adds an archive that
// comes whole.
class PrefetchTest : public ::testing::Test {
protected:
    // Builds everything in dependency order: the two content trees, the published releases, the
    // server over them, the engine pointed at that server, and last the installed client. Without
    // nginx it stops at once and the test body does not run, so the pointers below stay null.
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        // Inner files by (path, size, noise seed) of release 1; release 2 gives two of them one
        // new content.
        PckFixtures::FixtureArchive models1;
        for (const auto& [path, size, seed] :
             std::vector<std::tuple<std::string, std::size_t, std::uint32_t>>{
                 {"models\\hero.mdl", 9'000, 1}, {"tex\\a.dds", 4'000, 2}, {"tex\\b.dds", 3'000, 3}}) {
            models1.Entries.push_back({path, PckFixtures::Noise(size, seed)});
        }
        PckFixtures::FixtureArchive models2 = models1;
        // Entries 1 and 2 are the two textures. Both get the same 4,000 bytes, so they share one
        // content hash and one payload covers both.
        for (std::size_t changed : {1, 2}) {
            models2.Entries[changed].Content = PckFixtures::Noise(4'000, 12);
        }
        PckFixtures::FixtureArchive extra;
        extra.Entries = {{"fx\\spark.fx", PckFixtures::Noise(6'000, 30)}};

        fs::create_directories(Content(1) / "data");
        PckFixtures::WriteFile(Content(1) / "bin/client.dat", PckFixtures::Noise(1'500, 50));
        PckFixtures::WriteArchive(Content(1) / Models, models1);
        WriteText(Content(1) / "data/readme.txt", "release one, with enough words to make a patch worth it");
        // Release 2 starts as a copy, so bin/client.dat stays identical and needs no download.
        // Only what is written after this line differs between the releases.
        fs::copy(Content(1), Content(2), fs::copy_options::recursive);
        PckFixtures::WriteArchive(Content(2) / Models, models2);
        PckFixtures::WriteArchive(Content(2) / Extra, extra);
        WriteText(Content(2) / "data/readme.txt", "release two, with enough words to make a patch worth it");
        WriteText(Content(2) / "data/new.bin", "new in release two");

        // The publisher writes below site/_game while nginx serves site, which is why object URLs
        // contain "/_game/".
        publisher_ = std::make_unique<ReleasePublisher>(folder_ / "site/_game");
        ReleaseOptions options;
        options.Version = 1;
        options.BuildId = "b1";
        // Release 1 has to be published first, because release 2 asks for patches from version 1.
        release1_ = publisher_->Publish(Content(1), options).Manifest;
        PublishedRelease release2 = publisher_->Publish(Content(2), NextOptions(true));
        release2_ = release2.Manifest;
        release2Archives_ = release2.FullArchives;
        nginx_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{folder_ / "site"});

        const std::string origin = "https://localhost:" + std::to_string(nginx_->Port(0));
        // Wraps the real download service and notes each call, so a request shows up even if it
        // never reaches nginx.
        downloads_ = std::make_shared<RecordingDownloads>(std::shared_ptr(net_.Service()));
        // The last argument reports free disk space from `freeSpace_`, so a test can change it
        // between runs.
        engine_ = MakeTestEngine(net_, origin, {Client(), folder_ / "verify"}, true, "unknown", downloads_,
                                 [this](const fs::path&) { return freeSpace_.load(); });
        engine_->InitializeUpdateSources({origin + "/_game"});

        // The installed client is release 1's content plus the manifest that names the release.
        fs::copy(Content(1), Client(), fs::copy_options::recursive);
        WriteText(Client() / "game.manifest", R"({"version":1,"buildId":"b1"})");
    }

    // Both publications of release 2 use these options and differ only in whether it is announced
    // or made current, so the build stays the same.
    static ReleaseOptions NextOptions(bool announceOnly) {
        ReleaseOptions options;
        options.Version = 2;
        options.BuildId = "b2";
        options.PatchFrom = {1};
        options.AnnounceOnly = announceOnly;
        return options;
    }

    fs::path Content(int release) const { return folder_ / ("content" + std::to_string(release)); }
    fs::path Client() const { return folder_ / "client"; }
    fs::path Next() const { return Client() / ".next"; }

    // The object paths asked of the sources from the call with the given index on.
    std::multiset<std::string> ObjectsAskedSince(std::size_t first) const {
        // A multiset, so an object asked for twice is seen twice.
        std::multiset<std::string> paths;
        const auto calls = downloads_->Calls();
        for (std::size_t i = first; i < calls.size(); ++i) {
            // Manifests and version files lie outside "/_game/ridazar/" and are passed over. A
            // call containing "/_game/ridazar/file/aa/x" is kept as "ridazar/file/aa/x", the form
            // that paths below ".next" have.
            if (const auto at = calls[i].find("/_game/ridazar/"); at != std::string::npos) {
                paths.insert(calls[i].substr(at + std::string_view("/_game/").size()));
            }
        }
        return paths;
    }

    // The object paths nginx served from the request with the given index on.
    std::multiset<std::string> ObjectsServedSince(std::size_t first) const {
        std::multiset<std::string> paths;
        const auto served = nginx_->ServedRequests();
        for (std::size_t i = first; i < served.size(); ++i) {
            if (served[i].starts_with("/_game/ridazar/")) {
                // A served entry is the path, a space and further text. In "/_game/ridazar/a ..."
                // the space is at 16; less the 7 characters of "/_game/" that leaves 9, which is
                // "ridazar/a".
                paths.insert(served[i].substr(std::string_view("/_game/").size(),
                                              served[i].find(' ') - std::string_view("/_game/").size()));
            }
        }
        return paths;
    }

    // Runs the prefetch of release 2 to its end and returns the final progress. A run that did not
    // take place is recorded as a failure and gives an empty result, since a fatal check cannot be
    // used in a function that returns a value.
    GamePrefetchProgress Prefetch(const std::function<bool()>& paused = {},
                                  std::vector<GamePrefetchProgress>* reports = nullptr) {
        std::mutex mutex;
        ProgressCallback<GamePrefetchProgress> sink([&](const GamePrefetchProgress& report) {
            // Reports may arrive from several threads, so the vector is filled under a lock.
            std::lock_guard lock(mutex);
            if (reports != nullptr) {
                reports->push_back(report);
            }
        });
        const auto result = engine_->PrefetchNextRelease({2, "b2"}, paused, &sink, {});
        if (!result) {
            ADD_FAILURE() << "the prefetch did not run";
            return {};
        }
        return *result;
    }

    // Release 2 becomes current and the client is brought to it.
    void UpdateToReleaseTwo() {
        // Release 2 has to be current on the server before the client is brought to it.
        publisher_->Publish(Content(2), NextOptions(false));
        // A failed ASSERT leaves only this helper; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, nullptr, {}));
        // The client's own manifest and the prefetch state have no counterpart in the content
        // tree. The models archive is left out here and compared by its contents below, so its
        // bytes may differ from the published file. The extra archive arrives whole and must match
        // byte for byte.
        EXPECT_EQ(ReadTree(Client(), {"game.manifest", Models, ".next/next.json"}),
                  ReadTree(Content(2), {Models}));
        EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(2) / Models));
    }

    // Declared first and so destroyed last, after the server and the engine that work inside it.
    TempDirectory folder_;
    std::unique_ptr<ReleasePublisher> publisher_;
    ChunkManifest release1_;
    ChunkManifest release2_;
    FullArchiveIndex release2Archives_;
    std::unique_ptr<NginxServer> nginx_;
    DownloadTestBed net_;
    std::shared_ptr<RecordingDownloads> downloads_;
    std::unique_ptr<GameUpdateService> engine_;
    // Minus one stands for unknown free space, with which the prefetch goes ahead.
    std::atomic<std::int64_t> freeSpace_{-1};
};

TEST_F(PrefetchTest, TheUpdateTakesEveryObjectFromThePrefetchAndAsksNoSource) {
    ASSERT_EQ(engine_->GetNextRelease({}), (NextGameRelease{2, "b2"}));
    std::vector<GamePrefetchProgress> reports;
    const GamePrefetchProgress result = Prefetch({}, &reports);

    // A patch for the readme, the new file, one payload for two inner files, the new archive whole.
    EXPECT_EQ(result.TotalItems, 4);
    EXPECT_EQ(result.DoneItems, 4);
    EXPECT_TRUE(result.Complete);
    EXPECT_EQ(result.DoneBytes, result.TotalBytes);
    ASSERT_FALSE(reports.empty());
    // The first report comes before any item is finished, and the bytes done may stay level
    // between reports but not fall.
    EXPECT_EQ(reports.front().DoneItems, 0);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].DoneBytes, reports[i - 1].DoneBytes);
    }
    EXPECT_EQ(reports.back(), result);
    EXPECT_EQ(ReadText(Next() / "next.json"), StateText);
    const std::multiset<std::string> fetched = ObjectsAskedSince(0);
    // Shows that the readme came as a patch and not as a whole file, which the count of four alone
    // would not tell.
    EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const std::string& path) {
        return path.starts_with("ridazar/patch/");
    })) << fmt::format("{}", fmt::join(fetched, ", "));

    // A second run finds everything in place and fetches nothing.
    const std::size_t before = downloads_->Calls().size();
    EXPECT_TRUE(Prefetch().Complete);
    EXPECT_TRUE(ObjectsAskedSince(before).empty());

    // Both positions are taken just before the update, so the prefetch's own requests are not
    // counted against it.
    const std::size_t sync = downloads_->Calls().size();
    const std::size_t served = nginx_->ServedRequests().size();
    UpdateToReleaseTwo();
    // Checked on both sides: what nginx served, and what was asked of the download service.
    EXPECT_TRUE(ObjectsServedSince(served).empty());
    EXPECT_TRUE(ObjectsAskedSince(sync).empty())
        << fmt::format("{}", fmt::join(ObjectsAskedSince(sync), ", "));
    // The update uses up the prefetched objects; only the state file is left in ".next".
    EXPECT_EQ(ReadTree(Next()), (Tree{{"next.json", StateText}}));
}

TEST_F(PrefetchTest, ADamagedPrefetchedObjectIsFetchedAgainAndNeverInstalled) {
    // `pick` must match exactly one file below ".next", and `damage` changes that file in place.
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> pick;  // by object path
        std::function<void(const fs::path& file)> damage;
    };
    // Keeps the length, so a size check alone would not notice. XOR with a value other than zero
    // always changes the byte; 0x00, for instance, becomes 0x5A.
    const auto flipByte = [](const fs::path& file) {
        std::string bytes = ReadText(file);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
        WriteText(file, bytes);
    };
    const auto truncate = [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); };
    const auto isPatch = [](const std::string& path) { return path.starts_with("ridazar/patch/"); };
    const auto isFile = [](const std::string& path) { return path.starts_with("ridazar/file/"); };
    const auto isArchive = [](const std::string& path) { return path.ends_with("extra.pck"); };
    const auto isPayload = [](const std::string& path) { return path.starts_with("ridazar/models.pck/"); };
    const std::vector<Case> cases = {
        {"patch with a changed byte", isPatch, flipByte},
        {"regular object with a changed byte", isFile, flipByte},
        {"payload cut short", isPayload, truncate},
        {"whole archive with a changed byte", isArchive, flipByte},
        {"whole archive cut short", isArchive, truncate},
    };
    // Taken before the first round, because each round updates the client to release 2.
    const fs::path pristine = folder_ / "pristine";
    fs::copy(Client(), pristine, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes ".next", which lies inside the client folder, so each round starts with
        // nothing prefetched.
        fs::remove_all(Client());
        fs::copy(pristine, Client(), fs::copy_options::recursive);
        // The previous round made release 2 current, so it is published as an announcement again.
        publisher_->Publish(Content(2), NextOptions(true));
        ASSERT_TRUE(Prefetch().Complete);

        std::vector<std::string> damaged;
        for (const auto& entry : fs::recursive_directory_iterator(Next())) {
            const std::string path = entry.path().lexically_relative(Next()).generic_string();
            if (entry.is_regular_file() && c.pick(path)) {
                c.damage(entry.path());
                damaged.push_back(path);
            }
        }
        // The plan has one patch, one regular object, one payload and one whole archive, so each
        // `pick` finds a single file. Any other number would make the expectation below
        // meaningless.
        ASSERT_EQ(damaged.size(), 1u);

        const std::size_t served = nginx_->ServedRequests().size();
        UpdateToReleaseTwo();
        // Just the damaged object is fetched, and once; the other three are taken from ".next".
        // The comparisons inside the update show that the damaged bytes did not reach the client.
        EXPECT_EQ(ObjectsServedSince(served), std::multiset<std::string>{damaged[0]});
    }
}

TEST_F(PrefetchTest, WhileAClientRunsSmallObjectsArePacedAndWholeObjectsWait) {
    // The client stops after the prefetch waited twice for it before the whole archive.
    std::atomic<bool> clientRuns{true};
    std::atomic<int> longWaits{0};
    // Called by the test clock when something waits on it. Only 30-second waits are counted,
    // because the increment comes last in the condition; the second one lets the client "exit".
    // Without that, the whole archive would go on waiting.
    net_.Clock.OnWait = [&] {
        const auto seen = net_.Clock.Waits();
        if (!seen.empty() && seen.back() == std::chrono::seconds(30) && ++longWaits == 2) {
            clientRuns = false;
        }
    };
    EXPECT_TRUE(Prefetch([&] { return clientRuns.load(); }).Complete);

    // One pause of size / 2 MiB per second after each small object, then two 30 s waits.
    std::multiset<std::chrono::milliseconds> expected{std::chrono::seconds(30), std::chrono::seconds(30)};
    // The expected pauses come from the same plan that the prefetch works from, so the archive
    // index is rebuilt as the map the planner takes.
    FullArchiveMap archives;
    for (const PckFullArchive& archive : Json::Items(release2Archives_.archives)) {
        archives.emplace(std::string(Json::Text(archive.path)), archive);
    }
    // Planning again after the run gives the same items, since the prefetch writes below ".next"
    // and leaves the installed files alone.
    for (const PrefetchItem& item : PlanPrefetch(release1_, release2_, Client(), [&] { return archives; })) {
        // The whole archive adds no pause of its own; the two 30-second waits stand for it.
        if (!item.WholeObject) {
            // The cast drops the fraction: 4,000 bytes at 2,097,152 per second are 1.9 ms and
            // count as 1 ms. Very small objects give 0 ms, which is still expected as a recorded
            // wait.
            expected.insert(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(static_cast<double>(item.Size) / 2097152.0)));
        }
    }
    const auto waits = net_.Clock.Waits();
    // Compared as multisets because the order of the waits does not matter.
    EXPECT_EQ(std::multiset<std::chrono::milliseconds>(waits.begin(), waits.end()), expected);
}

TEST_F(PrefetchTest, TooLittleFreeSpaceFetchesNothing) {
    // Zero is a known amount and stops the run, unlike -1.
    freeSpace_ = 0;
    const GamePrefetchProgress skipped = Prefetch();
    EXPECT_FALSE(skipped.Complete);
    EXPECT_EQ(skipped.DoneItems, 0);
    EXPECT_TRUE(ObjectsAskedSince(0).empty());
    // Nothing was fetched, so the total reported by the skipped run is the full amount still
    // needed.
    const std::int64_t pending = skipped.TotalBytes;

    struct Case {
        std::int64_t free;
        bool runs;
    };
    // Tests the exact limit: the pending bytes plus the margin are enough, one byte less is not,
    // and unknown space does not hold the run back.
    for (const Case& c : {Case{pending + Margin - 1, false}, Case{-1, true}, Case{pending + Margin, true}}) {
        SCOPED_TRACE(c.free);
        // Without this the run with unknown space would leave everything in place, and the last
        // case would have nothing to fetch.
        fs::remove_all(Next());
        freeSpace_ = c.free;
        const std::size_t before = downloads_->Calls().size();
        EXPECT_EQ(Prefetch().Complete, c.runs);
        EXPECT_EQ(ObjectsAskedSince(before).empty(), !c.runs);
    }
}

TEST_F(PrefetchTest, PruningKeepsPlannedObjectsTheStateFileAndPartialWholeObjects) {
    freeSpace_ = 0;  // prune and record, then stop before fetching
    ASSERT_GT(Prefetch().TotalItems, 0);
    std::string archiveObject;
    // Looks up the object path of the extra archive, the one planned as a whole object. The
    // partial file has to carry exactly that name to count as planned.
    for (const PckFullArchive& archive : Json::Items(release2Archives_.archives)) {
        if (Json::Text(archive.path) == Extra) {
            archiveObject = std::string(Json::Text(archive.pckPath));
        }
    }
    ASSERT_FALSE(archiveObject.empty());
    // A ".part" of a planned whole object is kept. Temporary files go even when they belong to
    // that same object, as the last of these four shows.
    WriteText(Next() / (archiveObject + ".part"), "half");
    WriteText(Next() / "ridazar/file/aa/stale", "no longer planned");
    WriteText(Next() / "ridazar/file/aa/stale.0123456789abcdef0123456789abcdef.tmp", "interrupted");
    WriteText(Next() / (archiveObject + ".0123456789abcdef0123456789abcdef.tmp"), "interrupted");

    // Free space is still zero, so the tree afterwards shows the effect of pruning alone.
    Prefetch();

    EXPECT_EQ(ReadTree(Next()), (Tree{{"next.json", StateText}, {archiveObject + ".part", "half"}}));
}

TEST_F(PrefetchTest, NoRunForAnInstallationAtOrPastTheAnnouncedRelease) {
    WriteText(Next() / "ridazar/file/aa/old", "from an earlier announcement");
    // Only the manifest is changed; the files are still those of release 1. The installed release
    // is read from the manifest, not worked out from the content.
    WriteText(Client() / "game.manifest", R"({"version":2,"buildId":"b2"})");
    publisher_->Publish(Content(2), NextOptions(false));
    EXPECT_EQ(engine_->PrefetchNextRelease({2, "b2"}, {}, nullptr, {}), std::nullopt);
    // The folder goes entirely, including objects left by an earlier announcement.
    EXPECT_FALSE(fs::exists(Next()));
    EXPECT_TRUE(ObjectsAskedSince(0).empty());
}

TEST_F(PrefetchTest, TheAdvanceDownloadIsClearedOnlyWhenNoReleaseIsInstalled) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool kept;
    };
    // Where the server keeps release 1's manifest, which is needed to compare the installed
    // release with the next one.
    const fs::path installedManifest = publisher_->GameTree() / ReleasePublisher::ManifestPath(1, "b1");
    const std::vector<Case> cases = {
        // The installed release is known but its manifest cannot be had for now: what was
        // fetched ahead still serves the update when it comes.
        {"installed manifest unavailable",
         [&] {
             // Each `fs::path(...)` makes a copy before the suffix is added, so
             // `installedManifest` itself stays unchanged. The compressed and the plain form both
             // have to go, or the other could still be served.
             fs::rename(fs::path(installedManifest) += ".gz", fs::path(installedManifest) += ".gz.away");
             fs::remove(installedManifest);
         },
         true},
        {"no installed release", [&] { fs::remove(Client() / "game.manifest"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the verify folder, so that nothing kept there from before can stand in for the
        // manifest.
        fs::remove_all(folder_ / "verify");
        WriteText(Next() / "ridazar/file/aa/ahead", "fetched ahead");
        c.arrange();

        // Both cases give no result; they differ only in whether the object fetched ahead
        // survives.
        EXPECT_EQ(engine_->PrefetchNextRelease({2, "b2"}, {}, nullptr, {}), std::nullopt);
        EXPECT_EQ(fs::exists(Next() / "ridazar/file/aa/ahead"), c.kept);
        EXPECT_TRUE(ObjectsAskedSince(0).empty());
    }
}

TEST_F(PrefetchTest, BadAnnouncementsAndManifestsAreRefusedAndNothingIsFetched) {
    struct Announcement {
        std::string text;
        std::optional<NextGameRelease> expected;
    };
    // The form is a version, a plus sign and a build id. Blanks around either part are dropped,
    // but one inside the id is refused. The version must be positive and in range; the id may have
    // 64 characters but not 65, and no slash, "..", or non-ASCII letter, as it becomes part of a
    // manifest path. The last row would be valid once trimmed and is refused for its length of
    // over 1 MiB.
    const std::vector<Announcement> announcements = {
        {"126+b7", NextGameRelease{126, "b7"}},
        {" 126 + b7.x-Y_z \r\n", NextGameRelease{126, "b7.x-Y_z"}},
        {"126+" + std::string(64, 'a'), NextGameRelease{126, std::string(64, 'a')}},
        {"126", std::nullopt},
        {"+b7", std::nullopt},
        {"0+b7", std::nullopt},
        {"-3+b7", std::nullopt},
        {"x+b7", std::nullopt},
        {"99999999999+b7", std::nullopt},
        {"126+", std::nullopt},
        {"126+b 7", std::nullopt},
        {"126+" + std::string(65, 'a'), std::nullopt},
        {"126+..", std::nullopt},
        {"126+../b7", std::nullopt},
        {"126+b7/x", std::nullopt},
        {"126+b\xC3\xA9", std::nullopt},
        {"126+b7" + std::string(1 << 20, ' '), std::nullopt},
    };
    const fs::path file = publisher_->GameTree() / "version-next.txt";
    for (const Announcement& a : announcements) {
        // Cut to 80 characters, so the row with a megabyte of blanks does not flood the output.
        SCOPED_TRACE(a.text.substr(0, 80));
        WriteText(file, a.text);
        EXPECT_EQ(engine_->GetNextRelease({}), a.expected);
    }
    // A missing announcement file gives the same answer as an unusable one: no next release.
    fs::remove(file);
    EXPECT_EQ(engine_->GetNextRelease({}), std::nullopt);

    struct Manifest {
        const char* name;
        std::string text;
    };
    // The third is a well-formed manifest, but of release 1, so it must be refused for not
    // matching the announced version and build. The others fail as documents.
    const std::vector<Manifest> manifests = {
        {"an error page", "<html><body>502</body></html>"},
        {"a list", "[1,2,3]"},
        {"another release", ReadText(publisher_->GameTree() / ReleasePublisher::ManifestPath(1, "b1"))},
        {"an empty document", ""},
    };
    const fs::path manifest = publisher_->GameTree() / ReleasePublisher::ManifestPath(2, "b2");
    for (const Manifest& m : manifests) {
        SCOPED_TRACE(m.name);
        // The intact compressed copy must go, or it could be served in place of the text written
        // below. From the second round on it is already gone, and removing a missing file is no
        // error.
        fs::remove(fs::path(manifest) += ".gz");
        WriteText(manifest, m.text);
        fs::remove_all(folder_ / "verify");
        EXPECT_EQ(engine_->PrefetchNextRelease({2, "b2"}, {}, nullptr, {}), std::nullopt);
        // The refusal has to come before the ".next" folder is created.
        EXPECT_FALSE(fs::exists(Next()));
    }
    // Counted from the first call, so this covers all the announcements and manifests above.
    EXPECT_TRUE(ObjectsAskedSince(0).empty());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
