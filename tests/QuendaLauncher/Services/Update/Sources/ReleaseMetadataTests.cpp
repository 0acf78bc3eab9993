// Release metadata of the update engine against published releases served by the real nginx over
// HTTPS, and against the fault server where a transfer must break, stall or answer 404.

#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <regex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ChannelSettings = FakeSettingsService;

// Window bits 15 + 16 ask zlib for a gzip wrapper instead of its own header, so the result can be
// served as a `.json.gz` file. The text goes through one `deflate` call with `Z_FINISH`, which
// ends with `Z_STREAM_END` only if the output buffer holds the whole result.
std::string Gzip(std::string_view text) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Must come after `deflateInit2`, because the bound depends on the settings and wrapper held
    // in the stream. The 64 extra bytes are slack on top of it, and `total_out` trims the buffer
    // afterwards.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Sets the version and build id and leaves the other fields at their defaults. That is enough for
// tests which only check which manifest arrived.
std::string ManifestText(std::int32_t version, const std::string& build) {
    ChunkManifest manifest;
    manifest.version = version;
    manifest.buildId = build;
    return P2PJsonContext::Serialize(manifest);
}

// Looks for an exact duration among the waits the clock recorded, so a retry pause of 5 s is found
// as 5000 ms and a pause of 5001 ms would not count.
bool Contains(const std::vector<std::chrono::milliseconds>& waits, std::chrono::milliseconds wait) {
    return std::find(waits.begin(), waits.end(), wait) != waits.end();
}

// The engine with its metadata caches in a folder of the test, over the bed's download service
// (whose clock records waits instead of sleeping).
class EngineBed {
public:
    // Without `downloads` the engine takes the bed's own service. The origin is passed apart from
    // the source list, so a test can give it a name that never resolves and still serve the files
    // from `sources`. The mirror always uses the reserved `.invalid` domain, so no real host can
    // answer in place of the test server.
    EngineBed(DownloadTestBed& bed, const fs::path& folder, const std::string& origin,
              std::vector<std::string> sources, std::shared_ptr<IDownloadService> downloads = nullptr)
        : settings(std::make_shared<ChannelSettings>()) {
        GameUpdateServiceOptions options;
        options.PrimaryOrigin = origin;
        options.MirrorOrigin = "https://mirror.invalid";
        options.GameDirectory = folder / "game";
        options.VerifyDirectory = folder / "verify";
        service = std::make_unique<GameUpdateService>(downloads ? downloads : std::shared_ptr(bed.Service()),
                                                      std::make_shared<HashService>(), nullptr,
                                                      Quenda::Data::Pck::PckContentKeyProvider{}, settings,
                                                      bed.Clock, TestPayloadFetchPool(), std::move(options));
        // The sources are set after construction and before a test gets the engine, so the first
        // lookup already has the test's list.
        service->InitializeUpdateSources(std::move(sources));
    }

    ReleaseMetadata& Metadata() { return service->Metadata(); }

    // The same settings object the engine was given. A test that changes it here changes what the
    // engine reads, even after construction.
    std::shared_ptr<ChannelSettings> settings;
    std::unique_ptr<GameUpdateService> service;
};

// Files travel from `content`, through the publisher into `site/_game`, over nginx to an engine
// that keeps its caches in `engine/verify`. A test changes what is served either by publishing
// again or by editing files under `Game()` directly.
class PublishedReleaseTest : public ::testing::Test {
protected:
    // Where nginx is missing, the skip returns before `server_` is created and gtest leaves out
    // the test body, so `Origin()` is not reached with a null server.
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        WriteText(Content() / "bin/game.cfg", "quality=high\n");
        // One small archive of 20,000 noise bytes gives a release exactly one entry in its full
        // archive index, which the index tests count on.
        PckFixtures::FixtureArchive archive;
        archive.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 3)}};
        fs::create_directories(Content() / "data");
        PckFixtures::WriteArchive(Content() / "data/models.pck", archive);
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{Site()});
        downloads_ = bed_.Service();
    }

    fs::path Content() const { return folder_ / "content"; }
    fs::path Site() const { return folder_ / "site"; }
    fs::path Game() const { return Site() / "_game"; }
    fs::path Verify() const { return folder_ / "engine" / "verify"; }
    std::string Origin() const { return "https://localhost:" + std::to_string(server_->Port(0)); }

    // Publishes whatever `Content()` holds at the time of the call, so a test edits the content
    // between two calls to get releases that differ. The newest call also decides what the
    // `current` documents describe.
    PublishedRelease Publish(std::int32_t version, const std::string& build, ReleaseFaults faults = {},
                             bool installSnapshot = false) {
        ReleaseOptions options;
        options.Version = version;
        options.BuildId = build;
        options.InstallSnapshot = installSnapshot;
        options.Faults = std::move(faults);
        return ReleasePublisher(Game()).Publish(Content(), options);
    }

    // Engines made in one test share the folder on disk but not their memory. A second engine
    // therefore starts from the cached files alone, which is how tests tell the disk cache from
    // what an engine remembers.
    std::unique_ptr<EngineBed> Engine() {
        return std::make_unique<EngineBed>(bed_, folder_ / "engine", Origin(),
                                           std::vector<std::string>{Origin() + "/_game"}, downloads_);
    }

    // Declared first and so destroyed last: the download service, nginx and the bed are gone
    // before the folder they work in is removed.
    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    std::shared_ptr<IDownloadService> downloads_;
};

TEST_F(PublishedReleaseTest, EveryMetadataDocumentOfPublishedReleasesLoads) {
    const PublishedRelease one = Publish(1, "b1");
    // Changes a file between the two releases, so their manifests differ in content and not just
    // in version, and a mix-up of the two would show in the comparisons below.
    WriteText(Content() / "bin/game.cfg", "quality=low\n");
    const PublishedRelease two = Publish(2, "b2", {}, true);
    auto engine = Engine();
    GameUpdateService& service = *engine->service;

    EXPECT_EQ(service.GetServerVersion({}), 2);
    const auto versions = engine->Metadata().GetVersionsInfo({});
    ASSERT_TRUE(versions);
    // Release 1 must stay listed after release 2 is published, since `GetManifest(1, …)` below
    // finds its build id through this list.
    EXPECT_EQ(versions->FindBuildId(1), "b1");

    std::vector<DualProgress> reports;
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) { reports.push_back(report); });
    EXPECT_EQ(service.GetCurrentManifest({}, &sink), two.Manifest);
    EXPECT_TRUE(fs::exists(Verify() / "release_current.json"));
    // The compressed download goes to a `.part` file beside the target, and it has to be gone once
    // the unpacked manifest is in place.
    EXPECT_FALSE(fs::exists(Verify() / "release_current.json.gz.part"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().Message, "Connecting to update mirror 1/1 (localhost)");
    EXPECT_EQ(reports.back().Message, "Reading file list (localhost)");
    // Loading the file list covers only the start of the whole update, so its last report stands
    // at 8 percent overall and not at 100.
    EXPECT_EQ(reports.back().OverallPercent, 8);

    EXPECT_EQ(service.GetManifest(1, {}), one.Manifest);
    EXPECT_TRUE(fs::exists(Verify() / "release_v1.json"));
    // Version 3 was never published. An unlisted version gives no manifest and leaves its reason
    // in `LastError`, without an exception.
    EXPECT_EQ(engine->Metadata().GetManifest(3, {}), std::nullopt);
    EXPECT_EQ(service.LastError(), "Game version 3 is not listed in versions.json.");

    // Blanks and the line break around the build id are trimmed before it is used, so the cached
    // file is named `release_v2_b2.json`.
    EXPECT_EQ(engine->Metadata().GetManifestByBuild(2, "  b2 \n", {}), two.Manifest);
    EXPECT_TRUE(fs::exists(Verify() / "release_v2_b2.json"));

    const auto archives = engine->Metadata().LoadFullArchiveIndex(two.Manifest, {});
    ASSERT_TRUE(archives);
    ASSERT_EQ(archives->size(), 1u);
    // The lookup differs from the published path in case and must still find it, because the map
    // compares archive paths without regard to case.
    EXPECT_EQ(archives->count("DATA/Models.pck"), 1u);
    EXPECT_EQ(archives->begin()->second, two.FullArchives.archives->front());

    ASSERT_TRUE(two.Snapshot);
    EXPECT_EQ(engine->Metadata().GetInstallSnapshot({}), two.Snapshot);
    EXPECT_TRUE(fs::exists(Verify() / "install_current.json"));

    // The installed release's manifest, then found again offline among the cached copies.
    WriteText(folder_ / "engine/game/game.manifest", R"({"version":1,"buildId":"b1"})");
    // The installed version comes from `game.manifest` in the game folder. It says 1 although the
    // server's current release is 2, so the next call must return release 1's manifest and not the
    // current one.
    EXPECT_EQ(engine->Metadata().ReadLocalGameVersion(), 1);
    EXPECT_EQ(engine->Metadata().LoadInstalledManifest({}), one.Manifest);
    GameManifest installed;
    installed.version = 1;
    // Upper case on purpose: build ids are compared without regard to case, so `B1` finds the
    // cached copy of `b1`.
    installed.buildId = "B1";
    EXPECT_EQ(engine->Metadata().TryLoadQuickCheckManifest(installed), one.Manifest);
    installed.version = 2;
    installed.buildId = "";  // no build id: any cached copy of the version
    EXPECT_EQ(engine->Metadata().TryLoadQuickCheckManifest(installed), two.Manifest);
    // No copy of version 5 was ever cached, so even a lookup without a build id finds nothing.
    installed.version = 5;
    EXPECT_EQ(engine->Metadata().TryLoadQuickCheckManifest(installed), std::nullopt);
}

// Each round caches a good release, publishes a broken one over it and asks for the current
// manifest again. The result must be the good copy, marked as cached and with the reason for the
// fallback, while the file on disk stays as it was.
TEST_F(PublishedReleaseTest, BrokenManifestsFailWithTheirTextAndKeepTheCachedCopy) {
    struct Case {
        const char* name;
        ManifestFault fault;
        bool retried;  // damaged transfers are fetched again; refused documents are not
    };
    const Case cases[] = {
        {"html page", ManifestFault::Html, false},
        {"truncated gzip", ManifestFault::TruncatedGzip, true},
    };
    // Each round uses up two numbers, one good and one broken: 1 and 2 for the HTML page, then 3
    // and 4 for the truncated gzip. Versions thus keep rising, and the good release of the second
    // round replaces the broken one of the first.
    std::int32_t version = 1;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const PublishedRelease good = Publish(version, "good" + std::to_string(version));
        auto engine = Engine();
        ASSERT_EQ(engine->Metadata().GetCurrentManifest({}), good.Manifest);
        const std::string cached = ReadText(Verify() / "release_current.json");

        ReleaseFaults faults;
        faults.Manifest = entry.fault;
        Publish(version + 1, "bad" + std::to_string(version), faults);
        // The clock is shared by both rounds and keeps all its waits, so the count is taken here
        // and only later waits are examined. Otherwise pauses from earlier work could pass for
        // retries of this fetch.
        const std::size_t waitsBefore = bed_.Clock.Waits().size();
        const CurrentManifestResult result = engine->Metadata().FetchCurrentManifest({});

        EXPECT_EQ(result.Manifest, good.Manifest);
        EXPECT_TRUE(result.FromCachedCopy);
        ASSERT_TRUE(result.FallbackReason);
        EXPECT_TRUE(result.FallbackReason->starts_with("Failed to fetch current manifest: "))
            << *result.FallbackReason;
        EXPECT_EQ(ReadText(Verify() / "release_current.json"), cached);
        EXPECT_FALSE(fs::exists(Verify() / "release_current.json.gz.part"));
        const auto waits = bed_.Clock.Waits();
        const std::vector<std::chrono::milliseconds> newWaits(waits.begin() + static_cast<long>(waitsBefore),
                                                              waits.end());
        // True only when the waits of 5, 10 and 15 seconds were all recorded, which is the full
        // run of retries. The clock records them without sleeping, so the truncated case costs no
        // real time.
        EXPECT_EQ(Contains(newWaits, 5s) && Contains(newWaits, 10s) && Contains(newWaits, 15s),
                  entry.retried);

        // The versioned manifest of the broken release is refused too, and never cached.
        EXPECT_EQ(engine->Metadata().GetManifest(version + 1, {}), std::nullopt);
        EXPECT_FALSE(fs::exists(Verify() / ("release_v" + std::to_string(version + 1) + ".json")));
        version += 2;
    }
}

// With the `.gz` files removed, the engine has to fall back to the plain documents. Each call uses
// a fresh engine, so the last request depends on the copy and entity tag left on disk by the
// earlier one.
TEST_F(PublishedReleaseTest, PlainCopyServesWhenThereIsNoGzipCopyAndARefusedOneKeepsTheEntityTagCache) {
    const PublishedRelease one = Publish(1, "b1");
    fs::remove(Game() / "releases/current.json.gz");
    fs::remove(Game() / "releases/v1-b1.json.gz");

    EXPECT_EQ(Engine()->service->GetCurrentManifest({}, nullptr), one.Manifest);
    EXPECT_EQ(Engine()->service->GetManifest(1, {}), one.Manifest);
    const std::string cached = ReadText(Verify() / "release_v1.json");
    const std::string etag = ReadText(Verify() / "release_v1.json.etag");
    EXPECT_FALSE(etag.empty());

    // The origin now answers with an error page under the manifest's name.
    WriteText(Game() / "releases/v1-b1.json", "<html><body>Bad gateway</body></html>");
    // The page arrives as a successful answer with new content, so only a check of the document
    // itself can refuse it. Copy and tag must then both stay, because they belong together: a new
    // tag beside the old copy would let a later "not modified" answer confirm the wrong content.
    EXPECT_EQ(Engine()->service->GetManifest(1, {}), std::nullopt);
    EXPECT_EQ(ReadText(Verify() / "release_v1.json"), cached);
    EXPECT_EQ(ReadText(Verify() / "release_v1.json.etag"), etag);
}

TEST_F(PublishedReleaseTest, InstallSnapshotLoadsOnceAndAnEmptyDocumentIsNoSnapshot) {
    Publish(1, "b1");
    auto engine = Engine();
    // A release without a snapshot: none, and no error for the player.
    EXPECT_EQ(engine->Metadata().GetInstallSnapshot({}), std::nullopt);
    EXPECT_EQ(engine->service->LastError(), std::nullopt);

    // `null` is valid JSON but holds no snapshot. It is treated as a missing one, with a warning
    // in the log and still no error for the player.
    WriteText(Game() / "install/current.json", "null");
    LogRecorder log(LogLevel::Warning);
    EXPECT_EQ(engine->Metadata().GetInstallSnapshot({}), std::nullopt);
    EXPECT_EQ(log.At(LogLevel::Warning).back(),
              "Install snapshot is unavailable: Install snapshot payload is invalid.");
    EXPECT_EQ(engine->service->LastError(), std::nullopt);

    InstallSnapshot snapshot;
    snapshot.baseVersion = 1;
    snapshot.installId = "install-1";
    snapshot.totalSize = 2048;
    WriteText(Game() / "install/current.json", P2PJsonContext::Serialize(snapshot));
    // The same engine has already come back empty twice. Finding the snapshot now shows that a
    // miss is not remembered, while a found snapshot is.
    EXPECT_EQ(engine->Metadata().GetInstallSnapshot({}), snapshot);
    // Loaded once per process: later calls do not ask the sources again.
    fs::remove(Game() / "install/current.json");
    EXPECT_EQ(engine->Metadata().GetInstallSnapshot({}), snapshot);
}

// Three engines cover the three fates of a lookup made ahead: its answer is taken, it is dropped,
// or it succeeds and is kept. A token that is already stopped makes the first two predictable,
// since such a lookup can only end as cancelled.
TEST_F(PublishedReleaseTest, AnInstallSnapshotLookedUpAheadAnswersTheNextLookupOnceAndStopsWithItsRun) {
    Publish(1, "b1");
    InstallSnapshot snapshot;
    snapshot.baseVersion = 1;
    snapshot.installId = "install-1";
    WriteText(Game() / "install/current.json", P2PJsonContext::Serialize(snapshot));
    std::stop_source stopped;
    stopped.request_stop();

    // The answer of a lookup ahead, here that its run was stopped, is what the next lookup gets;
    // the one after asks the sources itself.
    // A lookup asked for ahead while one is under way is that one.
    auto engine = Engine();
    engine->Metadata().LookUpInstallSnapshotAhead(stopped.get_token());
    // This call carries a token that is not stopped. If it replaced the lookup before it, the next
    // line would get the snapshot instead of `CancelledError`.
    engine->Metadata().LookUpInstallSnapshotAhead({});
    EXPECT_THROW(engine->Metadata().GetInstallSnapshot({}), CancelledError);
    EXPECT_EQ(engine->Metadata().GetInstallSnapshot({}), snapshot);

    // A dropped answer is not given to anyone.
    auto other = Engine();
    other->Metadata().LookUpInstallSnapshotAhead(stopped.get_token());
    // Without the drop, the next lookup would receive the cancelled answer and throw, as with the
    // first engine.
    other->Metadata().DropInstallSnapshotLookedUpAhead();
    EXPECT_EQ(other->Metadata().GetInstallSnapshot({}), snapshot);

    // Found ahead, the snapshot is kept like one looked up in turn.
    auto third = Engine();
    third->Metadata().LookUpInstallSnapshotAhead({});
    EXPECT_EQ(third->Metadata().GetInstallSnapshot({}), snapshot);
    // With the file gone from the server, the second answer can only come from the engine's
    // memory.
    fs::remove(Game() / "install/current.json");
    EXPECT_EQ(third->Metadata().GetInstallSnapshot({}), snapshot);
}

TEST_F(PublishedReleaseTest, FullArchiveIndexOfAnotherBuildIsIgnoredAndPathsCountOnceWhateverTheirForm) {
    const PublishedRelease one = Publish(1, "b1");
    FullArchiveIndex index;
    index.version = 1;
    // Differs from the release's `b1` in case alone and must still count as the same build.
    index.buildId = "B1";
    PckFullArchive first;
    first.path = "data\\models.pck";
    first.pckSize = 1;
    PckFullArchive later = first;
    later.path = "DATA/Models.pck";
    later.pckSize = 2;
    PckFullArchive blank;
    blank.path = " ";
    // Two spellings of one path and a blank one. The first two fold into a single entry in which
    // the later one wins, so `pckSize` is 2, and the blank path is left out, so the size is 1.
    index.archives = std::vector<PckFullArchive>{first, later, blank};
    const fs::path served = Game() / "releases/full-archives-v1-b1.json";
    // The publisher's compressed copy would otherwise be served ahead of the plain file written
    // below. `concat` works on a temporary copy, so `served` keeps its name.
    fs::remove(fs::path(served).concat(".gz"));
    WriteText(served, P2PJsonContext::Serialize(index));
    auto engine = Engine();

    const auto archives = engine->Metadata().LoadFullArchiveIndex(one.Manifest, {});
    ASSERT_TRUE(archives);
    ASSERT_EQ(archives->size(), 1u);
    EXPECT_EQ(archives->at("data/models.pck").pckSize, 2);

    index.buildId = "another-build";
    WriteText(served, P2PJsonContext::Serialize(index));
    LogRecorder log(LogLevel::Warning);
    // A new engine, so the index accepted above cannot answer from memory. The version still
    // matches and the build id alone makes the index unusable, which gives no result and a warning
    // instead of a failure.
    EXPECT_EQ(Engine()->Metadata().LoadFullArchiveIndex(one.Manifest, {}), std::nullopt);
    EXPECT_EQ(log.At(LogLevel::Warning).back(),
              "Full archive index ignored: releases/full-archives-v1-b1.json does not describe this release");
}

// Here a handler in the test scripts each answer, and the server's record of requests shows what
// the engine really asked for. The primary origin never resolves, so the paths given to `Engine`
// are the places that can answer.
class FaultSourceTest : public ::testing::Test {
protected:
    std::unique_ptr<EngineBed> Engine(std::vector<std::string> paths = {"/_game"}) {
        std::vector<std::string> sources;
        for (const std::string& path : paths) {
            sources.push_back(bed_.Url(path));
        }
        return std::make_unique<EngineBed>(bed_, folder_.Path(), "https://primary.invalid",
                                           std::move(sources));
    }

    // Compares the start of the target, since requests for metadata may carry a query. A path that
    // begins another one matches both: `current.json` also finds `current.json.gz`. Arrival order
    // is kept.
    std::vector<FaultRequest> RequestsFor(std::string_view path) {
        std::vector<FaultRequest> found;
        for (const FaultRequest& request : bed_.Server().Requests()) {
            if (request.Target.starts_with(path)) {
                found.push_back(request);
            }
        }
        return found;
    }

    TempDirectory folder_;
    DownloadTestBed bed_;
};

TEST_F(FaultSourceTest, AnInterruptedGzipTransferContinuesWithARangeRequest) {
    // Trailing blanks are legal JSON whitespace, so they enlarge the document without changing
    // what it parses to.
    const std::string gz = Gzip(ManifestText(4, "b4") + std::string(200'000, ' '));
    std::atomic<int> calls{0};
    bed_.Server().SetHandler([&](const FaultRequest& request) {
        if (!request.Target.starts_with("/_game/releases/current.json.gz")) {
            return Reply(404);
        }
        // The counter rises after the comparison, so only the first request is cut, at half the
        // compressed size. Later ones are served in full or from the offset they ask for.
        if (calls++ == 0) {
            FaultResponse cut = ServeObject(request, gz, {});
            cut.Behaviour = FaultResponse::Fault::CutAfterBytes;
            cut.FaultBytes = gz.size() / 2;
            return cut;
        }
        return ServeObject(request, gz, {});
    });
    auto engine = Engine();

    const auto manifest = engine->Metadata().GetCurrentManifest({});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, 4);
    const auto requests = RequestsFor("/_game/releases/current.json.gz");
    ASSERT_GE(requests.size(), 2u);
    // Shows that the bytes already received were kept. With a compressed size of 300, for example,
    // the cut comes after 150 bytes and the second request asks for `bytes=150-`.
    EXPECT_EQ(requests[1].Header("range"), "bytes=" + std::to_string(gz.size() / 2) + "-");
}

TEST_F(FaultSourceTest, AMissingGzipCopyIsNotRetriedAndThePlainRequestCarriesItsOwnBypassValue) {
    bed_.Server().SetHandler([&](const FaultRequest& request) {
        if (request.Target.starts_with("/_game/releases/current.json.gz")) {
            return Reply(404);
        }
        if (request.Target.starts_with("/_game/releases/current.json")) {
            return Reply(200, ManifestText(6, "b6"));
        }
        return Reply(404);
    });
    auto engine = Engine();

    const auto manifest = engine->Metadata().GetCurrentManifest({});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, 6);
    const auto gzip = RequestsFor("/_game/releases/current.json.gz");
    // A 404 is a final answer for the compressed copy: one request, then straight on to the plain
    // document.
    ASSERT_EQ(gzip.size(), 1u);
    // The question mark keeps the `.json.gz` request out of this list, because the search goes by
    // prefix.
    const auto plain = RequestsFor("/_game/releases/current.json?");
    ASSERT_EQ(plain.size(), 1u);
    const std::regex bypass(R"(.*\?_=[0-9a-f]{32}$)");
    EXPECT_TRUE(std::regex_match(gzip[0].Target, bypass)) << gzip[0].Target;
    EXPECT_TRUE(std::regex_match(plain[0].Target, bypass)) << plain[0].Target;
    // The last 32 characters are the bypass value. Two equal ones would mean that it was made once
    // and reused for both requests.
    EXPECT_NE(gzip[0].Target.substr(gzip[0].Target.size() - 32),
              plain[0].Target.substr(plain[0].Target.size() - 32));
}

// Builds `ReleaseMetadata` directly, because the size cap is set through its context. The context
// holds a plain pointer to `sources`, so `sources` is declared before `metadata` and outlives it.
TEST_F(FaultSourceTest, AManifestLargerThanTheCapIsRefusedBeforeItIsHeldWholeAndNotRetried) {
    // More than 100,000 bytes of text against a cap of 65,536, yet the blanks compress to far less
    // than the cap. The limit is therefore met while unpacking and not by the size of the
    // transfer.
    const std::string gz = Gzip(ManifestText(4, "b4") + std::string(100'000, ' '));
    bed_.Server().SetHandler([&](const FaultRequest& request) { return ServeObject(request, gz, {}); });
    auto downloads = std::shared_ptr(bed_.Service());
    UpdateSourceSettings sourceSettings;
    sourceSettings.PrimaryOrigin = "https://primary.invalid";
    UpdateSources sources(sourceSettings, bed_.Clock);
    sources.Initialize({bed_.Url("/_game")});
    ReleaseMetadataContext context;
    context.Downloads = downloads;
    context.Sources = &sources;
    context.VerifyDirectory = [this] { return folder_.Path(); };
    context.MaxDocumentBytes = 64 * 1024;
    ReleaseMetadata metadata(context, bed_.Clock);
    const fs::path file = folder_.Path() / "release_current.json";
    // Stands in for an earlier cached copy, so that the test can see whether a refused document
    // touches the target file.
    WriteText(file, "kept");

    try {
        metadata.DownloadManifestJsonFromSources("releases/current.json", file, {}, true);
        FAIL() << "an oversized manifest was accepted";
    } catch (const InvalidDataError& error) {
        EXPECT_STREQ(error.what(), "The file list is larger than 64.0 KB.");
    }
    EXPECT_EQ(ReadText(file), "kept");
    EXPECT_FALSE(fs::exists(folder_.Path() / "release_current.json.gz.part"));
    // Fetching again would bring the same oversized document, so a single request is all there may
    // be.
    EXPECT_EQ(RequestsFor("/_game/releases/current.json.gz").size(), 1u);
}

// A missing file and a failing source are kept apart. If all sources answer 404 the version is 0
// with a message, but if one of them fails in another way the call throws, because the file might
// exist there.
TEST_F(FaultSourceTest, ServerVersionFollowsTheChannelAndTellsMissingFromFailing) {
    struct Case {
        const char* name;
        std::string channel;
        std::function<FaultResponse(const std::string& target)> answer;
        std::optional<std::int32_t> version;  // none: fails
        // Compared only where a version is expected. For the failing case the text is checked by
        // its beginning instead.
        std::optional<std::string> lastError;
    };
    const std::vector<Case> cases = {
        {"blanks around the number", "stable",
         [](const std::string& target) {
             // The target is compared whole, so the version file must be asked for without a
             // bypass query; with one, this handler would answer 404.
             return target == "/a/version.txt" ? Reply(200, " 42 \n") : Reply(404);
         },
         42, std::nullopt},
        {"a word is no version", "stable",
         [](const std::string& target) {
             return target == "/a/version.txt" ? Reply(200, "soon") : Reply(404);
         },
         0, std::nullopt},
        {"dev channel", "dev",
         [](const std::string& target) {
             return target == "/a/version-dev.txt" ? Reply(200, "9") : Reply(404);
         },
         9, std::nullopt},
        {"channel differing in case is not dev", "Dev",
         [](const std::string& target) { return target == "/a/version.txt" ? Reply(200, "8") : Reply(404); },
         8, std::nullopt},
        {"every source lacks the file", "stable", [](const std::string&) { return Reply(404); }, 0,
         "Game version file is missing on update mirrors: version.txt"},
        {"one lacks it, the other fails", "stable",
         [](const std::string& target) {
             return target.starts_with("/a/") ? Reply(404) : Reply(403, "denied");
         },
         std::nullopt, std::nullopt},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        bed_.Server().SetHandler([&](const FaultRequest& request) { return entry.answer(request.Target); });
        auto engine = Engine({"/a", "/b"});
        // The channel changes after the engine was built and before its first lookup, so the
        // engine has to read the setting when it asks and not when it is constructed.
        engine->settings->UpdateSettings(
            [&](SettingsModel& model) { model.gameUpdateChannel = entry.channel; });
        if (entry.version) {
            EXPECT_EQ(engine->service->GetServerVersion({}), *entry.version);
            EXPECT_EQ(engine->service->LastError(), entry.lastError);
        } else {
            EXPECT_THROW(engine->service->GetServerVersion({}), HttpError);
            ASSERT_TRUE(engine->service->LastError());
            EXPECT_TRUE(engine->service->LastError()->starts_with(
                "Could not get game version from update mirrors: "));
        }
    }
}

// These helpers are static and work on their arguments alone, so no server or fixture is needed.
TEST(ReleaseMetadataTexts, BypassQueriesBuildIdsSourceNamesAndProgressReports) {
    EXPECT_TRUE(std::regex_match(ReleaseMetadata::AddCacheBypassQuery("https://a/x.json"),
                                 std::regex(R"(https://a/x\.json\?_=[0-9a-f]{32})")));
    // An address that already has a query gets the value joined with `&`, so `v=1` stays a
    // parameter of its own.
    EXPECT_TRUE(std::regex_match(ReleaseMetadata::AddCacheBypassQuery("https://a/x.json?v=1"),
                                 std::regex(R"(https://a/x\.json\?v=1&_=[0-9a-f]{32})")));
    EXPECT_NE(ReleaseMetadata::AddCacheBypassQuery("u"), ReleaseMetadata::AddCacheBypassQuery("u"));

    // The blanks around the id are trimmed first, then the colon, slash and backslash each become
    // an underscore, as they cannot all stand in a file name on Windows.
    EXPECT_EQ(ReleaseMetadata::SanitizeBuildIdForFileName("  2024:01/02\\x \n"), "2024_01_02_x");
    EXPECT_EQ(ReleaseMetadata::GetSourceDisplayName("https://cdn.example.test:8443/_game"),
              "cdn.example.test");
    // Without a scheme there is no host to show, so the text itself is used, less its trailing
    // slashes.
    EXPECT_EQ(ReleaseMetadata::GetSourceDisplayName("local/_game//"), "local/_game");

    // `index` counts from zero while the message counts from one, so index 1 of 3 reads "mirror
    // 2/3"; a single source is shown without a number. A total of 0 means the size is unknown, and
    // both byte counts are then reported as -1.
    struct Case {
        int index, count;
        std::int64_t done, total;
        std::string caption;
        std::int32_t stage, overall;
        bool indeterminate;
        std::string message;
        std::int64_t transferred, remaining;
    };
    // 50 of 200 bytes gives 25 percent of the stage and 2 overall. More bytes than announced, 300
    // of 200, stops at 100 percent with 0 remaining, though the transferred count stays 300. At 99
    // percent the overall value is 7, as it is rounded down. Reading the list shows as
    // indeterminate even with known sizes.
    const std::vector<Case> cases = {
        {0, 1, 0, 0, "Connecting", 0, 1, true, "Connecting (h)", -1, -1},
        {1, 3, 50, 200, "Downloading file list", 25, 2, false, "Downloading file list (mirror 2/3: h)", 50,
         150},
        {0, 1, 300, 200, "Downloading file list", 100, 8, false, "Downloading file list (h)", 300, 0},
        {0, 1, 99, 100, "Reading file list", 99, 7, true, "Reading file list (h)", 99, 1},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.message);
        // Starts empty in each round, so a call that never reports fails at the assertion instead
        // of being checked against the previous row's values.
        std::optional<DualProgress> report;
        ProgressCallback<DualProgress> sink([&](const DualProgress& value) { report = value; });
        ReleaseMetadata::ReportManifestDownloadProgress(&sink, "https://h/_game", entry.index, entry.count,
                                                        entry.done, entry.total, 12.5, entry.caption);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->Phase, DualProgress::PhasePreparing);
        EXPECT_EQ(report->FilePercent, entry.stage);
        EXPECT_EQ(report->OverallPercent, entry.overall);
        EXPECT_EQ(report->IsIndeterminate, entry.indeterminate);
        EXPECT_EQ(report->Message, entry.message);
        EXPECT_TRUE(report->DownloadingFromServer);
        EXPECT_EQ(report->BytesPerSecond, 12.5);
        EXPECT_EQ(report->TransferredBytes, entry.transferred);
        EXPECT_EQ(report->RemainingBytes, entry.remaining);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
