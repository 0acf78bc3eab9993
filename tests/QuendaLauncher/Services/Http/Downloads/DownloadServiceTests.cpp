#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "DownloadTestBed.h"
#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

TEST(DownloadServiceTest, TellsTransientFailuresFromFinalOnes) {
    const auto tls = std::make_exception_ptr(HttpRequestError("The SSL connection could not be established.",
                                                              HttpRequestErrorKind::SecureConnection));
    const std::pair<std::exception_ptr, bool> cases[] = {
        {std::make_exception_ptr(HttpError("500", 500)), true},
        {std::make_exception_ptr(HttpError("503", 503)), true},
        {std::make_exception_ptr(HttpError("403", 403)), false},
        {std::make_exception_ptr(HttpError("404", 404)), false},
        {std::make_exception_ptr(HttpRequestError("refused", HttpRequestErrorKind::Connection, 10061)), true},
        {std::make_exception_ptr(HttpIoError("reset", HttpRequestErrorKind::ResponseEnded, 10054)), true},
        {std::make_exception_ptr(IoError("File ended early: 1/2 bytes.")), true},
        {std::make_exception_ptr(CancelledError("timed out", std::make_exception_ptr(TimeoutError("t")))),
         true},
        {std::make_exception_ptr(CancelledError()), false},
        {std::make_exception_ptr(ArgumentError("bad url", "url")), false},
        {std::make_exception_ptr(InvalidDataError("The response body is longer than 10 bytes.")), false},
        {tls, false},
        // A TLS failure deep in the chain decides even under an I/O failure.
        {std::make_exception_ptr(IoError("read failed", tls)), false},
    };
    for (const auto& [failure, transient] : cases) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& caught) {
            EXPECT_EQ(DownloadService::IsTransientFailure(caught), transient) << caught.what();
        }
    }
}

TEST(DownloadServiceTest, RetriesTransientFailuresTwiceWithGrowingWaits) {
    std::atomic<int> calls{0};
    DownloadTestBed bed([&](const FaultRequest&) { return ++calls <= 2 ? Reply(503) : Reply(200, "v-7"); });
    LogLines log;
    auto service = bed.Service();

    EXPECT_EQ(service->DownloadText(bed.Url("/_game/version.txt"), {}), "v-7");
    EXPECT_EQ(bed.Clock.Waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    const auto retries = log.Containing("Retry ");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].rfind("Retry 1/3 for http_operation=download_text http_resource=version", 0), 0u);
    EXPECT_NE(retries[0].find(": HttpError (waiting 1s)"), std::string::npos);
    EXPECT_NE(retries[1].find("Retry 2/3 for "), std::string::npos);
    EXPECT_NE(retries[1].find("(waiting 2s)"), std::string::npos);
    EXPECT_EQ(bed.Server().Requests()[0].Header("user-agent"), "TarneskLauncher/1.0");

    // A third failure is the last: no fourth attempt.
    calls = -100;
    try {
        service->DownloadText(bed.Url("/_game/version.txt"), {});
        FAIL() << "expected the 503 to reach the caller";
    } catch (const HttpError& failure) {
        EXPECT_EQ(failure.Status(), 503);
        EXPECT_EQ(failure.Data().at("http_attempt"), "3");
    }
    EXPECT_EQ(bed.Server().Requests().size(), 6u);
}

TEST(DownloadServiceTest, NeverRetriesForbiddenMissingTlsOrCancelled) {
    DownloadTestBed bed([](const FaultRequest& request) {
        return Reply(request.Target == "/forbidden" ? 403 : request.Target == "/busy" ? 503 : 404);
    });
    auto service = bed.Service();
    for (const char* path : {"/forbidden", "/missing"}) {
        EXPECT_THROW(service->DownloadText(bed.Url(path), {}), HttpError) << path;
    }
    EXPECT_EQ(bed.Server().Requests().size(), 2u);
    // An optional feed that is not there is an empty document.
    EXPECT_EQ(service->DownloadText(bed.Url("/missing"), true, {}), "");
    EXPECT_TRUE(bed.Clock.Waits().empty());

    // A server whose certificate the client does not trust: one attempt.
    DownloadServiceOptions untrusting;
    untrusting.Connection = std::make_shared<CurlHttpHandler>(CurlHandlerOptions{});
    auto strict = bed.Service(untrusting);
    EXPECT_THROW(strict->DownloadBytes(bed.Url("/missing"), nullptr, {}), HttpRequestError);
    EXPECT_TRUE(bed.Clock.Waits().empty());

    // Cancelling during the wait between attempts ends the download there.
    std::stop_source stop;
    bed.Clock.OnWait = [&] { stop.request_stop(); };
    EXPECT_THROW(service->DownloadText(bed.Url("/busy"), stop.get_token()), CancelledError);
    EXPECT_EQ(bed.Clock.Waits().size(), 1u);
}

TEST(DownloadServiceTest, RetriesARefusedConnection) {
    ClosedLoopbackPort closed;
    DownloadTestBed bed;
    auto service = bed.Service();
    EXPECT_THROW(service->DownloadText("https://localhost:" + std::to_string(closed.Port()) + "/x", {}),
                 HttpRequestError);
    EXPECT_EQ(bed.Clock.Waits().size(), 2u);
}

TEST(DownloadServiceTest, DownloadsTextAndBytesThroughTheOrigins) {
    DownloadTestBed bed;
    DownloadServiceOptions options;
    options.Connection = std::make_shared<CurlHttpHandler>(OriginTestBed::Shared().Options());
    auto service = bed.Service(options);
    EXPECT_EQ(service->DownloadText(PrimaryUrl("/_game/version.txt"), {}), "v-primary");

    LogLines log;
    std::vector<DownloadProgress> reports;
    ProgressCallback<DownloadProgress> progress(
        [&](const DownloadProgress& report) { reports.push_back(report); });
    const std::string url = PrimaryUrl("/_game/objects/big.bin");
    const auto bytes = service->DownloadBytes(url, &progress, {});
    const std::string& big = OriginTestBed::Shared().BigObject();
    ASSERT_EQ(bytes.size(), big.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), big.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().FileName, url);
    EXPECT_EQ(reports.back().BytesDownloaded, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(reports.back().TotalBytes, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(reports.back().Percent(), 100);
    // With a progress sink only the summary of a large download is logged.
    EXPECT_TRUE(log.Containing("Downloading bytes: ").empty());
    EXPECT_EQ(log.Containing("Downloaded 3.0 MB in ").size(), 1u);
}

// A mirror outage after a switch does not fail downloads that the primary can serve.
TEST(DownloadServiceTest, DownloadsFromThePrimaryWhileTheMirrorOfASwitchIsDown) {
    DownloadTestBed bed;
    ClosedLoopbackPort closed;
    const auto service = [&](int primaryPort, int mirrorPort) {
        DownloadServiceOptions options;
        options.Connection =
            std::make_shared<CurlHttpHandler>(OriginTestBed::Shared().Options(primaryPort, mirrorPort));
        return bed.Service(options);
    };
    // The primary fails first, so the process switches to the mirror, which then goes down.
    EXPECT_EQ(service(closed.Port(), OriginTestBed::Shared().MirrorPort())
                  ->DownloadText(PrimaryUrl("/_game/version.txt"), {}),
              "v-mirror");
    ASSERT_TRUE(bed.Origin().IsMirrorActive());
    auto mirrorDown = service(OriginTestBed::Shared().PrimaryPort(), closed.Port());
    LogLines log;
    EXPECT_EQ(mirrorDown->DownloadText(PrimaryUrl("/_game/version.txt"), {}), "v-primary");
    EXPECT_EQ(mirrorDown->DownloadBytes(PrimaryUrl("/_game/objects/big.bin"), nullptr, {}).size(),
              OriginTestBed::Shared().BigObject().size());
    EXPECT_TRUE(bed.Clock.Waits().empty()) << "no attempt failed";
    EXPECT_EQ(log.Containing("; trying the primary origin").size(), 2u);
    EXPECT_TRUE(bed.Origin().IsMirrorActive());
}

TEST(DownloadServiceTest, BodiesShorterThanAnnouncedOrLargerThanTheCapFail) {
    const std::string body(1000, 'x');
    DownloadTestBed bed([&](const FaultRequest& request) {
        FaultResponse response = Reply(200, body);
        if (request.Target == "/short") {
            response.Body.resize(500);
            response.AnnouncedLength = 700;
        } else if (request.Target == "/huge-header") {
            response.AnnouncedLength = std::size_t(1) << 40;
        } else if (request.Target == "/at-cap") {
            response.Body.resize(800);
        }
        return response;
    });
    DownloadServiceOptions options;
    options.MaxBodyBytes = 800;
    auto service = bed.Service(options);

    // A body that ends before its Content-Length is a failure, retried, never a success.
    EXPECT_ANY_THROW(service->DownloadBytes(bed.Url("/short"), nullptr, {}));
    EXPECT_ANY_THROW(service->DownloadText(bed.Url("/short"), {}));
    EXPECT_EQ(bed.Server().Requests().size(), 6u);

    // More than the cap, or a header announcing more, fails at once without a retry and
    // without an allocation of the announced size.
    for (const char* path : {"/plain", "/huge-header"}) {
        EXPECT_THROW(service->DownloadBytes(bed.Url(path), nullptr, {}), InvalidDataError) << path;
        EXPECT_THROW(service->DownloadText(bed.Url(path), {}), InvalidDataError) << path;
    }
    EXPECT_EQ(bed.Server().Requests().size(), 10u);
    // A body of exactly the cap is whole.
    EXPECT_EQ(service->DownloadBytes(bed.Url("/at-cap"), nullptr, {}), std::vector<std::uint8_t>(800, 'x'));
}

TEST(DownloadServiceTest, DecompressedTextIsBoundedByTheCap) {
    // 8 MiB of zeros deflate to a few kilobytes.
    const std::string plain(8 * 1024 * 1024, '\0');
    std::string packed(compressBound(plain.size()), '\0');
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                        reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9),
              Z_OK);
    packed.resize(packedSize);
    DownloadTestBed bed([&](const FaultRequest&) {
        FaultResponse response = Reply(200, packed);
        response.Headers.emplace_back("Content-Encoding", "deflate");
        return response;
    });
    DownloadServiceOptions options;
    options.MaxBodyBytes = 1024 * 1024;
    auto service = bed.Service(options);
    EXPECT_THROW(service->DownloadText(bed.Url("/bomb.json"), {}), InvalidDataError);
    EXPECT_THROW(service->DownloadBytes(bed.Url("/bomb.json"), nullptr, {}), InvalidDataError);
}

TEST(DownloadServiceTest, BodiesDecodedFromAnyEncodingAreNotHeldToTheirEncodedLength) {
    const std::string plain = PatternContent(500);
    const auto deflate = [](const std::string& input) {
        std::string packed(compressBound(input.size()), '\0');
        uLongf size = packed.size();
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(input.data()), input.size(), 9);
        packed.resize(size);
        return packed;
    };
    // A zstd frame of one raw block: magic, descriptor (no content size), a 1 KiB window,
    // then the block header (last block, raw, 500 bytes) and the bytes as they are.
    std::string zstd("\x28\xB5\x2F\xFD\x00\x00", 6);
    const std::uint32_t block = (500u << 3) | 1u;
    zstd += static_cast<char>(block & 0xFF);
    zstd += static_cast<char>((block >> 8) & 0xFF);
    zstd += static_cast<char>((block >> 16) & 0xFF);
    zstd += plain;
    const std::pair<std::string, std::string> encodings[] = {
        {"zstd", zstd},
        {"deflate, deflate", deflate(deflate(plain))},
    };
    for (const auto& [encoding, body] : encodings) {
        DownloadTestBed bed([&](const FaultRequest&) {
            FaultResponse response = Reply(200, body);
            response.Headers.emplace_back("Content-Encoding", encoding);
            return response;
        });
        auto service = bed.Service();
        const auto bytes = service->DownloadBytes(bed.Url("/_game/releases/list.bin"), nullptr, {});
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain) << encoding;
        EXPECT_EQ(bed.Server().Requests().size(), 1u) << encoding;
    }
}

TEST(DownloadServiceTest, ASilentBodyFailsTheAttemptAndTheNextStartsOver) {
    const std::string body = PatternContent(300'000);
    std::atomic<int> calls{0};
    // The idle limit runs on the test's clock, moved on only while the first answer is read:
    // the second request's answer waits until the clock stands still.
    std::stop_source moving;
    std::promise<void> stopped;
    const std::shared_future<void> standsStill = stopped.get_future().share();
    DownloadTestBed bed([&](const FaultRequest&) {
        FaultResponse response = Reply(200, body);
        if (++calls == 1) {
            response.Behaviour = FaultResponse::Fault::StallAfterBytes;
            response.FaultBytes = 100'000;
        } else {
            moving.request_stop();
            standsStill.wait();
        }
        return response;
    });
    LogLines log;
    DownloadServiceOptions options;
    options.ClientTimeout = 24h;  // only the idle limit is within the clock's reach
    auto service = bed.Service(options);
    std::jthread mover([&](std::stop_token stop) {
        while (!stop.stop_requested() && !moving.stop_requested()) {
            bed.Clock.Advance(options.IdleReadTimeout);
            std::this_thread::sleep_for(10ms);
        }
        stopped.set_value();
    });
    // The pieces handed on as they arrive follow one another, and the second attempt hands its
    // body on again from the start.
    std::string assembled;
    int starts = 0;
    const BodyPieceSink pieces = [&](std::int64_t offset, std::span<const std::uint8_t> piece) {
        if (offset == 0) {
            ++starts;
            assembled.clear();
        }
        EXPECT_EQ(offset, static_cast<std::int64_t>(assembled.size()));
        assembled.append(piece.begin(), piece.end());
    };
    const auto bytes = service->DownloadBytesAsTheyArrive(bed.Url("/obj"), nullptr, pieces, {});
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);
    EXPECT_EQ(assembled, body);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(log.Containing("Retry 1/3 for http_operation=download").size(), 1u);
    EXPECT_EQ(log.Containing(": IoError (waiting 1s)").size(), 1u);
    EXPECT_FALSE(bed.Server().Requests()[1].Header("range").has_value());
    bed.Server().ReleaseStalls();
}

TEST(DownloadServiceTest, CachedTextIsRevalidatedWithItsEntityTagOrDate) {
    std::string etag = "\"v1\"";
    std::string body = "{\"news\":1}";
    DownloadTestBed bed([&](const FaultRequest& request) {
        if (!etag.empty() && request.Header("if-none-match") == etag) {
            return Reply(304);
        }
        FaultResponse response = Reply(200, body);
        if (!etag.empty()) {
            response.Headers.emplace_back("ETag", etag);
        }
        return response;
    });
    auto service = bed.Service();
    const auto cache = bed.Folder() / "cache" / "news.json";
    const auto etagFile = bed.Folder() / "cache" / "news.json.etag";
    const std::string url = bed.Url("/api/news.json");

    EXPECT_EQ(service->DownloadStringCached(url, cache, {}), body);
    EXPECT_EQ(ReadText(cache), body);
    EXPECT_EQ(ReadText(etagFile), "\"v1\"");

    // The stored tag comes back; a 304 answers from the cache and leaves both files.
    body = "not sent";
    EXPECT_EQ(service->DownloadStringCached(url, cache, {}), "{\"news\":1}");
    EXPECT_EQ(bed.Server().Requests().back().Header("if-none-match"), "\"v1\"");

    // An answer without a tag removes the stale one; the cache's date is sent next time.
    etag.clear();
    body = "{\"news\":2}";
    EXPECT_EQ(service->DownloadStringCached(url, cache, {}), body);
    EXPECT_FALSE(std::filesystem::exists(etagFile));
    service->DownloadStringCached(url, cache, {});
    const auto since = bed.Server().Requests().back().Header("if-modified-since");
    ASSERT_TRUE(since.has_value());
    EXPECT_NE(since->find(" GMT"), std::string::npos);
    EXPECT_FALSE(bed.Server().Requests().back().Header("if-none-match").has_value());

    // A tag file of white space sends no validator at all, nor does one whose text a header line
    // cannot carry: it never adds lines of its own to the request.
    for (std::string_view stored :
         {"  \n", "\"v1\"\r\nX-Injected: 1", "\"v1\"\nX-Injected: 1", "\"v\x01\""}) {
        WriteText(etagFile, stored);
        service->DownloadStringCached(url, cache, {});
        const FaultRequest request = bed.Server().Requests().back();
        EXPECT_FALSE(request.Header("if-modified-since").has_value()) << stored;
        EXPECT_FALSE(request.Header("if-none-match").has_value()) << stored;
        EXPECT_FALSE(request.Header("x-injected").has_value()) << stored;
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
