/*
 * Tests staging a launcher update, from finding its chunks to a finished folder with a build id
 * file. Chunks are looked for in the local cache, then asked of the coordinator, and what is still
 * lacking comes from the origin. The fixture plays each source: a temporary cache folder, a fake
 * coordinator that delivers what a test lists, and a fault server whose requests end in Serve. A
 * test decides who holds which chunk, calls Stage, then checks the staged files along with request
 * counts, waits, progress reports, log lines and the error text.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateDownload.h"

#include <gtest/gtest.h>

#include <atomic>

#include "LauncherUpdateTestSupport.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A staging run against a fault server that stands for the origin's chunk folder.
class LauncherUpdateDownloadTest : public ::testing::Test {
protected:
    // The lambda reaches members declared after bed_, such as Chunks and OriginReply, so requests
    // may come only once the fixture is fully built.
    explicit LauncherUpdateDownloadTest()
        : bed_([this](const FaultRequest& request) { return Serve(request); }) {}

    // Counts each request before choosing the answer, so refused ones count too. OriginReply, when
    // set, replaces the chunk folder altogether. Otherwise a chunk whose hash starts with "ab" is
    // found under the folder "ab" by its full hash, and other targets get 404.
    FaultResponse Serve(const FaultRequest& request) {
        ++originRequests_;
        const std::string prefix = "/_game/launcher/chunks/";
        if (OriginReply) {
            return OriginReply(request);
        }
        for (const auto& chunk : Chunks) {
            if (request.Target == prefix + chunk.Hash().substr(0, 2) + "/" + chunk.Hash()) {
                return Reply(200, chunk.Stored);
            }
        }
        return Reply(404);
    }

    bool Stage(const ChunkManifest& manifest, std::string& lastError,
               IProgress<DownloadProgress>* progress = nullptr, std::stop_token token = {}) {
        // Client and download are built anew for each call; what carries over between calls is the
        // folders, the coordinator, the server and the clock.
        CurlHandlerOptions curl;
        curl.ExtraCaFile = OriginTestBed::Shared().Pki().CaCertificate;
        // Chunks are cached in their stored form, so the HTTP layer must not unpack them.
        curl.AutomaticDecompression = false;
        auto client =
            CreateOriginHttpClient(bed_.Origin(), std::make_shared<CurlHttpHandler>(curl), bed_.Timers);
        LauncherUpdateDownloadSettings settings{bed_.Url("/"), Staging(), Cache(), "https://site.test"};
        LauncherUpdateDownload download(settings, Coordinator, client, bed_.Clock);
        return download.Stage("1.0.26", "b8", manifest, progress, token, lastError);
    }

    fs::path Staging() const { return folder_.Path() / "launcher/.update"; }
    fs::path Cache() const { return folder_.Path() / "data/.cache/data"; }

    TempDirectory folder_;
    DownloadTestBed bed_;
    std::atomic<int> originRequests_{0};

public:
    std::vector<StoredChunk> Chunks{ZlibChunk(PatternContent(40'000, 1)), RawChunk(PatternContent(3'000, 2)),
                                    ZlibChunk(PatternContent(9'000, 3))};
    std::function<FaultResponse(const FaultRequest&)> OriginReply;
    // Its initializer calls Cache(), which reads folder_, so folder_ has to stay declared above
    // it.
    FakeCoordinator Coordinator{Cache()};

    // Returns a new manifest each time, which lets a test spoil its own copy. Both files draw on
    // the middle chunk, so the build needs each of the three: the program is 40,000 + 100 bytes,
    // the helper 8,000 + 2,000.
    ChunkManifest Build() const {
        return ManifestOf(
            Chunks,
            {FileOf("tarnesk.exe", {PartOf(Chunks[0], 0, 40'000), PartOf(Chunks[1], 0, 100)}, Chunks),
             FileOf("lib/helper.dat", {PartOf(Chunks[2], 9, 8'000), PartOf(Chunks[1], 50, 2'000)}, Chunks)});
    }
    void ExpectStaged() const {
        EXPECT_EQ(Platform::ReadFile(Staging() / "tarnesk.exe", 1 << 20),
                  Chunks[0].Content + Chunks[1].Content.substr(0, 100));
        EXPECT_EQ(Platform::ReadFile(Staging() / "lib/helper.dat", 1 << 20),
                  Chunks[2].Content.substr(9, 8'000) + Chunks[1].Content.substr(50, 2'000));
        // The build id file joins the version and build given to Stage with a plus sign.
        EXPECT_EQ(Platform::ReadFile(Staging() / "buildid.txt", 100), "1.0.26+b8");
    }
};

TEST_F(LauncherUpdateDownloadTest, AllCachedStagesInAnEmptiedFolderWithoutAskingAnySource) {
    // Progress is counted in stored bytes, not in the larger unpacked content, so the stored sizes
    // are added up.
    std::int64_t cached = 0;
    for (const auto& chunk : Chunks) {
        PutInCache(Cache(), chunk.Hash(), chunk.Stored);
        cached += static_cast<std::int64_t>(chunk.Stored.size());
    }
    // What an abandoned earlier download left is not handed over with this build.
    fs::create_directories(Staging() / "old");
    Platform::WriteNewFile(Staging() / "old/stale.dll", "stale", false);

    std::vector<DownloadProgress> reports;
    ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& p) { reports.push_back(p); });
    // Starts with an old text to show that success clears it.
    std::string lastError = "earlier";
    ASSERT_TRUE(Stage(Build(), lastError, &progress)) << lastError;
    EXPECT_EQ(lastError, "");
    ExpectStaged();
    EXPECT_FALSE(fs::exists(Staging() / "old"));
    EXPECT_EQ(Coordinator.Runs, 0);
    EXPECT_EQ(originRequests_.load(), 0);
    // With nothing to fetch there is exactly one report, and it must exist before its fields are
    // read.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].FileName, "All chunks cached");
    EXPECT_EQ(reports[0].BytesDownloaded, cached);
    EXPECT_EQ(reports[0].TotalBytes, Build().compressedSize);
}

// Each chunk has just one source that can supply it: the first is in the cache, the second with
// the coordinator, the third at the origin.
TEST_F(LauncherUpdateDownloadTest, ChunksComeFromCacheThenCoordinatorThenOrigin) {
    PutInCache(Cache(), Chunks[0].Hash(), Chunks[0].Stored);
    // A damaged cache file is never used: the chunk is fetched again.
    PutInCache(Cache(), Chunks[1].Hash(), "damaged");
    Coordinator.Deliverable[Chunks[1].Hash()] = Chunks[1].Stored;

    std::vector<DownloadProgress> reports;
    ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& p) { reports.push_back(p); });
    LogRecorder log;
    std::string lastError;
    ASSERT_TRUE(Stage(Build(), lastError, &progress)) << lastError;
    ExpectStaged();
    EXPECT_EQ(Coordinator.Runs, 1);
    // One request shows that the origin is asked only for the chunk the coordinator left.
    EXPECT_EQ(originRequests_.load(), 1);
    // The origin's chunk stays cached for a later attempt.
    EXPECT_EQ(Platform::ReadFile(Cache() / Chunks[2].Hash().substr(0, 2) / Chunks[2].Hash(), 1 << 20),
              Chunks[2].Stored);
    ASSERT_FALSE(reports.empty());
    // The count covers the two chunks to download, while the bytes also include the cached one:
    // the first report is the first chunk's stored size plus the second's.
    EXPECT_EQ(reports[0].FileName, "Chunk 1/2 (LauncherCDN)");
    EXPECT_EQ(reports[0].BytesDownloaded,
              static_cast<std::int64_t>(Chunks[0].Stored.size() + Chunks[1].Stored.size()));
    // The damaged cache file counts as absent, hence 1 cached and not 2.
    EXPECT_EQ(log.Count(LogLevel::Info, "Chunks: 1 cached, 2 to download"), 1);
    EXPECT_EQ(log.Count(LogLevel::Warning, "Launcher update: CDN left 1 chunks, trying origin"), 1);
    EXPECT_EQ(log.Count(LogLevel::Info, "Launcher update: origin supplied 1 chunks"), 1);
}

TEST_F(LauncherUpdateDownloadTest, OriginRetriesOnTheClockAndGivesUpAfterThreeAttempts) {
    struct Case {
        const char* Name;
        std::function<FaultResponse(int call)> Serve;
        std::vector<std::chrono::milliseconds> Waits;
        int Requests;
        bool Staged;
    };
    const std::string good = Chunks[2].Stored;
    // An error status is followed by a wait that grows by two seconds, while wrong bytes are asked
    // for again at once; either way three requests are the limit. The successful case has to stay
    // last, because the origin's chunk then remains in the cache and a later case would never ask
    // for it.
    const std::vector<Case> cases = {
        {"404 every time", [](int) { return Reply(404); }, {2s, 4s, 6s}, 3, false},
        {"wrong bytes every time", [](int) { return Reply(200, "wrong"); }, {}, 3, false},
        {"server error, then the chunk",
         [&](int call) { return call == 1 ? Reply(503) : Reply(200, good); },
         {2s},
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The third chunk is left out on purpose, so that only the origin can supply it.
        Coordinator.Deliverable = {{Chunks[0].Hash(), Chunks[0].Stored},
                                   {Chunks[1].Hash(), Chunks[1].Stored}};
        std::atomic<int> calls{0};
        // Calls are numbered from 1 within each case, so the last case answers 503 first and the
        // chunk from then on.
        OriginReply = [&](const FaultRequest&) { return c.Serve(++calls); };
        // The clock's list and the request counter run on through the cases, so each case is
        // judged by what it added.
        const auto waitsBefore = bed_.Clock.Waits().size();
        const int requestsBefore = originRequests_.load();
        LogRecorder errors(LogLevel::Error);
        std::string lastError;
        EXPECT_EQ(Stage(Build(), lastError), c.Staged);
        const auto waits = bed_.Clock.Waits();
        EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin() + waitsBefore, waits.end()), c.Waits);
        EXPECT_EQ(originRequests_.load() - requestsBefore, c.Requests);
        if (!c.Staged) {
            EXPECT_EQ(lastError, "Failed to download chunks");
            EXPECT_EQ(errors.Count(LogLevel::Error, "Chunk download failed: 2/3, origin could not supply " +
                                                        Chunks[2].Hash().substr(0, 8)),
                      1);
            // The build id file marks a completed build, so a failed attempt must not have one.
            EXPECT_FALSE(fs::exists(Staging() / "buildid.txt"));
        }
    }
}

// With each chunk in the cache no source is involved, and the failures come from the manifest, the
// disk or a stop request. Stage returns false with a text for the player instead of letting an
// exception out.
TEST_F(LauncherUpdateDownloadTest, FailuresBecomeThePlayersTextAndLeaveNoStagedBuild) {
    for (const auto& chunk : Chunks) {
        PutInCache(Cache(), chunk.Hash(), chunk.Stored);
    }
    const std::string prefix = "Could not prepare the launcher update.\n\n";
    {
        // Only the second file's hash is spoiled, so the first is written correctly before the
        // attempt fails.
        auto manifest = Build();
        (*manifest.files)[1].hash = std::string(64, 'c');
        std::string lastError;
        EXPECT_FALSE(Stage(manifest, lastError));
        EXPECT_EQ(lastError, prefix +
                                 "The downloaded launcher file lib/helper.dat does not match the release "
                                 "manifest (size or SHA-256 differs).");
        // The files before it were right, but nothing of the failed attempt is left to hand over.
        EXPECT_FALSE(fs::exists(Staging()));
    }
    {
        // The second part of the program now covers 2,950 to 3,050 of a chunk with 3,000 bytes.
        auto manifest = Build();
        (*(*manifest.files)[0].chunkParts)[1].offset = 2'950;
        std::string lastError;
        EXPECT_FALSE(Stage(manifest, lastError));
        EXPECT_EQ(lastError, prefix + "Chunk part out of bounds: offset=2950, size=100, available=3000");
    }
    {
        // The fault lasts as long as this object is in scope. It hits writes to names that begin
        // with "tarnesk.exe." and returns 0, no fault, for the rest.
        Platform::ScopedFileFault full([&](Platform::FileOperation operation, const fs::path& path) {
            // The file is written under a temporary name beside it.
            return operation == Platform::FileOperation::Write &&
                           path.filename().string().starts_with("tarnesk.exe.")
                       ? ENOSPC
                       : 0;
        });
        std::string lastError;
        EXPECT_FALSE(Stage(Build(), lastError));
        EXPECT_EQ(lastError, prefix + "There is not enough free disk space. Free some space and retry.");
    }
    {
        std::stop_source stop;
        // The stop is requested before Stage begins, so the outcome does not depend on timing.
        stop.request_stop();
        std::string lastError;
        EXPECT_FALSE(Stage(Build(), lastError, nullptr, stop.get_token()));
        EXPECT_EQ(lastError, prefix + "The operation was canceled.");
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
