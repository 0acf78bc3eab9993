/*
 * Runs the CDN chunk source against a scripted HTTP server and a test clock, and checks chunk
 * addresses, retries, cancellation, transfer averages and the availability probe. A test gives
 * DownloadTestBed a handler that decides the answers, then builds the source on the bed's clock
 * with MakeCdnSource. What happened is read back from the server's list of requests, the clock's
 * list of waits and the recorded warnings. A test that stalls answers releases them at its end.
 */
#include "QuendaLauncher/Services/Chunks/CdnChunkSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ChunkTestSupport.h"
#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClockDriving.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// Sixty-four hex digits, the length a hash must have. The first two, ab, name the folder in the
// URL, and the first eight, ab333333, are what the warnings show.
const std::string Hash = "ab" + std::string(62, '3');

TEST(CdnChunkSourceTest, BuildsChunkUrlsOnlyFromContentHashes) {
    const std::string upper = "AB" + std::string(62, 'C');
    // The folder part is lower-cased to ab while the file name keeps the caller's upper case, and
    // both trailing slashes of the base are dropped.
    EXPECT_EQ(CdnChunkSource::BuildChunkUrl("https://site.test/launcher//", upper),
              "https://site.test/launcher/chunks/ab/" + upper);
    EXPECT_EQ(CdnChunkSource::BuildChunkUrl("https://site.test/launcher", Hash),
              "https://site.test/launcher/chunks/ab/" + Hash);
    // A hash from a manifest or a peer never shapes a path or URL of its own.
    for (const std::string& bad :
         {std::string(), std::string("ab"), std::string(63, 'a'), std::string(65, 'a'),
          "../../" + std::string(58, 'a'), std::string(63, 'a') + "?", std::string(63, 'a') + "/",
          std::string(63, 'a') + "g"}) {
        // Some of these are 64 characters long, such as ../../ (6) plus 58 letters, so a length
        // check alone would let them through.
        EXPECT_THROW(CdnChunkSource::BuildChunkUrl("https://site.test", bad), ArgumentError) << bad;
    }

    DownloadTestBed bed;
    WarningRecorder warnings;
    auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher", bed.Clock);
    // 16 characters plus 48 again make 64. Where BuildChunkUrl throws, DownloadChunk answers a bad
    // hash with an empty result and one warning, and sends nothing.
    EXPECT_TRUE(source->DownloadChunk("../../etc/passwd" + std::string(48, 'a'), {}).empty());
    EXPECT_TRUE(bed.Server().Requests().empty());
    EXPECT_EQ(warnings.Containing("invalid hash").size(), 1u);
}

TEST(CdnChunkSourceTest, DownloadsTheStoredBytesUndecoded) {
    const std::string content = PatternContent(5000);
    const std::string hash = Sha256Hex(content);
    DownloadTestBed bed([&](const FaultRequest& request) {
        if (request.Target != "/launcher/chunks/" + hash.substr(0, 2) + "/" + hash) {
            return Reply(404);
        }
        // A server that labels the chunk as compressed changes nothing: chunks are bytes as stored.
        auto response = Reply(200, content);
        response.Headers.emplace_back("Content-Encoding", "gzip");
        return response;
    });
    auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher/", bed.Clock);
    EXPECT_EQ(source->DownloadChunk(hash, {}), Bytes(content));
    EXPECT_GT(source->AverageLatencyMs(), 0);
    EXPECT_EQ(source->SourceType(), SourceType::Cdn);
    EXPECT_EQ(source->Name(), "LauncherCDN");
}

TEST(CdnChunkSourceTest, RetriesWithTheRightWaitsPerKindOfFailure) {
    struct Case {
        const char* Name;
        std::function<FaultResponse(int call)> Serve;
        std::size_t Requests;
        std::vector<std::chrono::milliseconds> Waits;
        bool Obtained;
    };
    const std::string big(2000, 'x');
    // There are at most three attempts, with waits of 1 s and 2 s between them and none after the
    // last. A 404 is final, while an empty or oversized body is tried again. The body "data" does
    // not hash to Hash and is still returned, so comparing content with the hash is left to the
    // caller.
    const std::vector<Case> cases = {
        {"404 ends at once", [](int) { return Reply(404); }, 1, {}, false},
        {"empty bodies", [](int) { return Reply(200); }, 3, {1s, 2s}, false},
        {"server error, then the chunk",
         [](int call) { return call == 1 ? Reply(503) : Reply(200, "data"); },
         2,
         {1s},
         true},
        {"body beyond the cap", [&](int) { return Reply(200, big); }, 3, {1s, 2s}, false},
    };
    for (const auto& c : cases) {
        std::atomic<int> calls{0};
        DownloadTestBed bed([&](const FaultRequest&) { return c.Serve(++calls); });
        CdnChunkSourceOptions options;
        options.MaxChunkBytes = 1000;
        auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher", bed.Clock, options);
        EXPECT_EQ(!source->DownloadChunk(Hash, {}).empty(), c.Obtained) << c.Name;
        EXPECT_EQ(bed.Server().Requests().size(), c.Requests) << c.Name;
        EXPECT_EQ(bed.Clock.Waits(), c.Waits) << c.Name;
    }
}

TEST(CdnChunkSourceTest, CancellationDuringARequestUsesUpTheAttemptsWithoutWaits) {
    std::stop_source stop;
    DownloadTestBed bed([&](const FaultRequest&) {
        // The stop comes from inside the handler, so it arrives while a request is open. The
        // source then returns an empty result after three time-out warnings, whereas a stop during
        // a wait, as in the next test, throws CancelledError.
        stop.request_stop();
        FaultResponse response;
        response.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
        return response;
    });
    WarningRecorder warnings;
    auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher", bed.Clock);
    EXPECT_TRUE(source->DownloadChunk(Hash, stop.get_token()).empty());
    EXPECT_TRUE(bed.Clock.Waits().empty());
    EXPECT_EQ(warnings.Containing("LauncherCDN: chunk ab333333... timeout").size(), 3u);
    bed.Server().ReleaseStalls();
}

TEST(CdnChunkSourceTest, CancellationDuringAWaitEndsTheCall) {
    std::stop_source stop;
    DownloadTestBed bed([](const FaultRequest&) { return Reply(500); });
    // The 500 answer leads to a back-off and the stop arrives in it, so no second request is sent.
    bed.Clock.OnWait = [&] { stop.request_stop(); };
    auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher", bed.Clock);
    EXPECT_THROW(source->DownloadChunk(Hash, stop.get_token()), CancelledError);
    EXPECT_EQ(bed.Server().Requests().size(), 1u);
}

TEST(CdnChunkSourceTest, RecordsTransfersIntoLatencyAndSpeed) {
    DownloadTestBed bed;
    auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher", bed.Clock);
    source->RecordTransfer(262'144, 100);
    EXPECT_EQ(source->AverageLatencyMs(), 100);
    EXPECT_EQ(source->AverageBytesPerSecond(), 2'621'440);
    // The new time weighs one eighth: (7 * 100 + 20) / 8 = 90, and the zero below gives 7 * 90 / 8
    // = 78.75, cut to 78. The speed is not blended this way: it ends at the second transfer's own
    // 13,107,200 bytes per second, and the transfer of 0 ms leaves it alone.
    source->RecordTransfer(262'144, 20);
    EXPECT_EQ(source->AverageLatencyMs(), 90);
    source->RecordTransfer(1000, 0);
    EXPECT_EQ(source->AverageLatencyMs(), 78);
    EXPECT_EQ(source->AverageBytesPerSecond(), 262'144 * 1000 / 20);
}

TEST(CdnChunkSourceTest, AvailabilityFollowsTheProbe) {
    struct Case {
        FaultResponse Response;
        bool Available;
        const char* Warning;
    };
    FaultResponse stall;
    stall.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
    const Case cases[] = {
        {Reply(200, "1.2.3"), true, nullptr},
        {Reply(503), false, "LauncherCDN: unavailable, status=503"},
        {stall, false, "LauncherCDN: availability check timeout"},
    };
    for (const auto& c : cases) {
        DownloadTestBed bed([&](const FaultRequest&) { return c.Response; });
        WarningRecorder warnings;
        const bool stalls = c.Response.Behaviour == FaultResponse::Fault::StallBeforeHeaders;
        auto source = MakeCdnSource(bed, "LauncherCDN", "/launcher", bed.Clock);
        // A source counts as unavailable until a probe has succeeded.
        EXPECT_FALSE(source->IsAvailable());
        // The probe's limit runs on the test's clock: the one that never answers meets it as the
        // test moves the clock on; answers are never cut short on a slow machine.
        auto checked = std::async(std::launch::async, [&] { return source->CheckAvailability({}); });
        if (stalls) {
            // The clock moves only once the probe is on the wire, so that its limit is what ends it.
            EXPECT_TRUE(WaitUntil([&] { return !bed.Server().Requests().empty(); }));
        }
        EXPECT_EQ(stalls ? AdvanceUntilDone(bed.Clock, checked, 5s) : checked.get(), c.Available);
        EXPECT_EQ(source->IsAvailable(), c.Available);
        if (c.Warning != nullptr) {
            EXPECT_EQ(warnings.Containing(c.Warning).size(), 1u) << c.Warning;
        }
        if (stalls) {
            // A probe that runs into its limit enters the average as the full 5 s.
            EXPECT_EQ(source->AverageLatencyMs(), 5000);
            bed.Server().ReleaseStalls();
        } else {
            EXPECT_LT(source->AverageLatencyMs(), 5000);
        }
        EXPECT_EQ(bed.Server().Requests().at(0).Target, "/launcher/version.txt");
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
